#pragma once
// The module's Python functions. Each computing entry point is a fast-call
// function with keyword arguments (`METH_FASTCALL | METH_KEYWORDS`): `module`
// is the module object, `args` holds `nargs` positional values followed by
// one value per name of the `kwnames` tuple (null when there are none). Each
// returns a new reference, or nullptr with a Python error set.

#include "pyutil.hpp"

namespace tembrel::py {

/// `sarimax_fit(y, order, seasonal, start_params=None, exog=None,
/// concentrate_scale=False, enforce_stationarity=True, enforce_invertibility=True,
/// method=None, maxiter=None, trend=None, simple_differencing=False)` → dict:
/// the maximum-likelihood fit (keys of `fit_result_to_pydict`), with the fit's
/// warnings issued as UserWarnings. Raises TypeError for arguments that do not
/// convert or a non-contiguous `y`/`start_params`, ValueError for a refused
/// request and the value-error variants, RuntimeError for an optimisation failure.
PyObject* sarimax_fit(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);

/// `sarimax_loglike(y, order, seasonal, params, exog=None, concentrate_scale=False,
/// enforce_stationarity=True, enforce_invertibility=True, trend=None,
/// simple_differencing=False)` → float: the exact Kalman log-likelihood at
/// `params`, used as passed (no transformation, no stationarity check).
/// Raises TypeError/OverflowError for arguments that do not convert,
/// ValueError for a refused request and for `ParamLength` and the other
/// value-error variants, RuntimeError for `Cholesky`.
PyObject* sarimax_loglike(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);

/// `sarimax_forecast(y, order, seasonal, params, steps=10, alpha=0.05, exog=None,
/// future_exog=None, concentrate_scale=False, trend=None, simple_differencing=False,
/// enforce_stationarity=True, enforce_invertibility=True)` → dict: `steps`
/// forecasts after `y` with variances and 1 − alpha normal intervals (keys of
/// `forecast_to_pydict`). Raises TypeError for arguments that do not convert
/// or a non-contiguous `y`/`params`, ValueError for a refused request (alpha,
/// steps, the series, the orders, `future_exog`) and the value-error variants,
/// RuntimeError for `Cholesky`.
PyObject* sarimax_forecast(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

/// `sarimax_rolling_forecast(y, order, seasonal, params, start, step=1, horizon=1,
/// alpha=0.05, exog=None, concentrate_scale=False, trend=None,
/// simple_differencing=False, enforce_stationarity=True, enforce_invertibility=True)`
/// → dict: `horizon` forecasts from each origin start, start + step, … (keys of
/// `rolling_forecast_to_pydict`), from one filter pass. Raises TypeError for
/// arguments that do not convert or a non-contiguous `y`/`params`, ValueError
/// for a refused request (alpha, horizon, the series, the orders, the origin
/// rules, the snapshot memory limit) and the value-error variants,
/// RuntimeError for `Cholesky`.
PyObject* sarimax_rolling_forecast(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);

/// `sarimax_residuals(y, order, seasonal, params, exog=None, concentrate_scale=False,
/// trend=None, simple_differencing=False, enforce_stationarity=True,
/// enforce_invertibility=True)` → dict: the one-step residuals, their
/// prediction variances and the standardized residuals of every filtered
/// period (keys of `residuals_to_pydict`). Raises as `sarimax_forecast`.
PyObject* sarimax_residuals(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

/// `sarimax_batch_loglike(series_list, order, seasonal, params, exog_list=None,
/// concentrate_scale=False, enforce_stationarity=False, enforce_invertibility=False,
/// trend=None, simple_differencing=False)` → list of dicts: the exact
/// log-likelihood of every series at the one `params` ({"loglike"}), or the
/// item's {"error"}. Raises TypeError for arguments that do not convert or a
/// non-contiguous series/`params`, ValueError for a refused request (a series,
/// the regressor list, the orders, the trend) and for a `params` that does not
/// fit the model.
PyObject* sarimax_batch_loglike(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

/// `sarimax_batch_fit(series_list, order, seasonal, enforce_stationarity=True,
/// enforce_invertibility=True, concentrate_scale=False, method=None, maxiter=None,
/// exog_list=None, trend=None, simple_differencing=False)` → list of dicts: the
/// fit of every series (keys of `fit_result_to_pydict`, warnings issued in
/// list order), or {"error", "converged": False}. Raises as
/// `sarimax_batch_loglike` for refused requests.
PyObject* sarimax_batch_fit(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

/// `sarimax_grid_search(y, order_list, seasonal_list, enforce_stationarity=True,
/// enforce_invertibility=True, concentrate_scale=False, method=None, maxiter=None,
/// exog=None, trend=None, simple_differencing=False)` → list of dicts: the fit
/// of y under every (order, seasonal) pair followed by "order" and
/// "seasonal_order", or {"order", "seasonal_order", "error", "converged": False}.
/// Raises ValueError for lists of different lengths and for any refused pair.
PyObject* sarimax_grid_search(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

/// `sarimax_batch_forecast(series_list, order, seasonal, params_list, steps=10,
/// alpha=0.05, concentrate_scale=False, exog_list=None, exog_forecast_list=None,
/// trend=None, simple_differencing=False, enforce_stationarity=True,
/// enforce_invertibility=True)` → list of dicts: the forecasts of every series
/// at its own parameter vector (keys of `forecast_to_pydict`), or {"error"}.
/// Raises ValueError for lists of different lengths, steps, alpha, refused
/// series, regressors or orders; a wrong parameter vector fails its own item.
PyObject* sarimax_batch_forecast(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

/// `sarimax_inference(y, order, seasonal, params, method="hessian", alpha=0.05,
/// exog=None, concentrate_scale=False, enforce_stationarity=True,
/// enforce_invertibility=True, trend=None, simple_differencing=False)` → dict:
/// standard errors, z statistics, p-values, 1 − alpha intervals and the
/// covariance of `params` from the numerical Hessian ("hessian") or the outer
/// product of the scores ("opg"), with a status (keys of
/// `inference_to_pydict`). A singular information matrix gives NaN standard
/// errors and a status, not an exception. Raises TypeError for arguments that
/// do not convert or a non-contiguous `y`/`params`, ValueError for a refused
/// alpha (checked first), a refused request, a wrong parameter length, an
/// unknown method name and the value-error variants, RuntimeError for
/// `Cholesky`.
PyObject* sarimax_inference(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

/// `sarimax_diagnostics(y, order, seasonal, params, exog=None,
/// concentrate_scale=False, trend=None, simple_differencing=False,
/// enforce_stationarity=True, enforce_invertibility=True)` → dict: the
/// Ljung-Box, Jarque-Bera and heteroskedasticity tests on the standardized
/// residuals (keys of `diagnostics_to_pydict`). Raises as `sarimax_residuals`.
PyObject* sarimax_diagnostics(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);

/// `sarimax_auto_fit(y, s=0, exog=None, d=None, D=None, max_p=5, max_q=5, max_P=2,
/// max_Q=2, max_d=2, max_D=1, ic="aicc", test="kpss",
/// seasonal_test="seas", alpha=0.05, allow_mean=True, allow_drift=True,
/// max_models=94)` → dict: the automatically chosen model's fit (keys of
/// `auto_fit_to_pydict`). Raises TypeError for arguments that do not convert
/// or a non-contiguous `y`, ValueError for refused input (non-finite values,
/// limits above the request maxima, an unknown criterion or test, alpha) and
/// the value-error variants (a constant or too short series), RuntimeError
/// for an optimisation failure.
PyObject* sarimax_auto_fit(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);

/// `sarimax_batch_auto_fit(series_list, s=0, exog_list=None, …)` with the
/// options of `sarimax_auto_fit` → list of dicts: each series' automatic fit
/// or {"error"}. Raises as `sarimax_batch_fit` for refused series and
/// regressors, and as `sarimax_auto_fit` for refused options.
PyObject* sarimax_batch_auto_fit(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

}  // namespace tembrel::py
