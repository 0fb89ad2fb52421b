// Start values: the length check, the regressions and the guards.

#include "start_params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {
std::vector<double> arma11(std::size_t n, double phi, double theta, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double prev = 0.0, e_prev = 0.0;
    for (std::size_t t = 0; t < n + 100; ++t) {
        const double e = normal(rng);
        const double v = phi * prev + e + theta * e_prev;
        prev = v;
        e_prev = e;
        if (t >= 100) y[t - 100] = v;
    }
    return y;
}
}  // namespace

TEST(start_params_test, length_check_and_given_values) {
    const SarimaxConfig config = make_config(1, 0, 1);  // n_params 3, k_states 2
    EXPECT_SARIMAX_ERROR(validate_and_get_start_params(std::vector<double>(3, 1.0), config,
                                                       nullptr, nullptr),
                         Data,
                         "data error: Not enough observations: n=3 <= minimum required 3 for "
                         "model order");
    const std::vector<double> y = arma11(4, 0.5, 0.0, 1);
    EXPECT_TRUE(validate_and_get_start_params(y, config, nullptr, nullptr).has_value());
    const std::vector<double> given = {9.0, -9.0, 0.0};
    auto same = validate_and_get_start_params(y, config, &given, nullptr);
    ASSERT_OK(same);
    EXPECT_EQ(*same, given);
    const std::vector<double> wrong = {1.0};
    EXPECT_SARIMAX_ERROR(validate_and_get_start_params(y, config, &wrong, nullptr), ParamLength,
                         "parameter length mismatch: expected 3, got 1");
}

TEST(start_params_test, recovers_arma_coefficients_roughly) {
    const std::vector<double> y = arma11(2000, 0.6, 0.4, 7);
    auto start = compute_start_params(y, make_config(1, 0, 1), nullptr);
    ASSERT_OK(start);
    ASSERT_EQ(start->size(), 3u);
    EXPECT_NEAR((*start)[0], 0.6, 0.1);
    EXPECT_NEAR((*start)[1], 0.4, 0.1);
    EXPECT_NEAR((*start)[2], 1.0, 0.1);
}

TEST(start_params_test, degenerate_inputs) {
    // Fewer than three differenced values: all zeros, σ² included.
    auto tiny = compute_start_params(std::vector<double>{1, 2, 4}, make_config(1, 1, 0), nullptr);
    ASSERT_OK(tiny);
    EXPECT_EQ(*tiny, (std::vector<double>{0.0, 0.0}));
    // White noise: the population variance of the series.
    auto white = compute_start_params(std::vector<double>{1, 3, 1, 3}, make_config(0, 0, 0), nullptr);
    ASSERT_OK(white);
    EXPECT_DOUBLE_EQ((*white)[0], 1.0);
    SarimaxConfig conc = make_config(0, 0, 0);
    conc.concentrate_scale = true;
    EXPECT_TRUE(compute_start_params(std::vector<double>{1, 3, 1, 3}, conc, nullptr)->empty());
    // s = 0 with a seasonal order: seasonal coefficients are zeros.
    auto no_season = compute_start_params(arma11(200, 0.5, 0.0, 3), make_config(1, 0, 0, 1, 0, 0, 0),
                                          nullptr);
    ASSERT_OK(no_season);
    EXPECT_EQ((*no_season)[1], 0.0);
}

TEST(start_params_test, boundary_guard_pulls_roots_inside_and_keeps_stationary_blocks) {
    // An explosive AR(1) gives an AR estimate near 1.05: its root is pulled
    // to 0.98, the MA block keeps its estimate.
    std::mt19937_64 rng(2);
    std::normal_distribution<double> normal;
    std::vector<double> y(200);
    double level = 1.0;
    for (auto& v : y) v = (level = 1.05 * level + normal(rng));
    auto start = compute_start_params(y, make_config(1, 0, 1), nullptr);
    ASSERT_OK(start);
    EXPECT_DOUBLE_EQ((*start)[0], 0.98);
    EXPECT_NE((*start)[1], 0.0);
    // A seasonal cycle: AR(2) with complex roots of modulus √0.9 ≈ 0.95 has
    // φ₁ = 1.6 beyond ±1, yet is stationary and stays as estimated.
    std::vector<double> cycle(400, 0.0);
    for (std::size_t t = 2; t < cycle.size(); ++t)
        cycle[t] = 1.6 * cycle[t - 1] - 0.9 * cycle[t - 2] + normal(rng);
    auto ar2 = compute_start_params(cycle, make_config(2, 0, 0), nullptr);
    ASSERT_OK(ar2);
    EXPECT_NEAR((*ar2)[0], 1.6, 0.05);
    EXPECT_NEAR((*ar2)[1], -0.9, 0.05);
}

