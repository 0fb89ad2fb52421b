// Forecasts, their integration under simple differencing, the normal
// quantile and the one-step residuals.

#include "forecast.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "initialization.hpp"
#include "kalman.hpp"
#include "pipeline.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

constexpr double Z_975 = 1.959963986;  // the approximation's value at 0.975

// A deterministic, irregular series.
std::vector<double> wiggle(std::size_t n, double scale, double phase) {
    std::vector<double> x(n);
    for (std::size_t t = 0; t < n; ++t)
        x[t] = scale * (std::sin(0.7 * static_cast<double>(t) + phase) +
                        0.4 * std::cos(1.9 * static_cast<double>(t) * (t % 3 + 1)));
    return x;
}

// The predicted moments after a full pass of the library's filter.
KalmanFilterOutput filter(const std::vector<double>& y, const SarimaxConfig& config,
                          const StateSpace& system) {
    const KalmanInit init = KalmanInit::from_config_default(system, config);
    auto out = kalman_core(y, system, init, config.concentrate_scale, true);
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return std::move(*out);
}

SarimaxParams params_of(const std::vector<double>& flat, const SarimaxConfig& config) {
    auto p = SarimaxParams::from_flat(flat, config);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
}

}  // namespace

TEST(forecast_test, z_score_follows_the_rational_approximation) {
    EXPECT_NEAR(z_score(0.975), Z_975, 5e-10);
    EXPECT_EQ(z_score(0.5), 0.0);
    EXPECT_EQ(z_score(0.0), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(z_score(1.0), std::numeric_limits<double>::infinity());
    // Exact quantiles of the three regions (lower tail, centre, upper tail);
    // the approximation's relative error is below 1.15e-9.
    const struct {
        double p, quantile;
    } table[] = {{0.001, -3.090232306167813}, {0.02, -2.053748910631823},
                 {0.3, -0.5244005127080407}, {0.8413447460685429, 1.0},
                 {0.99, 2.326347874040841}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.p);
        EXPECT_NEAR(z_score(row.p), row.quantile, 1.2e-9 * std::abs(row.quantile));
    }
}

TEST(forecast_test, arma11_forecast_propagates_the_predicted_state) {
    const double phi = 0.6, theta = 0.3, sigma2 = 2.0;
    const SarimaxConfig config = make_config(1, 0, 1);
    const std::vector<double> y = wiggle(40, 1.5, 0.2);
    const StateSpace system = build(config, {phi, theta, sigma2}, y.size());
    const KalmanFilterOutput filtered = filter(y, config, system);
    auto result = forecast_pipeline(y, config, params_of({phi, theta, sigma2}, config), 6, 0.05,
                                    nullptr, nullptr);
    ASSERT_OK(result);

    // α_{t+1} = [φ 1; 0 0] α_t + [1; θ] ε_t, y_t = α_t[0], Var ε = σ².
    const MatrixXd T = rows({{phi, 1.0}, {0.0, 0.0}});
    const VectorXd R = (VectorXd(2) << 1.0, theta).finished();
    VectorXd a = filtered.predicted_state;
    MatrixXd P = filtered.predicted_cov;
    for (std::size_t h = 0; h < 6; ++h) {
        SCOPED_TRACE(h);
        const double var = P(0, 0);
        EXPECT_NEAR(result->mean[h], a[0], 1e-12);
        EXPECT_NEAR(result->variance[h], var, 1e-12);
        EXPECT_NEAR(result->ci_lower[h], a[0] - Z_975 * std::sqrt(var), 1e-8);
        EXPECT_NEAR(result->ci_upper[h], a[0] + Z_975 * std::sqrt(var), 1e-8);
        a = T * a;
        P = T * P * T.transpose() + sigma2 * R * R.transpose();
    }
    // Far out the variance approaches the ARMA(1,1) variance σ²(1 + 2φθ + θ²)/(1 − φ²).
    auto far = forecast_pipeline(y, config, params_of({phi, theta, sigma2}, config), 200, 0.05,
                                 nullptr, nullptr);
    ASSERT_OK(far);
    EXPECT_NEAR(far->variance.back(),
                sigma2 * (1 + 2 * phi * theta + theta * theta) / (1 - phi * phi), 1e-9);
}

