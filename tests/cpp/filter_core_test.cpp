// The filter core: every pass (likelihood, full, batched, tangent-linear with
// either sink) goes through the same regimes on the same system, and each
// regime, the factored form's fallback included, is reached.

#include "filter_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>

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

namespace {

// A deterministic, irregular series that a reference package can rebuild.
std::vector<double> wiggle(std::size_t n) {
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        y[i] = std::sin(0.3 * t) + 0.5 * std::cos(1.7 * t) + 0.8 * std::sin(1.3 * t * t) + 0.02 * t;
    }
    return y;
}

struct GapCase {
    const char* name;
    SarimaxConfig config;
    std::vector<double> flat;
    std::size_t n;
    std::vector<std::size_t> gaps;
    double statsmodels;  ///< SARIMAX(y, order, seasonal_order, trend).loglike(flat)
};

std::vector<GapCase> gap_cases() {
    SarimaxConfig constant = make_config(1, 0, 0);
    constant.trend_kind = Trend::c;
    std::vector<std::size_t> long_gap = {0};
    for (std::size_t t = 30; t < 42; ++t) long_gap.push_back(t);
    // Reference values: statsmodels 0.15.0, SARIMAX(y, order=..., seasonal_order=...,
    // trend=...).loglike(params) with y = wiggle(n) and NaN at the gaps (2026-12-12).
    return {
        {"AR(1), single gaps and the last value", make_config(1, 0, 0), {0.6, 1.3}, 60,
         {5, 17, 40, 59}, -77.92107863071823},
        {"ARMA(2,1), a gap at the start and a long gap", make_config(2, 0, 1),
         {0.5, -0.3, 0.4, 0.9}, 80, long_gap, -100.64402189586075},
        {"ARIMA(1,1,1), gaps in the burn-in and at the end", make_config(1, 1, 1),
         {0.4, 0.3, 0.7}, 70, {0, 1, 33, 34, 69}, -135.9722746751038},
        {"(0,1,1)(0,1,1,4), gaps in the first seasons and a long gap",
         make_config(0, 1, 1, 0, 1, 1, 4), {-0.4, -0.5, 0.6}, 90, {2, 6, 7, 50, 51, 52, 53, 54},
         -131.4437028322415},
        {"AR(1) with a constant", constant, {0.3, 0.5, 1.1}, 60, {10, 11, 12, 45},
         -75.70788746612898},
        // Monthly seasons: the likelihood pass factors P after the burn-in and
        // carries the factored form across the gaps.
        {"(0,1,1)(0,1,1,12), gaps after the burn-in and at the end",
         make_config(0, 1, 1, 0, 1, 1, 12), {-0.4, -0.5, 0.6}, 120, {40, 70, 71, 72, 100, 119},
         -174.8681352760224},
        {"(2,0,1)(1,0,1,12), the same gaps", make_config(2, 0, 1, 1, 0, 1, 12),
         {0.5, -0.3, 0.4, 0.5, -0.3, 0.9}, 120, {40, 70, 71, 72, 100, 119},
         -182.71045322532134},
    };
}

std::vector<double> with_gaps(const GapCase& c) {
    std::vector<double> y = wiggle(c.n);
    for (std::size_t t : c.gaps) y[t] = std::numeric_limits<double>::quiet_NaN();
    return y;
}

// A gap case's series (NaN at the gaps), its system, start and parameters.
struct GapModel {
    std::vector<double> y;
    StateSpace ss;
    KalmanInit init;
    SarimaxParams params;
    explicit GapModel(const GapCase& c)
        : y(with_gaps(c)),
          ss(build(c.config, c.flat, c.n)),
          init(KalmanInit::from_config_default(ss, c.config)),
          params(*SarimaxParams::from_flat(c.flat, c.config)) {}
};

double chain_loglike(const GapCase& c, const std::vector<double>& flat,
                     const std::vector<double>& y) {
    const StateSpace ss = build(c.config, flat, c.n);
    auto out = kalman_loglike(y, ss, KalmanInit::from_config_default(ss, c.config), false);
    EXPECT_TRUE(out.has_value());
    return out->loglike;
}

}  // namespace