TEST(start_params_test, trend_uses_the_position_in_the_undifferenced_series) {
    // y_t = 2 + 0.5·t² has first differences 0.5·(2t − 1) = −0.5 + 1.0·t at
    // positions t = 1 … 99: the regression on (1, t) recovers (−0.5, 1).
    std::vector<double> y(100);
    for (std::size_t t = 0; t < y.size(); ++t) y[t] = 2.0 + 0.5 * static_cast<double>(t * t);
    SarimaxConfig config = make_config(0, 1, 0);
    config.trend_kind = Trend::ct;
    auto start = compute_start_params(y, config, nullptr);
    ASSERT_OK(start);
    EXPECT_NEAR((*start)[0], -0.5, 1e-9);
    EXPECT_NEAR((*start)[1], 1.0, 1e-11);
    EXPECT_DOUBLE_EQ((*start)[2], 1e-6);  // residuals vanish: the variance floor
}

TEST(start_params_test, exog_column_count_must_match) {
    SarimaxConfig config = make_config(1, 0, 0);
    config.n_exog = 2;
    const std::vector<double> y = arma11(50, 0.5, 0.0, 9);
    const ExogColumns three(3, std::vector<double>(50, 1.0));
    EXPECT_SARIMAX_ERROR(compute_start_params(y, config, &three), Data,
                         "data error: failed to build start params: expected length 4, got 5");
    // Regressors recovered: y = 3·x + noise.
    std::mt19937_64 rng(10);
    std::normal_distribution<double> normal;
    SarimaxConfig one = make_config(0, 0, 0);
    one.n_exog = 1;
    ExogColumns x = {std::vector<double>(300)};
    std::vector<double> yy(300);
    for (std::size_t t = 0; t < 300; ++t) {
        x[0][t] = normal(rng);
        yy[t] = 3.0 * x[0][t] + 0.1 * normal(rng);
    }
    auto start = compute_start_params(yy, one, &x);
    ASSERT_OK(start);
    EXPECT_NEAR((*start)[0], 3.0, 0.02);
}

namespace {
// x with NaN at the given positions.
std::vector<double> with_gaps(std::vector<double> x, std::initializer_list<std::size_t> at) {
    for (std::size_t i : at) x[i] = std::nan("");
    return x;
}

// A SARIMA path of ARMA(1,1)(1,0,0,s) with unit innovations: φ, θ, Φ.
std::vector<double> sarma(std::size_t n, double phi, double theta, double big_phi, std::size_t s,
                          unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    const std::size_t burn = 200;
    std::vector<double> x(n + burn, 0.0);
    double e_prev = 0.0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double e = normal(rng);
        // (1 − φL)(1 − ΦLˢ) x_t = (1 + θL) e_t
        double v = e + theta * e_prev;
        if (t >= 1) v += phi * x[t - 1];
        if (s > 0 && t >= s) v += big_phi * x[t - s];
        if (s > 0 && t >= s + 1) v -= phi * big_phi * x[t - s - 1];
        x[t] = v;
        e_prev = e;
    }
    return {x.begin() + static_cast<std::ptrdiff_t>(burn), x.end()};
}
}  // namespace