TEST(forecast_test, arima011_with_ct_trend_and_regressor_continues_from_the_last_period) {
    // Flat vector: trend (c0, c1) | β | θ | σ².
    const double c0 = 0.3, c1 = 0.02, beta = 1.5, theta = -0.4, sigma2 = 0.7;
    SarimaxConfig config = make_config(0, 1, 1);
    config.trend_kind = Trend::ct;
    config.n_exog = 1;
    const std::size_t n = 30, steps = 5;
    const ExogColumns exog = {wiggle(n, 1.0, 1.1)};
    std::vector<double> y = wiggle(n, 2.0, 0.0);
    for (std::size_t t = 1; t < n; ++t) y[t] += y[t - 1] * 0.8;
    const ExogColumns future = {{0.5, -1.0, 2.0, 0.25, 1.0, 99.0}};  // a row past `steps`
    const std::vector<double> flat = {c0, c1, beta, theta, sigma2};
    const StateSpace system = build(config, flat, n, &exog);
    const KalmanFilterOutput filtered = filter(y, config, system);
    auto result =
        forecast_pipeline(y, config, params_of(flat, config), steps, 0.1, &exog, &future);
    ASSERT_OK(result);

    // State (level, ARMA output, MA memory): the level adds the ARMA output,
    // which receives the trend τ(t) = c0 + c1·t on its way out of period t.
    const MatrixXd T = rows({{1, 1, 0}, {0, 0, 1}, {0, 0, 0}});
    const VectorXd Z = (VectorXd(3) << 1, 1, 0).finished();
    const VectorXd R = (VectorXd(3) << 0, 1, theta).finished();
    const double z = z_score(0.95);
    VectorXd a = filtered.predicted_state;
    MatrixXd P = filtered.predicted_cov;
    for (std::size_t h = 0; h < steps; ++h) {
        SCOPED_TRACE(h);
        const double mean = Z.dot(a) + beta * future[0][h];
        const double var = Z.dot(P * Z);
        EXPECT_NEAR(result->mean[h], mean, 1e-9);
        EXPECT_NEAR(result->variance[h], var, 1e-9);
        EXPECT_NEAR(result->ci_upper[h] - result->ci_lower[h], 2 * z * std::sqrt(var), 1e-8);
        a = T * a;
        a[1] += c0 + c1 * static_cast<double>(n + h);
        P = T * P * T.transpose() + sigma2 * R * R.transpose();
    }
}

TEST(forecast_test, simple_differencing_differences_in_sample_and_future_regressors) {
    // (1 − L) y_t = β (1 − L) x_t + u_t with u an AR(1): u_t = φ u_{t−1} + ε_t.
    // Given the data, u_{m−1} is observed exactly, so the h-step forecast of the
    // differenced series is β Δx_{n+h} + φ^{h+1} u_{m−1} with variance
    // σ² (1 + φ² + … + φ^{2h}); Δx_n = x_f[0] − x[n−1] joins the sample to
    // the future rows.
    const double phi = 0.5, beta = 2.0, sigma2 = 0.8;
    SarimaxConfig config = make_config(1, 1, 0);
    config.n_exog = 1;
    config.simple_differencing = true;
    const std::size_t n = 25, steps = 4;
    const std::vector<double> x = wiggle(n, 1.0, 0.4);
    std::vector<double> y = wiggle(n, 1.0, 2.0);
    for (std::size_t t = 0; t < n; ++t) y[t] += 3.0 * x[t] + 0.1 * static_cast<double>(t * t);
    const ExogColumns exog = {x};
    const ExogColumns future = {{1.0, -0.5, 0.75, 2.0}};
    auto result = forecast_pipeline(y, config, params_of({beta, phi, sigma2}, config), steps,
                                    0.05, &exog, &future);
    ASSERT_OK(result);

    const double u_last = (y[n - 1] - y[n - 2]) - beta * (x[n - 1] - x[n - 2]);
    double previous_x = x[n - 1];
    double level = y[n - 1];
    double var_d = 0.0, var_sum = 0.0, power = phi;
    for (std::size_t h = 0; h < steps; ++h) {
        SCOPED_TRACE(h);
        const double dx = future[0][h] - previous_x;
        previous_x = future[0][h];
        level += beta * dx + power * u_last;
        var_d = var_d * phi * phi + sigma2;  // σ² Σ_{j≤h} φ^{2j}
        var_sum += var_d;
        power *= phi;
        EXPECT_NEAR(result->mean[h], level, 1e-10);
        EXPECT_NEAR(result->variance[h], var_sum, 1e-10);
        EXPECT_NEAR(result->ci_lower[h], level - Z_975 * std::sqrt(var_sum), 1e-8);
    }
}

