#pragma once
// From a model, a series and parameters to the Kalman log-likelihood.

#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "initialization.hpp"
#include "kalman.hpp"
#include "params.hpp"
#include "types.hpp"

namespace tembrel {

/// The values of `y` that are observed: not NaN (a NaN is a missing value).
[[nodiscard]] std::size_t count_observed(std::span<const double> y) noexcept;

/// The observed values of a series: how many, their mean and the sum of
/// their squared deviations from it (mean and sum 0 when none is observed).
struct ObservedMoments {
    std::size_t count = 0;
    double mean = 0.0;
    double sum_squares = 0.0;
};
[[nodiscard]] ObservedMoments observed_moments(std::span<const double> x) noexcept;

/// Applies (1 − L^s)^D then (1 − L)^d to `x`. Each seasonal difference is
/// skipped when s = 0 or s ≥ the current length, each regular one when the
/// current length is 1 or less, so a short series is differenced only as far
/// as it allows, without error.
std::vector<double> apply_differencing(std::span<const double> x, const SarimaxConfig& config);

/// The series the filter sees and, under simple differencing only, the
/// differenced regressor columns (present exactly when `exog` is given).
struct PreparedEndog {
    std::vector<double> y;
    std::optional<ExogColumns> exog;
};

/// Without simple differencing: a copy of y and no columns. With it: y and each
/// column differenced by `apply_differencing`.
/// Errors: `InvalidInput` when a differenced column's length differs from the
/// differenced series'.
[[nodiscard]] Result<PreparedEndog> prepare_endog(std::span<const double> y,
                                                  const SarimaxConfig& config,
                                                  const ExogColumns* exog);

/// What the filter of the likelihood runs on: the series and regressor
/// columns (differenced under simple differencing), the state space built
/// for them and the default initial state.
struct LikelihoodSetup {
    PreparedEndog endog;
    const ExogColumns* given_exog = nullptr;
    StateSpace system;
    KalmanInit init;
    const std::vector<double>& series() const noexcept { return endog.y; }
    /// The differenced columns under simple differencing, the given ones otherwise.
    const ExogColumns* columns(const SarimaxConfig& config) const noexcept {
        if (!config.simple_differencing) return given_exog;
        return endog.exog ? &*endog.exog : nullptr;
    }
};

/// `prepare_endog`, `StateSpace::new_` and `KalmanInit::from_config_default`.
/// Errors: those of `prepare_endog` and `StateSpace::new_`.
[[nodiscard]] Result<LikelihoodSetup> likelihood_setup(std::span<const double> y,
                                                       const SarimaxConfig& config,
                                                       const SarimaxParams& params,
                                                       const ExogColumns* exog);

/// The standard likelihood pipeline: state space (for the differenced series
/// under simple differencing), the default initial state, and one
/// likelihood-only filter pass.
/// Errors: those of `StateSpace::new_`, `prepare_endog` and `kalman_core`.
[[nodiscard]] Result<KalmanOutput> kalman_eval(std::span<const double> y,
                                               const SarimaxConfig& config,
                                               const SarimaxParams& params,
                                               const ExogColumns* exog);

}  // namespace tembrel
