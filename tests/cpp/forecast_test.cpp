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

// The two-sided critical value for alpha = 0.05, the level most tests below pass to
// forecast_pipeline, so expected bounds are the mean ± Z_975·√variance.
constexpr double Z_975 = 1.959963986;  // the approximation's value at 0.975

// A deterministic, irregular series.
std::vector<double> wiggle(std::size_t n, double scale, double phase) {
    std::vector<double> x(n);
    // The cosine's frequency cycles through 1.9, 3.8 and 5.7 as t % 3 changes, so the series
    // repeats with no short period; n = 0 gives an empty vector.
    for (std::size_t t = 0; t < n; ++t)
        x[t] = scale * (std::sin(0.7 * static_cast<double>(t) + phase) +
                        0.4 * std::cos(1.9 * static_cast<double>(t) * (t % 3 + 1)));
    return x;
}

// The predicted moments after a full pass of the library's filter.
KalmanFilterOutput filter(const std::vector<double>& y, const SarimaxConfig& config,
                          const StateSpace& system) {
    const KalmanInit init = KalmanInit::from_config_default(system, config);
    // The predicted moments it returns are those for the period just after the last observation,
    // which is the first forecast step.
    auto out = kalman_core(y, system, init, config.concentrate_scale, true);
    // The streamed message is only evaluated when the check fails, so error() is only read when
    // there is an error; EXPECT is used rather than ASSERT because gtest's ASSERT macros only work
    // in functions returning void.
    EXPECT_TRUE(out.has_value()) << out.error().display();
    return std::move(*out);
}

// The flat vector is read in the parameter order that `config` implies, so the same numbers can
// mean different parameters under different configs.
SarimaxParams params_of(const std::vector<double>& flat, const SarimaxConfig& config) {
    auto p = SarimaxParams::from_flat(flat, config);
    EXPECT_TRUE(p.has_value());
    return std::move(*p);
}

}  // namespace

TEST(forecast_test, z_score_follows_the_rational_approximation) {
    EXPECT_NEAR(z_score(0.975), Z_975, 5e-10);
    // At 0.5 the result must be exactly zero, and the end points 0 and 1 must map to the
    // infinities rather than NaN or a finite clamp.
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
        // The relative tolerance 1.2e-9 sits just above the approximation's stated error bound of
        // 1.15e-9.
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
    // The filter's predicted state is already the one for period n, so the loop compares step 0
    // with it before propagating.
    VectorXd a = filtered.predicted_state;
    MatrixXd P = filtered.predicted_cov;
    for (std::size_t h = 0; h < 6; ++h) {
        SCOPED_TRACE(h);
        // The observation picks the first state element with no measurement noise, so the forecast
        // variance is P(0,0) alone.
        const double var = P(0, 0);
        EXPECT_NEAR(result->mean[h], a[0], 1e-12);
        EXPECT_NEAR(result->variance[h], var, 1e-12);
        EXPECT_NEAR(result->ci_lower[h], a[0] - Z_975 * std::sqrt(var), 1e-8);
        EXPECT_NEAR(result->ci_upper[h], a[0] + Z_975 * std::sqrt(var), 1e-8);
        // Propagation comes after the comparisons: step h is checked against moments advanced h
        // times.
        a = T * a;
        P = T * P * T.transpose() + sigma2 * R * R.transpose();
    }
    // Far out the variance approaches the ARMA(1,1) variance σ²(1 + 2φθ + θ²)/(1 − φ²).
    auto far = forecast_pipeline(y, config, params_of({phi, theta, sigma2}, config), 200, 0.05,
                                 nullptr, nullptr);
    ASSERT_OK(far);
    // With φ = 0.6, θ = 0.3 and σ² = 2 the limit is 2·1.45/0.64 = 4.53125; the remaining gap
    // shrinks like φ^{2h}, so 200 steps reach the 1e-9 tolerance.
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
    // Accumulating with factor 0.8 gives the series a persistent level that the difference in the
    // model has to remove.
    for (std::size_t t = 1; t < n; ++t) y[t] += y[t - 1] * 0.8;
    const ExogColumns future = {{0.5, -1.0, 2.0, 0.25, 1.0, 99.0}};  // a row past `steps`
    const std::vector<double> flat = {c0, c1, beta, theta, sigma2};
    // The system is built from the same flat vector as the pipeline so that the filtered state
    // below matches what forecast_pipeline starts from.
    const StateSpace system = build(config, flat, n, &exog);
    const KalmanFilterOutput filtered = filter(y, config, system);
    auto result =
        forecast_pipeline(y, config, params_of(flat, config), steps, 0.1, &exog, &future);
    ASSERT_OK(result);

    // State (level, ARMA output, MA memory): the level adds the ARMA output,
    // which receives the trend τ(t) = c0 + c1·t on its way out of period t.
    const MatrixXd T = rows({{1, 1, 0}, {0, 0, 1}, {0, 0, 0}});
    // The observation reads level plus ARMA output; the regression term is added separately in the
    // mean below.
    const VectorXd Z = (VectorXd(3) << 1, 1, 0).finished();
    const VectorXd R = (VectorXd(3) << 0, 1, theta).finished();
    // The pipeline is called with alpha 0.1, so the two-sided interval uses the 0.95 quantile.
    const double z = z_score(0.95);
    VectorXd a = filtered.predicted_state;
    MatrixXd P = filtered.predicted_cov;
    for (std::size_t h = 0; h < steps; ++h) {
        SCOPED_TRACE(h);
        // The future regressor enters the mean only: row h of the future column is used at step h.
        const double mean = Z.dot(a) + beta * future[0][h];
        const double var = Z.dot(P * Z);
        EXPECT_NEAR(result->mean[h], mean, 1e-9);
        EXPECT_NEAR(result->variance[h], var, 1e-9);
        // Only the width is checked here, because the centre of the interval is already pinned by
        // the mean check.
        EXPECT_NEAR(result->ci_upper[h] - result->ci_lower[h], 2 * z * std::sqrt(var), 1e-8);
        a = T * a;
        // The trend for the period being left is n + h; at step 0 that is τ(30) = 0.3 + 0.02·30 =
        // 0.9.
        a[1] += c0 + c1 * static_cast<double>(n + h);
        P = T * P * T.transpose() + sigma2 * R * R.transpose();
    }
}