TEST(forecast_test, simple_differencing_integrates_seasonal_and_regular_differences) {
    // (1 − L)(1 − L⁴) y is white noise around the constant c: its forecast is
    // c at every step, with variance σ².
    SarimaxConfig config = make_config(0, 1, 0, 0, 1, 0, 4);
    config.trend_kind = Trend::c;
    config.simple_differencing = true;
    const double c = 0.25, sigma2 = 0.5;
    const std::vector<double> y = wiggle(20, 3.0, 0.9);
    const std::size_t n = y.size(), steps = 6;
    auto result =
        forecast_pipeline(y, config, params_of({c, sigma2}, config), steps, 0.05, nullptr, nullptr);
    ASSERT_OK(result);
    // w = (1 − L⁴) y continues as w_last + c·(h+1); then y[n+k] = w[n+k] + y[n+k−4].
    const double w_last = y[n - 1] - y[n - 5];
    std::vector<double> path(y);
    std::vector<double> var_w(steps), var_y(steps);
    for (std::size_t h = 0; h < steps; ++h) {
        SCOPED_TRACE(h);
        const double w = w_last + c * static_cast<double>(h + 1);
        path.push_back(w + path[n + h - 4]);
        var_w[h] = sigma2 * static_cast<double>(h + 1);
        var_y[h] = var_w[h] + (h >= 4 ? var_y[h - 4] : 0.0);
        EXPECT_NEAR(result->mean[h], path[n + h], 1e-10);
        EXPECT_NEAR(result->variance[h], var_y[h], 1e-10);
    }
}

TEST(forecast_test, undo_initials_start_at_the_highest_difference_level) {
    const std::vector<double> y = {1, 4, 9, 16, 25, 36};
    EXPECT_EQ(detail::compute_undo_d_initials(y, make_config(0, 2, 0)),
              (std::vector<double>{11, 36}));
    // With a seasonal difference at 2 first: w = (8, 12, 16, 20).
    EXPECT_EQ(detail::compute_undo_d_initials(y, make_config(0, 2, 0, 0, 1, 0, 2)),
              (std::vector<double>{4, 20}));
}

TEST(forecast_test, zero_steps_need_no_future_regressors) {
    SarimaxConfig config = make_config(1, 0, 0);
    config.n_exog = 1;
    const std::vector<double> y = wiggle(12, 1.0, 0.0);
    const ExogColumns exog = {wiggle(12, 1.0, 1.0)};
    auto result =
        forecast_pipeline(y, config, params_of({1.0, 0.5, 1.0}, config), 0, 0.05, &exog, nullptr);
    ASSERT_OK(result);
    EXPECT_TRUE(result->mean.empty() && result->variance.empty() && result->ci_lower.empty() &&
                result->ci_upper.empty());
}

