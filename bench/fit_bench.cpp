// Time per fit in the numerical core alone (no interpreter), for profiling
// the fit driver: `fit_bench [case]` runs the cases whose name contains the
// argument and prints the best time of several rounds and the evaluation count.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "optimizer/mod.hpp"
#include "params.hpp"
#include "state_space.hpp"

using namespace tembrel;

namespace {

// y_t = Σ φ_i y_{t−i} + e_t + Σ θ_j e_{t−j} after a burn-in, plus regressors.
std::vector<double> arma(std::size_t n, std::vector<double> phi, std::vector<double> theta,
                         unsigned seed) {
    // Draws e_t from a standard normal and starts the recursion from zeros, then discards the
    // first 200 values so the start-up is forgotten.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    const std::size_t burn = 200;
    std::vector<double> y(n + burn), e(n + burn);
    for (std::size_t t = 0; t < n + burn; ++t) {
        e[t] = normal(rng);
        double v = e[t];
        // The t > i guard treats lags before the start as zero; at t = 0 the value is just e[0].
        for (std::size_t i = 0; i < phi.size(); ++i)
            if (t > i) v += phi[i] * y[t - i - 1];
        for (std::size_t j = 0; j < theta.size(); ++j)
            if (t > j) v += theta[j] * e[t - j - 1];
        y[t] = v;
    }
    // Keeps only the n values after the burn-in.
    return {y.begin() + burn, y.end()};
}

// A path of the model itself (zero start), through its state-space form.
std::vector<double> simulate(const SarimaxConfig& config, const std::vector<double>& flat,
                             std::size_t n, unsigned seed) {
    auto params = SarimaxParams::from_flat(flat, config);
    auto ss = StateSpace::new_(config, *params, n, nullptr);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    // The state starts at zero, so the first observation is exactly 0.
    VectorXd alpha = VectorXd::Zero(static_cast<Eigen::Index>(ss->k_states));
    std::vector<double> y(n);
    // Only the first state disturbance is drawn, so its standard deviation is the square root of
    // state_cov(0, 0).
    const double sd = std::sqrt(ss->state_cov(0, 0));
    for (auto& v : y) {
        // Each observation is the design row times the state, with no measurement noise added.
        v = ss->design.dot(alpha);
        // The single shock enters the state through the first column of the selection matrix.
        alpha = ss->transition * alpha + ss->selection.col(0) * (sd * normal(rng));
    }
    return y;
}

}  // namespace

int main(int argc, char** argv) {
    const char* only = argc > 1 ? argv[1] : nullptr;
    SarimaxConfig arma21;
    arma21.p = 2;
    arma21.q = 1;
    SarimaxConfig reg;
    reg.p = 1;
    reg.q = 1;
    reg.n_exog = 2;
    reg.trend_kind = Trend::c;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    ExogColumns x(2, std::vector<double>(400));
    for (auto& col : x)
        for (auto& v : col) v = normal(rng);
    std::vector<double> y_reg = arma(400, {0.6}, {0.3}, 6);
    // Adds the regression part that reg describes: 1.5 times the first column, −0.7 times the
    // second, and a constant of 2.0 on top of the ARMA(1,1) noise.
    for (std::size_t t = 0; t < 400; ++t) y_reg[t] += 1.5 * x[0][t] - 0.7 * x[1][t] + 2.0;
    SarimaxConfig weekly;
    weekly.p = 1;
    weekly.q = 1;
    weekly.P = 1;
    weekly.D = 1;
    weekly.Q = 1;
    weekly.s = 52;
    const struct {
        const char* name;
        SarimaxConfig config;
        std::vector<double> y;
        const ExogColumns* exog;
    } cases[] = {
        {"ARMA(2,1) n=1000", arma21, arma(1000, {0.5, -0.3}, {0.4}, 1), nullptr},
        {"regression 2 exog + ARMA(1,1) n=400", reg, y_reg, &x},
        {"(1,0,1)(1,1,1,52) n=520", weekly, simulate(weekly, {0.5, 0.2, 0.3, -0.4, 1.0}, 520, 2),
         nullptr},
    };
    for (const auto& c : cases) {
        // Keeps a case only if its name contains the argument as a substring; with no argument
        // every case runs.
        if (only != nullptr && std::strstr(c.name, only) == nullptr) continue;
        auto once = [&] { return fit(c.y, c.config, nullptr, std::nullopt, std::nullopt, c.exog); };
        // This untimed first call warms up and supplies the result that is printed; the timed fits
        // are discarded.
        auto r = once();
        double best = 1e300;
        // The season-52 case is slow, so it gets 2 timed rounds instead of 200.
        const int rounds = c.config.s >= 52 ? 2 : 200;
        for (int round = 0; round < rounds; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            auto out = once();
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        // A failed fit prints "error" with 0 evaluations and a log-likelihood of 0.
        std::printf("%-40s %10.1fus  %s, %llu evaluations, loglike %.4f\n", c.name, best * 1e6,
                    r ? r->method.c_str() : "error", r ? static_cast<unsigned long long>(r->n_iter) : 0ULL,
                    r ? r->loglike : 0.0);
    }
    return 0;
}