TEST(filter_core_test, missing_observations_give_the_likelihood_of_the_observed_values) {
    for (const auto& c : gap_cases()) {
        SCOPED_TRACE(c.name);
        const GapModel model(c);
        const auto& [y, ss, init, params] = model;
        auto fast = kalman_loglike(y, ss, init, false);
        auto full = kalman_core(y, ss, init, false, true);
        auto one_pass = loglike_and_score(y, ss, init, c.config, params, false, nullptr);
        const std::span<const double> columns[] = {y, y};
        auto batched = kalman_filter_batched(columns, ss, init);
        ASSERT_OK(fast);
        ASSERT_OK(full);
        ASSERT_OK(one_pass);
        ASSERT_OK(batched);
        EXPECT_NEAR(fast->loglike, c.statsmodels, 1e-9 * std::abs(c.statsmodels));
        // The full pass takes the frozen steps one at a time and never
        // factors, the likelihood pass takes them in its tight loop: the same
        // sums up to rounding. The score pass follows the likelihood pass.
        EXPECT_NEAR(full->loglike, fast->loglike, 1e-12 * std::abs(fast->loglike));
        EXPECT_EQ(one_pass->first, fast->loglike);
        const std::size_t counted = c.n - init.burn -
            static_cast<std::size_t>(std::count_if(c.gaps.begin(), c.gaps.end(),
                                                   [&](std::size_t t) { return t >= init.burn; }));
        EXPECT_EQ(fast->n_eff, counted);
        EXPECT_EQ(batched->n_eff, counted);
        EXPECT_TRUE(fast->outcome.went_through(Regime::Missing));
        EXPECT_EQ(fast->outcome.went_through(Regime::Factored), c.config.s == 12);
        for (std::size_t t : c.gaps) {
            EXPECT_TRUE(std::isnan(fast->innovations[t])) << "t=" << t;
            EXPECT_TRUE(std::isnan(batched->innovations[1][t])) << "t=" << t;
            EXPECT_GT(full->innovation_vars[t], 0.0) << "t=" << t;
        }
    }
}

TEST(filter_core_test, the_score_over_gaps_matches_finite_differences) {
    for (const auto& c : gap_cases()) {
        SCOPED_TRACE(c.name);
        const GapModel model(c);
        const auto& [y, ss, init, params] = model;
        auto grad = score(y, ss, init, c.config, params, false, nullptr);
        auto rows = score_obs(y, ss, init, c.config, params, false, nullptr);
        ASSERT_OK(grad);
        ASSERT_OK(rows);
        ASSERT_EQ(rows->size(), c.n - init.burn);
        for (std::size_t i = 0; i < c.flat.size(); ++i) {
            SCOPED_TRACE(i);
            // The diffuse start leaves rounding noise of about 1e-10 in the
            // likelihood, so the step is not smaller.
            const double h = 1e-4 * std::max(1.0, std::abs(c.flat[i]));
            std::vector<double> up = c.flat, down = c.flat;
            up[i] += h;
            down[i] -= h;
            const double fd = (chain_loglike(c, up, y) - chain_loglike(c, down, y)) / (2 * h);
            EXPECT_NEAR((*grad)[i], fd, 1e-5 * (1.0 + std::abs(fd)));
            double sum = 0.0;
            for (const auto& row : *rows) sum += row[i];
            EXPECT_NEAR(sum, (*grad)[i], 1e-9 * (1.0 + std::abs(fd)));
        }
        // A gap contributes nothing to the score.
        for (std::size_t t : c.gaps)
            if (t >= init.burn)
                for (double v : (*rows)[t - init.burn]) EXPECT_EQ(v, 0.0) << "t=" << t;
    }
}

TEST(filter_core_test, a_gap_unfreezes_the_steady_gain) {
    // AR(1) with φ = 0.6, σ² = 1 from its stationary start: the gain freezes
    // at F* = σ² within a few steps. After a gap the prediction has
    // F = σ²(1 + φ²); the recursion resumes and freezes again.
    const SarimaxConfig config = make_config(1, 0, 0);
    const std::size_t n = 200;
    const StateSpace ss = build(config, {0.6, 1.0}, n);
    const KalmanInit init = KalmanInit::from_config_default(ss, config);
    std::vector<double> y = wiggle(n);
    y[100] = std::numeric_limits<double>::quiet_NaN();
    auto full = kalman_core(y, ss, init, false, true);
    auto fast = kalman_loglike(y, ss, init, false);
    ASSERT_OK(full);
    ASSERT_OK(fast);
    const auto& f = full->innovation_vars;
    EXPECT_DOUBLE_EQ(f[99], 1.0);
    EXPECT_DOUBLE_EQ(f[101], 1.0 + 0.36);
    EXPECT_DOUBLE_EQ(f[150], 1.0);
    EXPECT_TRUE(full->outcome.went_through(Regime::Steady));
    EXPECT_NEAR(fast->loglike, full->loglike, 1e-12 * std::abs(full->loglike));
}

