#pragma once
// The fit driver: maximum-likelihood estimation of one model on one series,
// with its start selection (given values, data-driven values, a CSS pre-fit
// and, for large state vectors, a fit of the simply differenced model), the
// method table, and the result with its information criteria and warnings.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "optimizer/coordinates.hpp"
#include "types.hpp"

namespace tembrel {

/// Method used when none is named.
inline constexpr const char* DEFAULT_METHOD = "lbfgsb";
/// Iteration budget used when none is given.
inline constexpr std::uint64_t DEFAULT_MAXITER = 500;
/// Evaluation budget of the CSS pre-fit.
inline constexpr std::size_t CSS_PREFIT_BUDGET = 300;
/// State size from which the simply differenced model supplies a warm start.
inline constexpr std::size_t WARM_START_MIN_STATES = 40;

/// The twelve method names, in the order the unknown-method message lists them.
inline constexpr const char* METHOD_NAMES[] = {
    "lbfgsb", "lbfgsb-multi", "lbfgsb-adaptive", "lbfgsb-hybrid",
    "lbfgsb-strict", "lbfgsb_single", "lbfgs", "bfgs",
    "trust-region", "profile-trust-region", "nelder-mead", "nm",
};

/// Fits `config` to y by maximum likelihood. `start_params` is a flat
/// constrained vector; `method` one of `METHOD_NAMES` (default "lbfgsb");
/// `maxiter` the iteration budget (default 500); `exog` one column per
/// regressor of y's length. y and exog are the undifferenced inputs.
/// Errors: `Optimization` "unknown method: '{}'. Valid methods: {}",
/// `InvalidInput` "start_params length mismatch: expected {}, got {}", `Data`
/// for a series too short for the model, and those of the preparation, the
/// start values, the transforms, the filter and the strategies.
[[nodiscard]] Result<FitResult> fit(std::span<const double> y, const SarimaxConfig& config,
                                    const std::vector<double>* start_params,
                                    std::optional<std::string_view> method,
                                    std::optional<std::uint64_t> maxiter, const ExogColumns* exog);

/// The result at the constrained parameters θ of a strategy's point: the
/// near-cancellation warning, the log-likelihood of one filter run on the
/// prepared series y' (and columns exog'), AIC and BIC.
[[nodiscard]] Result<FitResult> build_fit_result(std::span<const double> y_prepared,
                                                 const SarimaxConfig& config,
                                                 std::vector<double> theta, std::uint64_t n_iter,
                                                 bool converged, const std::string& label,
                                                 const ExogColumns* exog_prepared);

/// The coordinates a method searches in around the constrained start: the
/// fit coordinates (`SearchCoordinates::for_fit`) for every method but the
/// two trust-region methods, which scale their own steps.
SearchCoordinates search_coordinates_for(std::string_view method, const SarimaxConfig& config,
                                         std::span<const double> y_prepared,
                                         const ExogColumns* exog_prepared,
                                         std::span<const double> start);

/// The result at given constrained parameters without optimisation:
/// `n_iter` 0, converged exactly when there are no parameters.
[[nodiscard]] Result<FitResult> build_zero_iter_result(std::span<const double> y_prepared,
                                                       const SarimaxConfig& config,
                                                       std::span<const double> params,
                                                       const std::string& label,
                                                       const ExogColumns* exog_prepared);

/// The exact log-likelihood of the constrained flat vector on the prepared
/// series y' (already differenced under simple differencing, so it is not
/// differenced again), or −∞ when anything fails or the value is not finite.
double eval_kf_loglike_constrained(std::span<const double> y_prepared, const SarimaxConfig& config,
                                   std::span<const double> params,
                                   const ExogColumns* exog_prepared);

/// L-BFGS-B on the CSS objective of the undifferenced y from the
/// unconstrained x0, in the box [−10, 10] for every coordinate, with at most
/// `budget` counted evaluations; the final point, or nothing after an error
/// of the library.
std::optional<std::vector<double>> run_lbfgsb_css(std::span<const double> y,
                                                  const SarimaxConfig& config,
                                                  std::span<const double> x0, std::size_t budget,
                                                  const ExogColumns* exog);

/// The CSS pre-fit from the constrained start: L-BFGS-B in its box, then
/// Nelder-Mead if that fails. A constrained vector, or nothing (never an error).
std::optional<std::vector<double>> run_css_optimization(std::span<const double> y,
                                                        const SarimaxConfig& config,
                                                        std::span<const double> start,
                                                        std::size_t budget,
                                                        const ExogColumns* exog);

/// The estimate of the same model with `simple_differencing` set (a smaller
/// state vector), as a constrained vector of the full layout, or nothing.
std::optional<std::vector<double>> run_sd_warm_start(std::span<const double> y,
                                                     const SarimaxConfig& config,
                                                     const ExogColumns* exog);

}  // namespace tembrel
