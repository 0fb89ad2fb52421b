/*
 * Holds one NUL-terminated literal per Python function of the module, each opened by that
 * function's own name. The literals are `inline constexpr`, so every translation unit that
 * includes this header shares one array per name.
 */
#pragma once
// The documentation strings of the module's functions. Each starts with the
// function's signature, a line "--" and an empty line: CPython takes that
// first part as `__text_signature__`, which is what `inspect.signature`
// reports, and shows the rest as `__doc__`.

namespace tembrel::py {

// The signature has no parameters, so `inspect.signature` reports an empty parameter list.
inline constexpr const char VERSION_DOC[] =
    "version()\n--\n\n"
    "Smoke-test function: returns the version string.";

// Adjacent literals are joined at compile time, so the signature is one line that ends at the
// first "\n--\n\n". It must remain a valid Python parameter list whose defaults are literals.
inline constexpr const char SARIMAX_LOGLIKE_DOC[] =
    "sarimax_loglike(y, order, seasonal, params, exog=None, concentrate_scale=False, "
    "enforce_stationarity=True, enforce_invertibility=True, trend=None, "
    "simple_differencing=False)\n--\n\n"
    "Compute the SARIMAX concentrated (or full) log-likelihood.";

// The key list after the marker is plain prose, so a change to the returned dict means editing
// this text by hand.
inline constexpr const char SARIMAX_FIT_DOC[] =
    "sarimax_fit(y, order, seasonal, start_params=None, exog=None, concentrate_scale=False, "
    "enforce_stationarity=True, enforce_invertibility=True, method=None, maxiter=None, "
    "trend=None, simple_differencing=False)\n--\n\n"
    "Fit a SARIMAX model via MLE (L-BFGS-B default, with Nelder-Mead fallback).\n"
    "\n"
    "Returns a dict with: params, loglike, scale, aic, bic, n_obs, n_iter, converged, method.";

// Here `concentrate_scale` and `trend` come before the two `enforce_` flags, an order that differs
// from `sarimax_loglike` and `sarimax_fit`.
inline constexpr const char SARIMAX_FORECAST_DOC[] =
    "sarimax_forecast(y, order, seasonal, params, steps=10, alpha=0.05, exog=None, "
    "future_exog=None, concentrate_scale=False, trend=None, simple_differencing=False, "
    "enforce_stationarity=True, enforce_invertibility=True)\n--\n\n"
    "Compute h-step ahead forecast for a SARIMAX model.\n"
    "\n"
    "Returns a dict with: mean, variance, ci_lower, ci_upper.";

// `start` has no default, so the signature shows it as required. The several prose lines all fall
// after the marker and only ever reach `__doc__`.
inline constexpr const char SARIMAX_ROLLING_FORECAST_DOC[] =
    "sarimax_rolling_forecast(y, order, seasonal, params, start, step=1, horizon=1, "
    "alpha=0.05, exog=None, concentrate_scale=False, trend=None, simple_differencing=False, "
    "enforce_stationarity=True, enforce_invertibility=True)\n--\n\n"
    "Single-pass rolling-origin h-step forecasts with fixed parameters.\n"
    "\n"
    "One Kalman filter pass over the full series; forecasts are propagated\n"
    "from the predicted-state snapshot at each origin `start, start+step, ...`.\n"
    "O(T + N*horizon) total. Returns a dict with: origins, mean, variance,\n"
    "ci_lower, ci_upper (row-per-origin nested lists).";

// The parameter order follows `sarimax_forecast`, with the `enforce_` flags last, but there are no
// `steps` or `alpha`.
inline constexpr const char SARIMAX_RESIDUALS_DOC[] =
    "sarimax_residuals(y, order, seasonal, params, exog=None, concentrate_scale=False, "
    "trend=None, simple_differencing=False, enforce_stationarity=True, "
    "enforce_invertibility=True)\n--\n\n"
    "Compute residuals and standardized residuals for a SARIMAX model.\n"
    "\n"
    "Returns a dict with: residuals, standardized_residuals, prediction_variances.";

// Both `enforce_` flags default to False here, while the single-series `sarimax_loglike` signature
// shows True. The escaped quotes appear as plain quotes in the Python text.
inline constexpr const char SARIMAX_BATCH_LOGLIKE_DOC[] =
    "sarimax_batch_loglike(series_list, order, seasonal, params, exog_list=None, "
    "concentrate_scale=False, enforce_stationarity=False, enforce_invertibility=False, "
    "trend=None, simple_differencing=False)\n--\n\n"
    "Compute log-likelihood for multiple time series in parallel (oneTBB).\n"
    "\n"
    "All series share the same model config and parameters.\n"
    "Returns a list of dicts, each with \"loglike\" key or \"error\" key.";

// `exog_list` comes after `maxiter`, whereas the single-series `sarimax_fit` has `exog` fifth,
// right after `start_params`.
inline constexpr const char SARIMAX_BATCH_FIT_DOC[] =
    "sarimax_batch_fit(series_list, order, seasonal, enforce_stationarity=True, "
    "enforce_invertibility=True, concentrate_scale=False, method=None, maxiter=None, "
    "exog_list=None, trend=None, simple_differencing=False)\n--\n\n"
    "Fit SARIMAX models to multiple time series in parallel (oneTBB).\n"
    "\n"
    "Returns a list of dicts (one per series), each with the same keys as sarimax_fit.\n"
    "Failed series return a dict with \"error\" key instead.";

// One `y` is taken together with two list parameters in place of `order` and `seasonal`. The
// remaining options match `sarimax_batch_fit`, with `exog` standing in for `exog_list`.
inline constexpr const char SARIMAX_GRID_SEARCH_DOC[] =
    "sarimax_grid_search(y, order_list, seasonal_list, enforce_stationarity=True, "
    "enforce_invertibility=True, concentrate_scale=False, method=None, maxiter=None, "
    "exog=None, trend=None, simple_differencing=False)\n--\n\n"
    "Fit a single time series with multiple (order, seasonal_order) combinations\n"
    "in parallel using oneTBB.\n"
    "\n"
    "Returns a list of dicts (one per combination), same structure as sarimax_fit.\n"
    "Failed combinations have an \"error\" key instead of fit results.";

// `params_list` takes the place of the single `params`, and there are two regressor lists:
// `exog_list` and `exog_forecast_list`.
inline constexpr const char SARIMAX_BATCH_FORECAST_DOC[] =
    "sarimax_batch_forecast(series_list, order, seasonal, params_list, steps=10, alpha=0.05, "
    "concentrate_scale=False, exog_list=None, exog_forecast_list=None, trend=None, "
    "simple_differencing=False, enforce_stationarity=True, enforce_invertibility=True)\n--\n\n"
    "Forecast multiple time series in parallel (oneTBB).\n"
    "\n"
    "Each series uses its own parameter vector from params_list.\n"
    "Returns a list of dicts (one per series).";

// The default `"hessian"` is written with escaped quotes, so the reported default is the Python
// string 'hessian'.
inline constexpr const char SARIMAX_INFERENCE_DOC[] =
    "sarimax_inference(y, order, seasonal, params, method=\"hessian\", alpha=0.05, exog=None, "
    "concentrate_scale=False, enforce_stationarity=True, enforce_invertibility=True, "
    "trend=None, simple_differencing=False)\n--\n\n"
    "Compute inference statistics (standard errors, z, p-values, CI) for fitted parameters.\n"
    "\n"
    "Returns a dict with: method, std_err, z_stat, p_value, ci_lower, ci_upper,\n"
    "cov_params, n_params, status, message.";

// The parameters are the same as `sarimax_residuals`, in the same order.
inline constexpr const char SARIMAX_DIAGNOSTICS_DOC[] =
    "sarimax_diagnostics(y, order, seasonal, params, exog=None, concentrate_scale=False, "
    "trend=None, simple_differencing=False, enforce_stationarity=True, "
    "enforce_invertibility=True)\n--\n\n"
    "Compute residual diagnostic tests (Ljung-Box, Jarque-Bera, heteroskedasticity).\n"
    "\n"
    "Returns a dict with: ljung_box_stat, ljung_box_pvalue, ljung_box_df,\n"
    "jarque_bera_stat, jarque_bera_pvalue, het_stat, het_pvalue.";

// Both `d` and `D` appear, distinguished only by case, and both default to None. The prose says
// that without a value each is chosen by a test.
inline constexpr const char SARIMAX_AUTO_FIT_DOC[] =
    "sarimax_auto_fit(y, s=0, exog=None, d=None, D=None, max_p=5, max_q=5, max_P=2, "
    "max_Q=2, max_d=2, max_D=1, ic=\"aicc\", test=\"kpss\", "
    "seasonal_test=\"seas\", alpha=0.05, allow_mean=True, allow_drift=True, "
    "max_models=94)\n--\n\n"
    "Choose and fit a seasonal ARIMA model automatically.\n"
    "\n"
    "D is chosen by a seasonal-strength test (s >= 2), d by a unit-root test on the\n"
    "seasonally differenced series, then (p, q)(P, Q) and the constant by a stepwise\n"
    "search that fits the neighbours of the best model in parallel.\n"
    "Returns the chosen model's fit dict plus \"order\", \"seasonal\", \"trend\",\n"
    "\"ic\", \"ic_value\", \"d_test\", \"D_test\" and \"candidates\".";

// Mirrors the `sarimax_auto_fit` signature, with `series_list` and `exog_list` in place of `y` and
// `exog`. Options added to one should be added to the other.
inline constexpr const char SARIMAX_BATCH_AUTO_FIT_DOC[] =
    "sarimax_batch_auto_fit(series_list, s=0, exog_list=None, d=None, D=None, max_p=5, "
    "max_q=5, max_P=2, max_Q=2, max_d=2, max_D=1, ic=\"aicc\", "
    "test=\"kpss\", seasonal_test=\"seas\", alpha=0.05, allow_mean=True, "
    "allow_drift=True, max_models=94)\n--\n\n"
    "sarimax_auto_fit of every series in parallel (oneTBB).\n"
    "\n"
    "Returns a list of dicts (one per series), each as sarimax_auto_fit returns it,\n"
    "or a dict with an \"error\" key.";

}  // namespace tembrel::py
