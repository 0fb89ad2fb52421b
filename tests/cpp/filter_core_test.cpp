// The filter core: every pass (likelihood, full, batched, tangent-linear with
// either sink) goes through the same regimes on the same system, and each
// regime, the factored form's fallback included, is reached.

#include "filter_core.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "kalman_batched.hpp"
#include "score.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

constexpr unsigned REGULAR = static_cast<unsigned>(Regime::Regular);
constexpr unsigned DEGENERATE = static_cast<unsigned>(Regime::Degenerate);
constexpr unsigned FACTORED = static_cast<unsigned>(Regime::Factored);
constexpr unsigned STEADY = static_cast<unsigned>(Regime::Steady);

std::string names(unsigned regimes) {
    std::string out;
    const std::pair<unsigned, const char*> all[] = {
        {REGULAR, "regular"}, {DEGENERATE, "degenerate"}, {FACTORED, "factored"}, {STEADY, "steady"}};
    for (const auto& [bit, name] : all)
        if ((regimes & bit) != 0) out += out.empty() ? name : std::string("+") + name;
    return out;
}

std::vector<double> simulate(const StateSpace& ss, std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    VectorXd alpha = VectorXd::Zero(static_cast<Eigen::Index>(ss.k_states));
    std::vector<double> y(n);
    const double sd = std::sqrt(std::abs(ss.state_cov(0, 0)));
    for (auto& v : y) {
        v = ss.design.dot(alpha);
        alpha = ss.transition * alpha + ss.selection.col(0) * (sd * normal(rng));
    }
    return y;
}

struct Case {
    const char* name;
    SarimaxConfig config;
    std::vector<double> flat;
    /// The start's parameters (the system's own when empty): a start from a
    /// positive variance with a negative σ² makes F turn negative late.
    std::vector<double> start_flat;
    std::size_t n;
    unsigned plain;     ///< regimes of the passes without the factored form
    unsigned factored;  ///< regimes of the passes that may factor (after any fallback)
    bool fell_back;
};

}  // namespace