TEST(forecast_test, simple_differencing_differences_in_sample_and_future_regressors) {
    // (1 − L) y_t = β (1 − L) x_t + u_t with u an AR(1): u_t = φ u_{t−1} + ε_t.
    // Given the data, u_{m−1} is observed exactly, so the h-step forecast of the
    // differenced series is β Δx_{n+h} + φ^{h+1} u_{m−1}; Δx_n = x_f[0] − x[n−1]
    // joins the sample to the future rows. The error of y at step h is
    // Σ_{j≤h} Σ_{i≤j} φ^{j−i} ε_i = Σ_i ε_i (1 − φ^{h−i+1})/(1 − φ), of variance
    // σ² Σ_{m=1}^{h+1} ((1 − φ^m)/(1 − φ))².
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

    // The last in-sample value of u is read straight from the data: the differenced series minus
    // the regression on the differenced regressor.
    const double u_last = (y[n - 1] - y[n - 2]) - beta * (x[n - 1] - x[n - 2]);
    // Starting from the last observed x makes the first future difference x_f[0] − x[n−1], which
    // joins the sample to the future rows.
    double previous_x = x[n - 1];
    double level = y[n - 1];
    // Starting at φ makes step h use φ^{h+1}, because u_{m−1} is one period behind the first
    // forecast.
    double var_sum = 0.0, power = phi;
    for (std::size_t h = 0; h < steps; ++h) {
        SCOPED_TRACE(h);
        const double dx = future[0][h] - previous_x;
        previous_x = future[0][h];
        // Summing the differenced forecasts onto the last level undoes the single difference.
        level += beta * dx + power * u_last;
        // At h = 0 the weight is 1, giving variance 0.8; at h = 1 it is 1.5, adding 0.8·2.25 = 1.8
        // for a total of 2.6.
        const double weight = (1.0 - std::pow(phi, static_cast<double>(h + 1))) / (1.0 - phi);
        var_sum += sigma2 * weight * weight;
        power *= phi;
        EXPECT_NEAR(result->mean[h], level, 1e-10);
        EXPECT_NEAR(result->variance[h], var_sum, 1e-10);
        EXPECT_NEAR(result->ci_lower[h], level - Z_975 * std::sqrt(var_sum), 1e-8);
    }
}