// The diffuse part of the start moves without parameters, so a pass may replay
// it from the previous pass over the same differencing structure and missing
// pattern. A replayed pass must give what the pass that moved A gave, bit for
// bit, for the likelihood and the score pass; a new structure or pattern in
// between must not leak into it.
TEST(filter_core_test, a_replayed_diffuse_part_gives_the_moved_ones_results) {
    const auto cases = gap_cases();
    for (const GapCase& c : cases) {
        if (c.config.d + c.config.D == 0) continue;
        SCOPED_TRACE(c.name);
        GapCase complete = c;
        complete.gaps.clear();
        for (const GapCase* variant : {static_cast<const GapCase*>(&complete), &c}) {
            const GapModel model(*variant);
            const auto& [y, ss, init, params] = model;
            auto first = kalman_loglike(y, ss, init, false);  // moves A, records it
            auto with_score = loglike_and_score(y, ss, init, c.config, params, false, nullptr);
            auto again = kalman_loglike(y, ss, init, false);  // replays it
            ASSERT_OK(first);
            ASSERT_OK(with_score);
            ASSERT_OK(again);
            EXPECT_EQ(first->loglike, again->loglike);
            EXPECT_EQ(first->loglike, with_score->first);
            // The full pass hands out P and always moves A itself.
            auto full = kalman_core(y, ss, init, false, true, nullptr);
            ASSERT_OK(full);
            EXPECT_NEAR(full->loglike, first->loglike, 1e-10 * std::abs(first->loglike));
            // A fresh score pass after another model, then the same one again.
            const GapModel other(cases[1]);
            ASSERT_OK(kalman_loglike(other.y, other.ss, other.init, false));
            auto fresh = loglike_and_score(y, ss, init, c.config, params, false, nullptr);
            auto replayed = loglike_and_score(y, ss, init, c.config, params, false, nullptr);
            ASSERT_OK(fresh);
            ASSERT_OK(replayed);
            EXPECT_EQ(fresh->first, replayed->first);
            EXPECT_EQ(fresh->second, replayed->second);
            EXPECT_EQ(fresh->first, first->loglike);
        }
    }
}

TEST(filter_core_test, passes_on_one_thread_carry_nothing_from_one_model_to_the_next) {
    // The passes keep their buffers per thread from one pass to the next, and
    // the models here differ in order, trend, seasonality and gaps: every
    // pass must give what it gives on a thread that has run nothing else.
    const auto cases = gap_cases();
    struct Results {
        double loglike = 0.0;
        std::pair<double, std::vector<double>> both;
        std::vector<std::vector<double>> rows;
        MatrixXd p0;
    };
    const auto run = [&](const GapCase& c) {
        const GapModel model(c);
        const auto& [y, ss, init, params] = model;
        Results r;
        auto fast = kalman_loglike(y, ss, init, false);
        auto both = loglike_and_score(y, ss, init, c.config, params, false, nullptr);
        auto rows = score_obs(y, ss, init, c.config, params, false, nullptr);
        EXPECT_TRUE(fast && both && rows);
        if (fast) r.loglike = fast->loglike;
        if (both) r.both = *both;
        if (rows) r.rows = *rows;
        r.p0 = KalmanInit::from_config_default(ss, c.config).P0;
        return r;
    };
    std::vector<Results> alone;
    for (const GapCase& c : cases) {
        std::thread fresh([&] { alone.push_back(run(c)); });
        fresh.join();
    }
    for (int round = 0; round < 2; ++round) {
        for (std::size_t j = 0; j < cases.size(); ++j) {
            const std::size_t i = round == 0 ? j : cases.size() - 1 - j;
            SCOPED_TRACE(cases[i].name);
            const Results r = run(cases[i]);
            EXPECT_EQ(r.loglike, alone[i].loglike);
            EXPECT_EQ(r.both.first, alone[i].both.first);
            EXPECT_EQ(r.both.second, alone[i].both.second);
            EXPECT_EQ(r.rows, alone[i].rows);
            EXPECT_EQ(r.p0, alone[i].p0);
        }
    }
}
