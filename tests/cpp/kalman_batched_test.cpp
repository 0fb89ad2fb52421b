// The batched multi-column filter: each column filtered as the single-series
// pass filters it, the linearity of the mean recursion, the intercepts, and
// the input checks.

#include "kalman_batched.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

// Draws a level that follows level_t = 0.6·level_{t−1} + e_t + 0.3·e_{t−1} + drift from a seeded
// generator. Each call with the same n and seed returns the same series, so the batched and
// single-series passes can be fed identical data.
std::vector<double> random_walk_arma(std::size_t n, unsigned seed, double drift = 0.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double level = 0.0, prev = 0.0;
    for (auto& v : y) {
        const double e = normal(rng);
        // prev holds the previous shock, which gives the series its moving-average part. A nonzero
        // drift adds the same amount at every step and so makes the level trend.
        level = 0.6 * level + e + 0.3 * prev + drift;
        prev = e;
        v = level;
    }
    return y;
}

// Independent standard normal draws from a seeded generator, used as an unrelated second column
// and as an exogenous regressor.
std::vector<double> gaussian(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(n);
    for (auto& v : x) v = normal(rng);
    return x;
}

// One table row: name feeds SCOPED_TRACE and the name checks below, flat is the parameter vector
// handed to build, and n is the series length.
struct Case {
    std::string name;
    SarimaxConfig config;
    std::vector<double> flat;
    std::size_t n;
};

// Two rows are matched by their exact name strings in table_rows_reach_their_branches, so renaming
// the negative-variance or steady-state row would silently drop its branch check there.
std::vector<Case> cases() {
    std::vector<Case> out;
    out.push_back({"ar1 stationary", make_config(1, 0, 0), {0.5, 1.3}, 60});
    out.push_back({"arima(2,1,1)", make_config(2, 1, 1), {0.4, -0.2, 0.3, 0.8}, 120});
    out.push_back({"seasonal (1,0,1)(1,1,1,4)", make_config(1, 0, 1, 1, 1, 1, 4),
                   {0.5, 0.2, -0.3, 0.4, 1.1}, 150});
    SarimaxConfig trend = make_config(1, 0, 1);
    trend.trend_kind = Trend::ct;
    out.push_back({"trend ct", trend, {0.8, 0.01, 0.5, 0.2, 1.0}, 90});
    SarimaxConfig diffuse = make_config(2, 0, 0);
    diffuse.enforce_stationarity = false;
    out.push_back({"diffuse start", diffuse, {0.3, 0.2, 2.0}, 80});
    // A negative σ² drives the predicted variance negative after a while:
    // steps with F ≤ 0 are prediction-only.
    SarimaxConfig negative = make_config(1, 0, 0);
    negative.enforce_stationarity = false;
    out.push_back({"negative variance", negative, {0.5, -1.0}, 40});
    // Long enough for the gain to freeze.
    out.push_back({"steady state", make_config(1, 0, 1), {0.7, 0.4, 1.0}, 600});
    return out;
}

// Largest absolute value, but never below 1. A tolerance of 1e-12·scale_of(v) is therefore
// relative for large values and absolute for small ones: for values at most 0.4 in size it stays
// 1e-12.
double scale_of(const std::vector<double>& v) {
    double m = 1.0;
    for (double x : v) m = std::max(m, std::abs(x));
    return m;
}

}  // namespace

// Each table row, run as a single column, must reproduce both the full pass and the likelihood
// pass step for step and report n − burn effective observations.
TEST(kalman_batched_test, single_column_matches_the_single_series_pass) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const StateSpace system = build(c.config, c.flat, c.n);
        const KalmanInit init = KalmanInit::from_config_default(system, c.config);
        const std::vector<double> y = random_walk_arma(c.n, 7);
        const std::span<const double> cols[] = {y};
        auto batched = kalman_filter_batched(cols, system, init);
        ASSERT_OK(batched);
        auto full = kalman_core(y, system, init, false, true);
        ASSERT_OK(full);
        auto ll = kalman_loglike(y, system, init, false);
        ASSERT_OK(ll);
        ASSERT_EQ(batched->innovations.size(), 1u);
        EXPECT_EQ(batched->n_eff, c.n - init.burn);
        // Innovations and their variances get separate scales because the two can differ by orders
        // of magnitude within one row.
        const double tol = 1e-12 * scale_of(full->innovations);
        const double ftol = 1e-12 * scale_of(full->innovation_vars);
        for (std::size_t t = 0; t < c.n; ++t) {
            EXPECT_NEAR(batched->innovations[0][t], full->innovations[t], tol) << "t=" << t;
            EXPECT_NEAR(batched->innovations[0][t], ll->innovations[t], tol) << "t=" << t;
            EXPECT_NEAR(batched->innovation_vars[t], full->innovation_vars[t], ftol) << "t=" << t;
        }
    }
}

TEST(kalman_batched_test, table_rows_reach_their_branches) {
    // The negative-variance row must exercise the F ≤ 0 branch, and the long
    // row the frozen gain (from then on F_t is F*, the same number).
    for (const auto& c : cases()) {
        // Only the two rows named here are checked; the other rows have no special branch to
        // prove.
        if (c.name != "negative variance" && c.name != "steady state") continue;
        SCOPED_TRACE(c.name);
        const StateSpace system = build(c.config, c.flat, c.n);
        const KalmanInit init = KalmanInit::from_config_default(system, c.config);
        const std::vector<double> y = random_walk_arma(c.n, 7);
        const std::span<const double> cols[] = {y};
        auto batched = kalman_filter_batched(cols, system, init);
        ASSERT_OK(batched);
        const auto& f = batched->innovation_vars;
        if (c.name == "negative variance") {
            // The test !(v > 0) also counts a NaN variance as non-positive.
            EXPECT_TRUE(std::any_of(f.begin(), f.end(), [](double v) { return !(v > 0.0); }));
        } else {
            // Exact equality over the last 100 steps needs n above 100; the steady-state row has
            // 600.
            EXPECT_TRUE(std::all_of(f.end() - 100, f.end(), [&](double v) { return v == f.back(); }));
        }
    }
}

