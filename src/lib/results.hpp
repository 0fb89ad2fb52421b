#pragma once
// Conversions of native results into Python objects.

#include <vector>

#include "error.hpp"
#include "forecast.hpp"
#include "inference.hpp"
#include "pyutil.hpp"
#include "auto_fit.hpp"
#include "types.hpp"

namespace tembrel::py {

/// A new dict with the keys "params", "loglike", "scale", "aic", "bic",
/// "n_obs", "n_params", "n_iter", "converged", "method", "warnings" (in that
/// order), after which each warning is issued through `warnings.warn`.
/// Returns nullptr with the Python error set when an insertion or a warning
/// fails (a filter may turn warnings into errors); the dict is then dropped.
PyObject* fit_result_to_pydict(const FitResult& result);

/// A new dict with the keys "mean", "variance", "ci_lower", "ci_upper" (in
/// that order), each a list of floats. Returns nullptr with the Python error
/// set when an object cannot be created.
PyObject* forecast_to_pydict(const ForecastResult& result);

/// A new dict with the keys "origins" (a list of ints), "mean", "variance",
/// "ci_lower", "ci_upper" (in that order), the last four lists of one list of
/// floats per origin. Returns nullptr with the Python error set when an object
/// cannot be created.
PyObject* rolling_forecast_to_pydict(const RollingForecastOutput& output);

/// A new dict with the keys "residuals", "standardized_residuals",
/// "prediction_variances" (in that order), each a list of floats. Returns
/// nullptr with the Python error set when an object cannot be created.
PyObject* residuals_to_pydict(const ResidualOutput& output);

// The results of the batch functions: a new list with one dict per item, in
// item order. A failed item is a dict whose "error" holds the error's display
// text. Each returns nullptr with the Python error set when an object cannot
// be created or a warning is turned into an exception; the list is then
// dropped.

/// Fits of `sarimax_batch_fit`: `fit_result_to_pydict` (warnings issued item
/// by item), or {"error", "converged": False}.
PyObject* fit_results_to_pylist(const std::vector<Result<FitResult>>& results);

/// Fits of `sarimax_grid_search`, item j fitted with `orders[j]`:
/// `fit_result_to_pydict` followed by "order" (p, d, q) and "seasonal_order"
/// (P, D, Q, s), or {"order", "seasonal_order", "error", "converged": False}.
PyObject* grid_results_to_pylist(const std::vector<Result<FitResult>>& results,
                                 const std::vector<SarimaxConfig>& orders);

/// Log-likelihoods of `sarimax_batch_loglike`: {"loglike"} or {"error"}.
PyObject* loglike_results_to_pylist(const std::vector<Result<double>>& results);

/// Forecasts of `sarimax_batch_forecast`: `forecast_to_pydict` or {"error"}.
PyObject* forecast_results_to_pylist(const std::vector<Result<ForecastResult>>& results);
/// A new dict with the keys "method" (str), "std_err", "z_stat", "p_value",
/// "ci_lower", "ci_upper", "cov_params" (lists of floats, the covariance
/// flattened row by row), "n_params" (int), "status" (str) and "message"
/// (str or None), in that order. Returns nullptr with the Python error set
/// when an object cannot be created.
PyObject* inference_to_pydict(const InferenceResult& result);

/// A new dict with the keys "ljung_box_stat", "ljung_box_pvalue",
/// "ljung_box_df" (an int), "jarque_bera_stat", "jarque_bera_pvalue",
/// "het_stat", "het_pvalue" (in that order; floats unless noted). Returns
/// nullptr with the Python error set when an object cannot be created.
PyObject* diagnostics_to_pydict(const DiagnosticsResult& result);

/// The automatic fit as a dict: the keys of `fit_result_to_pydict` (its
/// warnings issued), then "order" (p, d, q), "seasonal" (P, D, Q, s),
/// "trend" ("c" or "n"), "simple_differencing" (True: the model is for the
/// differenced series), "ic" (the criterion's name), "ic_value", "d_test"
/// and "D_test" ({"test", "order", "steps": [{"differences", "statistic",
/// "difference_more", "p_value" (None for D)}]}, or None where the order was
/// fixed or there is no season) and "candidates" (one dict per model tried:
/// "order", "seasonal", "trend", "ic_value", "loglike", "converged", "ruled_out",
/// the last three None where they do not apply).
PyObject* auto_fit_to_pydict(const AutoFitResult& result);

/// One `auto_fit_to_pydict` dict per series, or {"error": display}.
PyObject* auto_fit_results_to_pylist(const std::vector<Result<AutoFitResult>>& results);

}  // namespace tembrel::py