TEST(start_params_test, regressions_leave_out_rows_with_missing_values) {
    // Complete-case least squares: the rows with a NaN play no part.
    const double nan = std::nan("");
    const std::vector<std::vector<double>> columns = {{1, 2, 3, 4, 5, 6}, {1, nan, 0, 1, 0, 2}};
    const std::vector<double> target = {2.0, 9.0, 2.5, nan, 4.0, 8.0};
    const std::vector<std::vector<double>> kept = {{1, 3, 5, 6}, {1, 0, 0, 2}};
    const std::vector<double> kept_target = {2.0, 2.5, 4.0, 8.0};
    EXPECT_EQ(ols_pinv(columns, target), ols_pinv(kept, kept_target));
    // A mean (trend c, white noise): the mean and population variance of the
    // observed values, 2 and 2/3.
    SarimaxConfig config = make_config(0, 0, 0);
    config.trend_kind = Trend::c;
    auto start = compute_start_params(std::vector<double>{1, nan, 3, 2, nan}, config, nullptr);
    ASSERT_OK(start);
    EXPECT_NEAR((*start)[0], 2.0, 1e-14);
    EXPECT_NEAR((*start)[1], 2.0 / 3.0, 1e-14);
}

TEST(start_params_test, gapped_series_give_starts_near_the_generating_values) {
    // Single gaps, a run of ten and the first values missing; the starts
    // must stay finite and near the values the series were drawn from.
    const struct {
        const char* name;
        SarimaxConfig config;
        std::vector<double> y;
        std::vector<double> truth;  // AR, MA, seasonal AR, σ² (NaN: finite only)
        double tol;
    } cases[] = {
        {"AR(1)", make_config(1, 0, 0), sarma(600, 0.7, 0.0, 0.0, 0, 21), {0.7, 1.0}, 0.12},
        {"ARMA(1,1)", make_config(1, 0, 1), sarma(1000, 0.6, 0.4, 0.0, 0, 22), {0.6, 0.4, 1.0}, 0.15},
        {"ARMA(1,1)(1,0,0,12)", make_config(1, 0, 1, 1, 0, 0, 12),
         // σ² comes from the non-seasonal regression, which leaves the
         // seasonal part in its residuals.
         sarma(1200, 0.5, 0.3, 0.6, 12, 23), {0.5, 0.3, 0.6, std::nan("")}, 0.2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> y = with_gaps(c.y, {0, 1, 57, 140, 141, 333, 480});
        for (std::size_t t = 200; t < 210; ++t) y[t] = std::nan("");
        auto start = compute_start_params(y, c.config, nullptr);
        ASSERT_OK(start);
        ASSERT_EQ(start->size(), c.truth.size());
        for (std::size_t i = 0; i < c.truth.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(std::isfinite((*start)[i]));
            if (!std::isnan(c.truth[i])) EXPECT_NEAR((*start)[i], c.truth[i], c.tol);
        }
    }
}

TEST(start_params_test, gapped_differenced_series_keep_finite_starts) {
    // Differencing spreads each gap (a difference involving a missing value
    // is missing): the airline model ΔΔ₁₂y_t = (1 + θL)(1 + ΘL¹²)e_t with
    // θ = −0.4, Θ = −0.6, three single gaps and a run of twelve, still gets
    // finite starts with invertible MA blocks of the right sign.
    std::mt19937_64 rng(24);
    std::normal_distribution<double> normal;
    const std::size_t n = 144;
    std::vector<double> e(n + 13), y(n, 0.0);
    for (double& v : e) v = normal(rng);
    for (std::size_t t = 0; t < n; ++t) {
        const std::size_t u = t + 13;
        const double w = e[u] - 0.4 * e[u - 1] - 0.6 * e[u - 12] + 0.24 * e[u - 13];
        y[t] = w + (t >= 1 ? y[t - 1] : 0.0) + (t >= 12 ? y[t - 12] : 0.0) -
               (t >= 13 ? y[t - 13] : 0.0);
    }
    y = with_gaps(y, {19, 66, 109});
    for (std::size_t t = 80; t < 92; ++t) y[t] = std::nan("");
    auto start = compute_start_params(y, make_config(0, 1, 1, 0, 1, 1, 12), nullptr);
    ASSERT_OK(start);
    ASSERT_EQ(start->size(), 3u);
    for (double v : *start) EXPECT_TRUE(std::isfinite(v));
    EXPECT_LT((*start)[0], 0.0);
    EXPECT_GT((*start)[0], -1.0);
    EXPECT_LT((*start)[1], 0.0);
    EXPECT_GT((*start)[1], -1.0);
    EXPECT_NEAR((*start)[2], 1.0, 0.5);
}