TEST(forecast_test, future_regressor_faults_are_invalid_input) {
    const StateSpace system = build(make_config(1, 0, 0), {0.5, 1.0}, 5);
    const VectorXd a = VectorXd::Zero(1);
    const MatrixXd P = MatrixXd::Identity(1, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        std::optional<ExogColumns> future;
        std::size_t n_coeffs;
        std::string text;
    } table[] = {
        {"missing", std::nullopt, 1,
         "model has exogenous variables: future_exog is required for forecasting"},
        {"count", ExogColumns{{1, 2, 3}, {1, 2, 3}}, 1,
         "future_exog column count mismatch: expected 1, got 2"},
        {"short", ExogColumns{{1, 2, 3}, {1, 2}}, 2,
         "future_exog column 1 has 2 rows but 3 forecast steps requested"},
        {"nan_past_steps", ExogColumns{{1, 2, 3, nan}}, 1,
         "future_exog column 0 contains NaN or Inf values"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const std::vector<double> coeffs(row.n_coeffs, 1.0);
        const ExogColumns* future = row.future ? &*row.future : nullptr;
        EXPECT_SARIMAX_ERROR(forecast_from_state(system, a, P, 3, future, 1.0, 0.05, coeffs,
                                                 Trend::n, false, {}, 5),
                             InvalidInput, "invalid input: " + row.text);
    }
}

TEST(forecast_test, trend_state_outside_the_state_is_a_construction_error) {
    StateSpace system = build(make_config(1, 0, 0), {0.5, 1.0}, 5);
    system.arma_start = 1;
    const std::vector<double> trend = {0.1};
    EXPECT_SARIMAX_ERROR(
        forecast_from_state(system, VectorXd::Zero(1), MatrixXd::Identity(1, 1), 2, nullptr, 1.0,
                            0.05, {}, Trend::c, false, trend, 5),
        StateSpaceConstruction,
        "state space construction failed: trend state index 1 out of bounds (state dim=1)");
}

TEST(forecast_test, negative_variance_collapses_the_interval) {
    StateSpace system = build(make_config(1, 0, 0), {0.5, 1.0}, 5);
    system.state_cov(0, 0) = 0.0;
    const MatrixXd P = MatrixXd::Constant(1, 1, -1e-18);
    auto result = forecast_from_state(system, VectorXd::Constant(1, 2.0), P, 2, nullptr, 1.0,
                                      0.05, {}, Trend::n, false, {}, 5);
    ASSERT_OK(result);
    EXPECT_EQ(result->variance, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(result->ci_lower, result->mean);
    EXPECT_EQ(result->ci_upper, result->mean);
}

TEST(forecast_test, ar1_residuals_are_the_one_step_errors) {
    // Stationary start: v_0 = y_0 with F_0 = σ²/(1 − φ²); then v_t = y_t − φ y_{t−1}, F_t = σ².
    const double phi = 0.7, sigma2 = 1.5;
    const std::vector<double> y = wiggle(15, 1.0, 0.3);
    const std::size_t n = y.size();
    for (bool concentrate : {false, true}) {
        SCOPED_TRACE(concentrate);
        SarimaxConfig config = make_config(1, 0, 0);
        config.concentrate_scale = concentrate;
        const std::vector<double> flat =
            concentrate ? std::vector<double>{phi} : std::vector<double>{phi, sigma2};
        auto out = residuals_pipeline(y, config, params_of(flat, config), nullptr);
        ASSERT_OK(out);
        ASSERT_EQ(out->residuals.size(), n);
        const double s2 = concentrate ? 1.0 : sigma2;  // σ² in Q, or 1 when concentrated out
        std::vector<double> v(n), f(n);
        double sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            v[t] = t == 0 ? y[0] : y[t] - phi * y[t - 1];
            f[t] = t == 0 ? s2 / (1 - phi * phi) : s2;
            sum += v[t] * v[t] / f[t];
        }
        const double scale = concentrate ? sum / static_cast<double>(n) : 1.0;
        for (std::size_t t = 0; t < n; ++t) {
            SCOPED_TRACE(t);
            EXPECT_NEAR(out->residuals[t], v[t], 1e-12);
            EXPECT_NEAR(out->prediction_variances[t], f[t] * scale, 1e-12);
            EXPECT_NEAR(out->standardized_residuals[t], v[t] / std::sqrt(f[t] * scale), 1e-12);
        }
    }
}

TEST(forecast_test, simple_differencing_residuals_cover_the_differenced_periods) {
    SarimaxConfig config = make_config(0, 1, 0, 0, 1, 0, 3);
    config.simple_differencing = true;
    const std::vector<double> y = wiggle(14, 1.0, 0.0);
    auto out = residuals_pipeline(y, config, params_of({2.0}, config), nullptr);
    ASSERT_OK(out);
    ASSERT_EQ(out->residuals.size(), 14u - 1u - 3u);
    // White noise: the residuals are the differenced series itself.
    const std::vector<double> yd = apply_differencing(y, config);
    for (std::size_t t = 0; t < yd.size(); ++t) {
        EXPECT_NEAR(out->residuals[t], yd[t], 1e-12);
        EXPECT_NEAR(out->prediction_variances[t], 2.0, 1e-12);
    }
}