TEST(forecast_test, simple_differencing_integrates_seasonal_and_regular_differences) {
    // (1 − L)(1 − L⁴) y is white noise around the constant c: its forecast is
    // c at every step. The error of y at step h is Σ_j ψ_j ε_{h−j} with ψ the
    // coefficients of 1/((1 − L)(1 − L⁴)), ψ_j = ⌊j/4⌋ + 1.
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
    double var_y = 0.0;
    for (std::size_t h = 0; h < steps; ++h) {
        SCOPED_TRACE(h);
        const double w = w_last + c * static_cast<double>(h + 1);
        // For h < 4 the value four periods back is observed data; from h = 4 on it is an earlier
        // forecast in `path`.
        path.push_back(w + path[n + h - 4]);
        // Integer division gives ψ = 1 for h = 0..3 and 2 for h = 4, 5, so the step-5 variance is
        // 0.5·(4·1 + 2·4) = 6.
        const double psi = static_cast<double>(h / 4 + 1);
        var_y += sigma2 * psi * psi;
        EXPECT_NEAR(result->mean[h], path[n + h], 1e-10);
        EXPECT_NEAR(result->variance[h], var_y, 1e-10);
    }
}

TEST(forecast_test, simple_differencing_matches_differencing_states) {
    // Differencing inside the state vector, started diffuse, conditions on the
    // same information as filtering the differenced series: both give the same
    // forecasts of y, variances included, up to the 10⁶ diffuse variance.
    SarimaxConfig drift = make_config(1, 1, 1);
    drift.trend_kind = Trend::c;
    const struct {
        const char* name;
        SarimaxConfig config;
        std::vector<double> flat;
    } cases[] = {
        {"ARIMA(1,1,1)", make_config(1, 1, 1), {0.6, 0.3, 1.5}},
        {"ARIMA(2,2,0)", make_config(2, 2, 0), {0.5, -0.3, 0.7}},
        {"ARIMA(1,1,1) with a constant", drift, {0.2, 0.5, -0.4, 0.9}},
        {"(0,1,1)(0,1,1,4)", make_config(0, 1, 1, 0, 1, 1, 4), {-0.4, -0.5, 2.0}},
        {"(1,0,0)(1,1,0,4)", make_config(1, 0, 0, 1, 1, 0, 4), {0.5, 0.3, 1.0}},
    };
    std::vector<double> y = wiggle(60, 2.0, 0.3);
    // The added 0.005·t² is a smooth trend, so the differenced series still has the irregular part
    // to filter.
    for (std::size_t t = 0; t < y.size(); ++t) y[t] += 0.05 * static_cast<double>(t * t) / 10.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SarimaxConfig simple = c.config;
        simple.simple_differencing = true;
        const std::size_t steps = 14;
        auto states = forecast_pipeline(y, c.config, params_of(c.flat, c.config), steps, 0.1,
                                        nullptr, nullptr);
        // params_of is called again with the modified config, since the flat vector is read under
        // that config.
        auto differenced = forecast_pipeline(y, simple, params_of(c.flat, simple), steps, 0.1,
                                             nullptr, nullptr);
        ASSERT_OK(states);
        ASSERT_OK(differenced);
        for (std::size_t h = 0; h < steps; ++h) {
            SCOPED_TRACE(h);
            // A relative tolerance is used because the two methods agree only up to the diffuse
            // start described above.
            EXPECT_NEAR(differenced->mean[h], states->mean[h], 1e-6 * std::abs(states->mean[h]));
            EXPECT_NEAR(differenced->variance[h], states->variance[h], 1e-6 * states->variance[h]);
            EXPECT_NEAR(differenced->ci_upper[h], states->ci_upper[h],
                        1e-6 * std::abs(states->ci_upper[h]));
        }
    }
}

TEST(forecast_test, undo_initials_start_at_the_highest_difference_level) {
    const std::vector<double> y = {1, 4, 9, 16, 25, 36};
    // For the squares 1..36 the first differences end in 11 and the series ends in 36: the
    // returned values go from the highest difference level down to the series itself.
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
    // The flat vector is β, φ, σ²; with zero steps a null future pointer is accepted even though
    // the model has a regressor.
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
        // The coefficient count follows the row's case, so each case fails only at the check it
        // targets.
        const std::vector<double> coeffs(row.n_coeffs, 1.0);
        const ExogColumns* future = row.future ? &*row.future : nullptr;
        EXPECT_SARIMAX_ERROR(forecast_from_state(system, a, P, 3, future, 1.0, 0.05, coeffs,
                                                 Trend::n, false, {}, 5),
                             InvalidInput, "invalid input: " + row.text);
    }
}

