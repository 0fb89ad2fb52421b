#pragma once
// Forecasts and one-step residuals of a SARIMAX model at fixed parameters.
//
// Both run one full filter pass over the observed series. A forecast then
// propagates the predicted moments of the period after the data through the
// transition without further measurement updates:
//     ŷ_{n+h} = Zᵀ a_{n+h} + βᵀ x_{n+h},   Var = scale · Zᵀ P_{n+h} Z,
//     a_{n+h+1} = T a_{n+h} + c_{n+h},     P_{n+h+1} = T P_{n+h} Tᵀ + R Q Rᵀ.

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "linalg.hpp"
#include "params.hpp"
#include "state_space.hpp"
#include "types.hpp"

namespace tembrel {

/// h-step forecasts: four vectors of length `steps`.
struct ForecastResult {
    std::vector<double> mean;      ///< point forecasts of periods n … n+steps−1
    std::vector<double> variance;  ///< forecast error variances, never negative
    std::vector<double> ci_lower;  ///< mean − z·sqrt(variance)
    std::vector<double> ci_upper;  ///< mean + z·sqrt(variance)
};

/// The one-step prediction errors of a filter pass: three vectors of the
/// length N of the filtered series (n, or n − d − s·D under simple differencing).
struct ResidualOutput {
    std::vector<double> residuals;               ///< innovations v_t
    std::vector<double> standardized_residuals;  ///< v_t / sqrt(pv_t), 0 when pv_t ≤ 0 or NaN
    std::vector<double> prediction_variances;    ///< pv_t = scale · F_t
    /// The leading residuals of the burn-in, which the likelihood leaves out.
    std::size_t burn = 0;
};

/// The standard normal quantile of p by Acklam's rational approximation
/// (relative error below 1.15e-9, no refinement step): −∞ for p ≤ 0, +∞ for
/// p ≥ 1, exactly 0 within 1e-15 of 0.5.
[[nodiscard]] double z_score(double p) noexcept;

/// Propagates the predicted moments `a` (k) and `p` (k × k) of period n_obs
/// over `steps` periods; the first forecast is read from them directly.
/// `future` holds one column per regressor, each at least `steps` long (rows
/// beyond are unused). The variances are `scale`·F under `concentrate_scale`,
/// F otherwise (σ² is then inside Q). The trend τ(t) of period t = n_obs + h
/// enters the first ARMA state after step h, as in the filter.
/// Errors: `InvalidInput` for missing, miscounted, short or non-finite future
/// columns; `StateSpaceConstruction` when the trend state lies outside the state.
[[nodiscard]] Result<ForecastResult> forecast_from_state(
    const StateSpace& system, const VectorXd& a, const MatrixXd& p, std::size_t steps,
    const ExogColumns* future, double scale, double alpha, std::span<const double> exog_coeffs,
    Trend trend_kind, bool concentrate_scale, std::span<const double> trend_coeffs,
    std::size_t n_obs);

/// Forecasts `steps` periods after `y` (n values) with confidence level
/// 1 − alpha. Under simple differencing the model describes the differenced
/// series: the regressors are differenced with the series (the future rows as
/// the differences of [in-sample; future] at the forecast periods), the
/// differenced series is forecast, and the forecasts are integrated back onto
/// the scale of `y`; the variances of the integrated forecasts include the
/// covariances between the errors of different horizons.
/// Errors: those of `prepare_endog`, `StateSpace::new_`, `kalman_core` and
/// `forecast_from_state`.
[[nodiscard]] Result<ForecastResult> forecast_pipeline(std::span<const double> y,
                                                       const SarimaxConfig& config,
                                                       const SarimaxParams& params,
                                                       std::size_t steps, double alpha,
                                                       const ExogColumns* exog,
                                                       const ExogColumns* future_exog);

/// The innovations of one full pass over `y` (differenced first under simple
/// differencing, with the regressors), their variances scaled by the
/// concentrated σ̂² (by 1 otherwise) and the standardized residuals.
/// Errors: those of `prepare_endog`, `StateSpace::new_` and `kalman_core`.
[[nodiscard]] Result<ResidualOutput> residuals_pipeline(std::span<const double> y,
                                                        const SarimaxConfig& config,
                                                        const SarimaxParams& params,
                                                        const ExogColumns* exog);

/// Forecasts from a series of origins: row i holds the `horizon` forecasts of
/// periods origins[i] … origins[i] + horizon − 1 made from y_0 … y_{origins[i]−1}.
struct RollingForecastOutput {
    std::vector<std::size_t> origins;           ///< ascending forecast origins
    std::vector<std::vector<double>> mean;      ///< N rows of `horizon` point forecasts
    std::vector<std::vector<double>> variance;  ///< N rows of forecast variances
    std::vector<std::vector<double>> ci_lower;  ///< N rows of lower bounds
    std::vector<std::vector<double>> ci_upper;  ///< N rows of upper bounds
};

/// Rolling-origin forecasts of `y` (n values) from origins start, start + step,
/// … up to n − 1, or n − horizon with regressors (their in-sample rows then
/// serve as the future values). One filter pass saves the predicted moments
/// at every origin; each is propagated `horizon` steps. With the scale
/// concentrated out, the variances of an origin use σ̂² of the observations
/// before it (the full pass's σ̂² for an origin within the burn-in).
/// Errors: `InvalidInput` for a simply differenced model ("rolling_forecast
/// does not support simple_differencing yet"), an empty series, an origin
/// rule or the snapshot memory limit; those of `StateSpace::new_`, the filter
/// and `forecast_from_state`.
[[nodiscard]] Result<RollingForecastOutput> rolling_forecast_pipeline(
    std::span<const double> y, const SarimaxConfig& config, const SarimaxParams& params,
    std::size_t start, std::size_t step, std::size_t horizon, double alpha,
    const ExogColumns* exog);

namespace detail {

/// The initial values of the regular integration: the last values of the
/// seasonally differenced `y` and of its first d − 1 differences, highest
/// difference level first.
std::vector<double> compute_undo_d_initials(std::span<const double> y,
                                            const SarimaxConfig& config);

/// The limit on the snapshots of a rolling forecast: `n_origins` covariances
/// of k_states × k_states doubles may hold at most 2^28 entries (2 GiB).
/// Errors: `InvalidInput` naming the count, the dimension and the size in GiB.
[[nodiscard]] Result<void> check_snapshot_memory(std::size_t n_origins, std::size_t k_states);

}  // namespace detail

}  // namespace tembrel