TEST(kalman_batched_test, innovations_are_linear_in_the_columns) {
    // Without intercepts the mean recursion is linear in the data, so the
    // innovations of α·y + β·x are α·v(y) + β·v(x); identical columns give
    // identical innovations.
    for (const auto& c : cases()) {
        // Rows with a trend are skipped because the state intercept adds the same term to every
        // column, which breaks the linearity.
        if (c.config.trend_kind != Trend::n) continue;
        SCOPED_TRACE(c.name);
        const StateSpace system = build(c.config, c.flat, c.n);
        const KalmanInit init = KalmanInit::from_config_default(system, c.config);
        const std::vector<double> y = random_walk_arma(c.n, 3);
        const std::vector<double> x = gaussian(c.n, 4);
        std::vector<double> mix(c.n);
        for (std::size_t t = 0; t < c.n; ++t) mix[t] = 2.0 * y[t] - 0.5 * x[t];
        // The fourth column repeats the first, which shows that a column's position in the batch
        // has no effect.
        const std::span<const double> cols[] = {y, x, mix, y};
        auto out = kalman_filter_batched(cols, system, init);
        ASSERT_OK(out);
        ASSERT_EQ(out->innovations.size(), 4u);
        // Compared exactly, not within a tolerance: duplicate columns must run through the same
        // arithmetic.
        EXPECT_EQ(out->innovations[3], out->innovations[0]);
        // This is looser than the single-column checks because the combination carries the
        // rounding of two columns scaled by 2 and 0.5.
        const double tol = 1e-10 * scale_of(out->innovations[2]);
        for (std::size_t t = 0; t < c.n; ++t)
            EXPECT_NEAR(out->innovations[2][t],
                        2.0 * out->innovations[0][t] - 0.5 * out->innovations[1][t], tol)
                << "t=" << t;
    }
}

TEST(kalman_batched_test, intercepts_reach_every_column) {
    // A trend (state intercept) and a regression (observation intercept) act
    // on every column, so an all-zero column has nonzero innovations: those
    // of the single-series pass over zeros.
    SarimaxConfig config = make_config(1, 0, 1);
    config.trend_kind = Trend::c;
    config.n_exog = 1;
    const std::size_t n = 50;
    const ExogColumns exog = {gaussian(n, 11)};
    const StateSpace system = build(config, {0.7, 1.5, 0.4, 0.3, 1.0}, n, &exog);
    const KalmanInit init = KalmanInit::from_config_default(system, config);
    const std::vector<double> y = random_walk_arma(n, 5);
    const std::vector<double> zeros(n, 0.0);
    const std::span<const double> cols[] = {y, zeros};
    auto out = kalman_filter_batched(cols, system, init);
    ASSERT_OK(out);
    auto on_zeros = kalman_core(zeros, system, init, false, true);
    ASSERT_OK(on_zeros);
    auto on_y = kalman_core(y, system, init, false, true);
    ASSERT_OK(on_y);
    double largest = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        // Each batched column is matched against its own single-series pass, within an absolute
        // 1e-12.
        EXPECT_NEAR(out->innovations[1][t], on_zeros->innovations[t], 1e-12) << "t=" << t;
        EXPECT_NEAR(out->innovations[0][t], on_y->innovations[t], 1e-12) << "t=" << t;
        largest = std::max(largest, std::abs(out->innovations[1][t]));
    }
    // Guards against the zero column giving zero innovations in both passes, which would agree
    // trivially.
    EXPECT_GT(largest, 0.1);
}

TEST(kalman_batched_test, input_checks) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const StateSpace system = build(config, {0.5, 1.0}, 10);
    const KalmanInit init = KalmanInit::from_config_default(system, config);
    // An empty list of columns is rejected before any filtering.
    EXPECT_SARIMAX_ERROR(kalman_filter_batched({}, system, init), Data,
                         "data error: kalman_filter_batched: observations must contain at least one series");

    const std::vector<double> ten(10, 1.0), nine(9, 1.0);
    // Columns of lengths 10 and 9: the error names the mismatching series index and compares it
    // with series 0.
    const std::span<const double> uneven[] = {ten, nine};
    EXPECT_SARIMAX_ERROR(
        kalman_filter_batched(uneven, system, init), Data,
        "data error: kalman_filter_batched: series 1 has length 9 but series 0 has length 10");

    // A burn-in equal to the series length leaves no observations for the likelihood, so n must
    // exceed burn strictly.
    const StateSpace short_system = build(config, {0.5, 1.0}, 3);
    KalmanInit burn3 = KalmanInit::approximate_diffuse(1);
    burn3.burn = 3;
    const std::vector<double> three = {1.0, 2.0, 3.0};
    const std::span<const double> one[] = {three};
    EXPECT_SARIMAX_ERROR(kalman_filter_batched(one, short_system, burn3), Data,
                         "data error: Not enough observations: n=3 <= burn=3");
}