TEST(filter_core_test, every_pass_goes_through_the_same_regimes) {
    const Case cases[] = {
        {"AR(1): the gain freezes", make_config(1, 0, 0), {0.5, 1.0}, {}, 500,
         REGULAR | STEADY, REGULAR | STEADY, false},
        {"(2,1,2)(1,1,1,12): factored, then frozen", make_config(2, 1, 2, 1, 1, 1, 12),
         {0.5, -0.2, 0.3, 0.1, 0.3, -0.5, 1.0}, {}, 600,
         REGULAR | STEADY, REGULAR | FACTORED | STEADY, false},
        {"MA(2), factored, too short to settle", make_config(0, 0, 2), {0.1, 0.2, 1.0}, {}, 12,
         REGULAR, REGULAR | FACTORED, false},
        {"AR(2): dense products never factor, the stationary start is steady at once",
         make_config(2, 0, 0), {0.5, -0.3, 1.0}, {}, 12, REGULAR | STEADY, REGULAR | STEADY,
         false},
        {"white noise with negative variance: degenerate steps", make_config(0, 0, 0), {-1.0},
         {1.0}, 20, REGULAR | DEGENERATE, REGULAR | DEGENERATE, false},
        {"ARMA(2,7) with negative variance: F turns negative, the factored form falls back",
         make_config(2, 0, 7), {0.5, -0.2, 0.3, 0.2, 0.1, 0.1, 0.1, 0.1, 0.1, -1.0},
         {0.5, -0.2, 0.3, 0.2, 0.1, 0.1, 0.1, 0.1, 0.1, 1.0}, 80,
         REGULAR | DEGENERATE, REGULAR | DEGENERATE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StateSpace ss = build(c.config, c.flat, c.n);
        const StateSpace start = build(c.config, c.start_flat.empty() ? c.flat : c.start_flat, c.n);
        const KalmanInit init = KalmanInit::from_config_default(start, c.config);
        const std::vector<double> y = simulate(start, c.n, 9);

        auto fast = kalman_loglike(y, ss, init, false);
        auto full = kalman_core(y, ss, init, false, true);
        const std::vector<double> half(y.begin(), y.end());
        const std::span<const double> columns[] = {y, half};
        auto batched = kalman_filter_batched(columns, ss, init);
        ASSERT_OK(fast);
        ASSERT_OK(full);
        ASSERT_OK(batched);
        EXPECT_EQ(names(full->outcome.regimes), names(c.plain));
        EXPECT_EQ(names(batched->outcome.regimes), names(c.plain));
        EXPECT_EQ(names(fast->outcome.regimes), names(c.factored));
        EXPECT_FALSE(full->outcome.fell_back);
        EXPECT_EQ(fast->outcome.fell_back, c.fell_back);
        EXPECT_EQ(full->outcome.steady_from == PassOutcome::NEVER, (c.plain & STEADY) == 0);

        const auto params = *SarimaxParams::from_flat(c.flat, c.config);
        const SystemDerivatives d = precompute_derivatives(c.config, params, ss, c.n, nullptr);
        ScoreSums sums(d.n_params);
        ObsRecords records;
        const TangentLinearOutcome by_sums = tangent_linear_pass(y, ss, init, d, sums);
        const TangentLinearOutcome by_rows = tangent_linear_pass(y, ss, init, d, records);
        for (const auto* tl : {&by_sums, &by_rows}) {
            EXPECT_EQ(names(tl->outcome.regimes), names(c.factored));
            EXPECT_EQ(tl->outcome.fell_back, c.fell_back);
            EXPECT_EQ(tl->outcome.steady_from, fast->outcome.steady_from);
        }
    }
}

TEST(filter_core_test, score_after_the_fallback_matches_finite_differences) {
    // A small negative σ² after a start from σ² = +1: the factored form takes
    // a few steps, meets F ≤ 0 and the pass is rerun with the plain recursion.
    // The score must then be that of the plain recursion's likelihood,
    // penalties included. The start is held fixed (it is not the stationary
    // start of the system being differentiated), on both sides.
    const SarimaxConfig config = make_config(2, 0, 7);
    const std::vector<double> start_flat = {0.5, -0.2, 0.3, 0.2, 0.1, 0.1, 0.1, 0.1, 0.1, 1.0};
    std::vector<double> flat = start_flat;
    flat.back() = -0.001;
    const std::size_t n = 80;
    const StateSpace start = build(config, start_flat, n);
    KalmanInit init = KalmanInit::from_config_default(start, config);
    init.kind = KalmanInit::Kind::ApproximateDiffuse;  // a start that does not move with θ
    const std::vector<double> y = simulate(start, n, 9);
    const auto params = *SarimaxParams::from_flat(flat, config);
    const StateSpace ss = build(config, flat, n);
    const SystemDerivatives d = precompute_derivatives(config, params, ss, n, nullptr);
    ScoreSums sums(d.n_params);
    ASSERT_TRUE(tangent_linear_pass(y, ss, init, d, sums).outcome.fell_back);
    auto grad = score(y, ss, init, config, params, false, nullptr);
    ASSERT_OK(grad);
    auto loglike_at = [&](const std::vector<double>& x) {
        auto out = kalman_core(y, build(config, x, n), init, false, false);
        EXPECT_TRUE(out.has_value());
        return out->loglike;
    };
    for (std::size_t i = 0; i < flat.size(); ++i) {
        SCOPED_TRACE(i);
        const double h = 1e-7;
        std::vector<double> up = flat, down = flat;
        up[i] += h;
        down[i] -= h;
        const double fd = (loglike_at(up) - loglike_at(down)) / (2 * h);
        EXPECT_NEAR((*grad)[i], fd, 1e-5 * (1.0 + std::abs(fd)));
    }
}

TEST(filter_core_test, a_nan_variance_fails_the_pass_instead_of_taking_the_penalty) {
    // F_t ≤ 0 is a step without information and takes the fixed penalty; a NaN
    // F_t (a NaN in the system) is a broken pass, and every pass reports it.
    const SarimaxConfig config = make_config(1, 0, 0);
    StateSpace ss = build(config, {0.5, 1.0}, 20);
    const KalmanInit init = KalmanInit::from_config_default(ss, config);
    ss.state_cov(0, 0) = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> y = simulate(build(config, {0.5, 1.0}, 20), 20, 3);
    const char* text =
        "data error: non-finite Kalman statistics encountered (possible NaN/Inf in inputs)";
    EXPECT_SARIMAX_ERROR(kalman_loglike(y, ss, init, false), Data, text);
    EXPECT_SARIMAX_ERROR(kalman_core(y, ss, init, false, true), Data, text);
    const auto params = *SarimaxParams::from_flat(std::vector<double>{0.5, 1.0}, config);
    EXPECT_SARIMAX_ERROR(loglike_and_score(y, ss, init, config, params, false, nullptr), Data,
                         text);
}
