#pragma once
// Data-driven starting values for the optimiser, in constrained coordinates.

#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace tembrel {

/// x differenced d times (a difference involving a NaN is NaN); each pass maps L values to the L − 1 differences,
/// and fewer than 2 values to none.
std::vector<double> difference(std::span<const double> x, std::size_t d);

/// D seasonal differences x_t − x_{t−s}; unchanged when s = 0, empty as soon
/// as a pass starts with s ≥ the current length.
std::vector<double> seasonal_difference(std::span<const double> x, std::size_t D, std::size_t s);

/// Minimum-norm least-squares coefficients of `target` on the columns (first
/// min(lengths) rows), by singular value decomposition with singular values
/// ≤ 10⁻¹² treated as zero, over the rows where the target and every column
/// are observed (a row with a NaN is left out). k zeros without columns or
/// target; none when fewer rows than columns remain or the solve fails.
std::optional<std::vector<double>> ols_pinv(const std::vector<std::vector<double>>& columns,
                                            std::span<const double> target);

/// Residuals of an autoregression: e_t = x_t − Σ φ_i x_{t−i} for t = p … len − 1.
std::vector<double> ar_residuals(std::span<const double> x, std::span<const double> phi,
                                 std::size_t p);

/// Residuals of a seasonal autoregression at lags s, 2s, …, P·s.
std::vector<double> seasonal_ar_residuals(std::span<const double> x, std::span<const double> phi,
                                          std::size_t P, std::size_t s);

/// Result of the two-stage regression.
struct TwoStageEstimate {
    std::vector<double> ar, ma;
    double sigma2 = 0.0;
};

/// Hannan-Rissanen two-stage regression: a long autoregression gives
/// innovation proxies, then y is regressed on its AR lags and the proxies' MA
/// lags; σ² is the residual variance. A NaN in y is a missing value: with
/// gaps each regression's normal equations are formed from the observed
/// pairs of each lag, a proxy whose terms are not all observed is unknown,
/// and σ² comes from the rows whose terms are all observed. None when the
/// series is too short, a regression fails or no row is complete.
std::optional<TwoStageEstimate> css_two_stage(std::span<const double> y,
                                              std::span<const std::size_t> ar_lags,
                                              std::span<const std::size_t> ma_lags);

/// Converts regression coefficients of the mean path (β₀ and/or β₁ of
/// m_t = β₀ + β₁·t, in the layout of the trend block) into the state
/// intercept the model carries, given its AR and seasonal AR coefficients:
/// c = φ(1)Φ(1)·β₀ + β₁·Σ k·a_k, b = φ(1)Φ(1)·β₁.
void trend_as_state_intercept(std::span<double> trend, const SarimaxConfig& config,
                              std::span<const double> ar, std::span<const double> seasonal_ar);

/// Start vector in the flat layout: trend and regression by least squares on
/// the rows of the differenced data that are observed (the trend then turned
/// into the state intercept that gives the same mean path under the start's
/// AR polynomial), ARMA blocks by
/// `css_two_stage` with their inverted roots pulled to a modulus of at most
/// 0.98 (a block whose roots cannot be computed is zeroed), then σ² unless
/// concentrated. A NaN in y is a missing value and a difference involving
/// one is missing; all zeros with fewer than 3 observed differenced values.
/// Errors: `Data` when the regressor count differs from `n_exog`.
[[nodiscard]] Result<std::vector<double>> compute_start_params(std::span<const double> y,
                                                               const SarimaxConfig& config,
                                                               const ExogColumns* exog);

/// Checks that more than max(n_params, k_states + 1) values of the series are
/// observed (not NaN), then returns
/// a copy of the given start values or `compute_start_params`.
/// Errors: `Data` for a too-short series, `ParamLength` for start values of
/// the wrong length, and those of `compute_start_params`.
[[nodiscard]] Result<std::vector<double>> validate_and_get_start_params(
    std::span<const double> y, const SarimaxConfig& config,
    const std::vector<double>* start_params, const ExogColumns* exog);

}  // namespace tembrel
