// Time per evaluation of the numerical core alone (no interpreter), on the
// cases of bench_loglike.py: kalman_eval (state space, initial state, filter
// pass), and an objective's value against its value and exact gradient
// (eval_loglike, eval_negloglike_with_gradient), and the plain Riccati filter
// pass. Prints the best of several rounds in microseconds; the gradient's cost
// is worth at most 1 + n_params likelihood evaluations.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "optimizer/objective.hpp"
#include "optimizer/transforms.hpp"
#include "initialization.hpp"
#include "kalman.hpp"
#include "pipeline.hpp"

using namespace tembrel;

namespace {

struct Case {
    const char* name;
    SarimaxConfig config;
    std::vector<double> params;
    std::size_t n;
};

SarimaxConfig order(std::size_t p, std::size_t d, std::size_t q, std::size_t P, std::size_t D,
                    std::size_t Q, std::size_t s) {
    SarimaxConfig c;
    c.p = p; c.d = d; c.q = q; c.P = P; c.D = D; c.Q = Q; c.s = s;
    return c;
}

// A path of the model itself (zero start), integrated as the model says.
std::vector<double> simulate(const Case& c, unsigned seed) {
    auto params = SarimaxParams::from_flat(c.params, c.config);
    auto ss = StateSpace::new_(c.config, *params, c.n, nullptr);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    VectorXd alpha = VectorXd::Zero(static_cast<Eigen::Index>(ss->k_states));
    std::vector<double> y(c.n);
    const double sd = std::sqrt(ss->state_cov(0, 0));
    for (auto& v : y) {
        v = ss->design.dot(alpha);
        alpha = ss->transition * alpha + ss->selection.col(0) * (sd * normal(rng));
    }
    return y;
}

template <class F>
double best_seconds(F&& once) {
    // Rounds of about 20 ms; the best round is the least disturbed one.
    once();
    auto t0 = std::chrono::steady_clock::now();
    once();
    const double single = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int reps = std::max(1, static_cast<int>(0.02 / std::max(single, 1e-9)));
    double best = 1e300;
    for (int round = 0; round < 15; ++round) {
        t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) once();
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::min(best, dt / reps);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // An optional argument picks the cases whose name contains it (for profiling).
    const char* only = argc > 1 ? argv[1] : nullptr;
    const bool grad_only = argc > 2 && std::strcmp(argv[2], "grad") == 0;
    const Case cases[] = {
        {"AR(1) n=1000", order(1, 0, 0, 0, 0, 0, 0), {0.5, 1.0}, 1000},
        {"ARMA(2,1) n=1000", order(2, 0, 1, 0, 0, 0, 0), {0.5, -0.3, 0.4, 1.0}, 1000},
        {"airline (0,1,1)(0,1,1,12) n=144", order(0, 1, 1, 0, 1, 1, 12), {-0.4, -0.6, 0.0014},
         144},
        {"(2,1,2)(1,1,1,12) n=600", order(2, 1, 2, 1, 1, 1, 12),
         {0.5, -0.2, 0.3, 0.1, 0.3, -0.5, 1.0}, 600},
        {"(1,0,1)(1,1,1,52) n=520", order(1, 0, 1, 1, 1, 1, 52), {0.5, 0.2, 0.3, -0.4, 1.0}, 520},
        // A long series that spends most of its steps in the steady state.
        {"(2,0,1)(1,0,1,7) n=3000", order(2, 0, 1, 1, 0, 1, 7), {0.5, -0.2, 0.3, 0.4, -0.3, 1.0},
         3000},
    };
    std::printf("%-36s %12s %12s %14s %8s %12s %12s %8s\n", "case", "kalman_eval", "value",
                "value+grad", "ratio", "1+n_params", "Riccati", "ratio");
    for (const auto& c : cases) {
        if (only != nullptr && std::strstr(c.name, only) == nullptr) continue;
        const std::vector<double> y = simulate(c, 1);
        const auto params = SarimaxParams::from_flat(c.params, c.config);
        double sink = 0.0;
        const double t_eval = grad_only ? 1.0 : best_seconds([&] {
            auto out = kalman_eval(y, c.config, *params, nullptr);
            sink += out ? out->loglike : 0.0;
        });
        SarimaxObjective objective(y, std::nullopt, c.config);
        const auto x = *transform_params_inner(c.params, c.config, false);
        const double t_value = grad_only ? 1.0 : best_seconds([&] {
            auto out = objective.eval_loglike(x);
            sink += out ? *out : 0.0;
        });
        const double t_grad = best_seconds([&] {
            auto out = objective.eval_negloglike_with_gradient(x);
            sink += out ? out->first : 0.0;
        });
        // The same likelihood by the plain Riccati recursion throughout (no
        // factored steps), the pass that a tangent-linear pass per parameter
        // is usually measured against.
        const auto ss = *StateSpace::new_(c.config, *params, c.n, nullptr);
        const KalmanInit init = KalmanInit::from_config_default(ss, c.config);
        const double t_riccati = grad_only ? 1.0 : best_seconds([&] {
            auto out = kalman_core(y, ss, init, c.config.concentrate_scale, false);
            sink += out ? out->loglike : 0.0;
        });
        std::printf("%-36s %10.2fus %10.2fus %12.2fus %8.2f %12zu %10.2fus %8.2f   (checksum %.6g)\n",
                    c.name, t_eval * 1e6, t_value * 1e6, t_grad * 1e6, t_grad / t_value,
                    c.config.n_params() + 1, t_riccati * 1e6, t_grad / t_riccati, sink);
    }
    return 0;
}