TEST(forecast_test, trend_state_outside_the_state_is_a_construction_error) {
    StateSpace system = build(make_config(1, 0, 0), {0.5, 1.0}, 5);
    // With a one-dimensional state, moving arma_start to 1 puts the trend index outside the state.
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
    // Zeroing the state noise keeps propagation from adding variance that would hide the negative
    // start.
    system.state_cov(0, 0) = 0.0;
    // A rounding-sized negative variance must give zero variance and a zero-width interval, not
    // NaN from its square root.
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
            // At t = 0 the stationary variance 1.5/0.51 ≈ 2.94 applies when σ² is not concentrated
            // out.
            f[t] = t == 0 ? s2 / (1 - phi * phi) : s2;
            sum += v[t] * v[t] / f[t];
        }
        // When the scale is concentrated, its estimate is the mean of v²/F, and every prediction
        // variance is multiplied by it.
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
    // One regular and one seasonal difference of period 3 use up four periods, leaving 10
    // residuals.
    ASSERT_EQ(out->residuals.size(), 14u - 1u - 3u);
    // White noise: the residuals are the differenced series itself.
    const std::vector<double> yd = apply_differencing(y, config);
    for (std::size_t t = 0; t < yd.size(); ++t) {
        EXPECT_NEAR(out->residuals[t], yd[t], 1e-12);
        // The white-noise model has no dynamics, so every prediction variance is its σ² of 2.
        EXPECT_NEAR(out->prediction_variances[t], 2.0, 1e-12);
    }
}

namespace {

// An AR(1) at φ = 0.5, σ² = 1 on n observations, with `n_exog` regressors.
struct RollingCase {
    SarimaxConfig config;
    SarimaxParams params;
    std::vector<double> y;
    ExogColumns exog;
};

RollingCase ar1_case(std::size_t n, std::size_t n_exog) {
    RollingCase c{make_config(1, 0, 0), {}, wiggle(n, 1.0, 0.3), {}};
    c.config.n_exog = n_exog;
    // Regressor coefficients come first in the flat vector, all 0.8, followed by φ and σ².
    std::vector<double> flat(n_exog, 0.8);
    flat.push_back(0.5);
    flat.push_back(1.0);
    c.params = params_of(flat, c.config);
    // Each regressor gets its own phase so that the columns are not identical.
    for (std::size_t j = 0; j < n_exog; ++j) c.exog.push_back(wiggle(n, 0.5, 1.0 + j));
    return c;
}

}  // namespace

TEST(forecast_test, rolling_origins_step_from_start_to_the_last_origin) {
    // n = 10, start 3, step 3: origins 3, 6, 9; the row of 9 reaches period 10.
    const RollingCase c = ar1_case(10, 0);
    // Start 3, step 3 and horizon 2; without regressors the last origin may be n − 1.
    auto out = rolling_forecast_pipeline(c.y, c.config, c.params, 3, 3, 2, 0.05, nullptr);
    ASSERT_OK(out);
    EXPECT_EQ(out->origins, (std::vector<std::size_t>{3, 6, 9}));
    ASSERT_EQ(out->mean.size(), 3u);
    for (const auto& row : out->mean) EXPECT_EQ(row.size(), 2u);
    // AR(1) without mean: ŷ_{t+h} = φ^(h+1) y_{t−1} from origin t.
    EXPECT_NEAR(out->mean[2][0], 0.5 * c.y[8], 1e-12);
    EXPECT_NEAR(out->mean[2][1], 0.25 * c.y[8], 1e-12);

    // start = n − 1 gives one origin without regressors.
    auto last = rolling_forecast_pipeline(c.y, c.config, c.params, 9, 1, 3, 0.05, nullptr);
    ASSERT_OK(last);
    EXPECT_EQ(last->origins, (std::vector<std::size_t>{9}));
}

TEST(forecast_test, rolling_origin_rules_are_refused_in_order) {
    const RollingCase plain = ar1_case(10, 0);
    const RollingCase with_x = ar1_case(10, 1);
    const std::vector<double> empty;
    SarimaxConfig differenced = make_config(1, 1, 0);
    differenced.simple_differencing = true;
    const struct {
        const char* name;
        const RollingCase& c;
        std::span<const double> y;
        std::size_t start, step, horizon;
        std::string text;
    } cases[] = {
        {"empty", plain, empty, 1, 1, 1, "endog is empty"},
        {"start zero", plain, plain.y, 0, 0, 0, "start must be in [1, n-1] = [1, 9], got 0"},
        {"start n", plain, plain.y, 10, 1, 1, "start must be in [1, n-1] = [1, 9], got 10"},
        {"step zero", plain, plain.y, 3, 0, 0, "step must be >= 1"},
        {"horizon zero", plain, plain.y, 3, 1, 0, "horizon must be >= 1"},
        {"exog horizon", with_x, with_x.y, 3, 1, 11,
         "horizon 11 exceeds series length 10 for exog model"},
        {"exog cap", with_x, with_x.y, 9, 1, 2,
         "start 9 exceeds max origin 8 (exog models cap origins at n - horizon)"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const ExogColumns* exog = row.c.exog.empty() ? nullptr : &row.c.exog;
        EXPECT_SARIMAX_ERROR(rolling_forecast_pipeline(row.y, row.c.config, row.c.params,
                                                       row.start, row.step, row.horizon, 0.05,
                                                       exog),
                             InvalidInput, "invalid input: " + row.text);
    }
    // Origin 8 with horizon 2 needs regressor rows 8 and 9, which exist, so this is the largest
    // allowed origin.
    auto exog_ok = rolling_forecast_pipeline(with_x.y, with_x.config, with_x.params, 8, 1, 2,
                                             0.05, &with_x.exog);
    ASSERT_OK(exog_ok);
    EXPECT_EQ(exog_ok->origins, (std::vector<std::size_t>{8}));

    const SarimaxParams ar = params_of({0.5, 1.0}, differenced);
    // Parameters that would otherwise be valid are refused as soon as simple differencing is set.
    EXPECT_SARIMAX_ERROR(
        rolling_forecast_pipeline(plain.y, differenced, ar, 1, 1, 1, 0.05, nullptr), InvalidInput,
        "invalid input: rolling_forecast does not support simple_differencing yet");
}

TEST(forecast_test, rolling_memory_guard_bounds_the_snapshots_before_filtering) {
    // k = 100: 30000 origins hold 3·10^8 entries, 26843 hold 268430000 ≤ 2^28.
    const std::string refused =
        "invalid input: rolling forecast would retain 30000 origin snapshots of 100x100 state "
        "covariances (~2.2 GiB > 2 GiB limit); increase `step`, raise `start`, or split the "
        "series into chunks";
    // 3·10^8 entries take 2.4·10^9 bytes, about 2.2 GiB, which is the figure in the message.
    EXPECT_SARIMAX_ERROR(detail::check_snapshot_memory(30000, 100), InvalidInput, refused);
    EXPECT_TRUE(detail::check_snapshot_memory(26843, 100).has_value());
    // Exactly 2^28 entries is accepted and one more is refused, so the limit is inclusive.
    EXPECT_TRUE(detail::check_snapshot_memory(1u << 28, 1).has_value());
    EXPECT_FALSE(detail::check_snapshot_memory((1u << 28) + 1, 1).has_value());
    // N·k·k beyond 64 bits: the size is reported as 2^64 − 1 bytes, 2^34 GiB.
    const std::size_t many = std::size_t{1} << 40;
    const std::size_t wide = std::size_t{1} << 20;
    EXPECT_SARIMAX_ERROR(detail::check_snapshot_memory(many, wide), InvalidInput,
                         "invalid input: rolling forecast would retain 1099511627776 origin "
                         "snapshots of 1048576x1048576 state covariances (~17179869184.0 GiB > "
                         "2 GiB limit); increase `step`, raise `start`, or split the series "
                         "into chunks");

    // Through the pipeline: an AR(100) (k = 100) on 30001 observations with
    // 30000 origins is refused before the filter runs.
    const SarimaxConfig config = make_config(100, 0, 0);
    // All 100 AR coefficients are zero and the last entry is σ² = 1, so the model is valid and
    // only its state size triggers the guard.
    std::vector<double> flat(100, 0.0);
    flat.push_back(1.0);
    const SarimaxParams params = params_of(flat, config);
    // With 30001 observations, start 1 and step 1 give origins 1 through 30000, which is 30000
    // snapshots.
    const std::vector<double> y(30001, 0.0);
    EXPECT_SARIMAX_ERROR(rolling_forecast_pipeline(y, config, params, 1, 1, 1, 0.05, nullptr),
                         InvalidInput, refused);
}
