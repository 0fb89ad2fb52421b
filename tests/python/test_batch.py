"""Batch functions: many series or many model orders per call.

Every item of a batch must equal the single-series call on the same input
(the fit dictionaries key for key and bit for bit), whatever the number of
worker threads; a failing item carries only its own error; malformed input
refuses the whole call with the documented message. The tests of process-wide
state (the worker pool, the fork guard, thread counts) run in fresh
interpreters so that nothing leaks between them and the rest of the suite.
"""

import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import tembrel

AIRLINE = Path(__file__).resolve().parents[2] / "examples" / "data" / "airline.csv"
FIT_KEYS = ["params", "loglike", "scale", "aic", "bic", "n_obs", "n_params", "n_iter",
            "converged", "method", "warnings"]
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."


def log_airline():
    rows = [ln.split(",") for ln in AIRLINE.read_text().splitlines() if ln[:1].isdigit()]
    return np.log(np.array([float(r[1]) for r in rows]))


def monthly(n, seed):
    """A trending seasonal series with ARMA noise, different for every seed."""
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n + 1)
    noise = e[1:] + 0.4 * e[:-1]
    t = np.arange(n)
    return 5.0 + 0.02 * t + 0.3 * np.sin(2 * np.pi * t / 12) + 0.1 * np.cumsum(noise) + 0.1 * noise


def single_fit(y, order, seasonal, **kw):
    """sarimax_fit, with a raised error turned into the batch's error entry."""
    try:
        return tembrel.sarimax_fit(y, order, seasonal, **kw)
    except (ValueError, RuntimeError) as exc:
        return {"error": str(exc), "converged": False}


def quiet(function, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return function(*args, **kwargs)


# ---------------------------------------------------------------------------
# Items equal the single-series calls.

SERIES = [monthly(n, seed) for seed, n in enumerate([120, 48, 200, 96, 72, 150])]
SERIES.insert(3, monthly(3, 99))  # too short for every model below: fails alone
EXOG = [np.random.default_rng(50 + i).standard_normal((len(y), 2)) for i, y in enumerate(SERIES)]


@pytest.mark.parametrize(
    "order, seasonal, kwargs",
    [
        ((0, 1, 1), (0, 1, 1, 12), {}),
        ((1, 1, 1), (0, 0, 0, 0), dict(trend="t")),
        ((1, 0, 1), (1, 0, 0, 12), dict(method="lbfgsb-multi", maxiter=60)),
        ((1, 1, 0), (0, 1, 0, 12), dict(method="nelder-mead", concentrate_scale=True)),
        ((2, 1, 0), (0, 0, 0, 0), dict(simple_differencing=True, enforce_invertibility=False)),
        ((1, 0, 0), (0, 0, 0, 0), dict(exog=True, trend="c")),
    ],
    ids=["airline", "arima-drift", "multi-start", "nelder-mead", "differenced", "regressors"],
)
def test_batch_fit_items_equal_single_fits(order, seasonal, kwargs):
    kwargs = dict(kwargs)
    exog = kwargs.pop("exog", False)
    batch = quiet(tembrel.sarimax_batch_fit, SERIES, order, seasonal,
                  exog_list=EXOG if exog else None, **kwargs)
    want = [quiet(single_fit, y, order, seasonal, exog=EXOG[i] if exog else None, **kwargs)
            for i, y in enumerate(SERIES)]
    assert batch == want
    assert "error" in batch[3] and batch[3]["converged"] is False
    assert all(list(item) == FIT_KEYS for i, item in enumerate(batch) if i != 3)


def test_an_unknown_method_fails_every_item_as_the_single_fit_fails():
    message = ("optimization failed: unknown method: 'LBFGSB'. Valid methods: lbfgsb, "
               "lbfgsb-multi, lbfgsb-adaptive, lbfgsb-hybrid, lbfgsb-strict, lbfgsb_single, "
               "lbfgs, bfgs, trust-region, profile-trust-region, nelder-mead, nm")
    with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
        tembrel.sarimax_fit(SERIES[0], (1, 0, 0), (0, 0, 0, 0), method="LBFGSB")
    assert tembrel.sarimax_batch_fit(SERIES[:2], (1, 0, 0), (0, 0, 0, 0), method="LBFGSB") == [
        {"error": message, "converged": False}] * 2
    assert tembrel.sarimax_grid_search(SERIES[0], [(1, 0, 0)], [(0, 0, 0, 0)],
                                       method="LBFGSB") == [
        {"order": (1, 0, 0), "seasonal_order": (0, 0, 0, 0), "error": message,
         "converged": False}]


def test_warnings_are_issued_in_list_order_as_the_single_fits_issue_them():
    # White noise fitted by ARMA(1,1): some seeds end near phi = -theta.
    ys = [np.random.default_rng(seed).standard_normal(200) for seed in range(5, 10)]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        batch = tembrel.sarimax_batch_fit(ys, (1, 0, 1), (0, 0, 0, 0))
    expected = [text for item in batch for text in item["warnings"]]
    assert len(expected) >= 2
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, t) for t in expected]
    assert batch == [quiet(tembrel.sarimax_fit, y, (1, 0, 1), (0, 0, 0, 0)) for y in ys]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=re.escape(expected[0])):
            tembrel.sarimax_batch_fit(ys, (1, 0, 1), (0, 0, 0, 0))
        first = next(y for y, item in zip(ys, batch) if item["warnings"])
        with pytest.raises(UserWarning, match=re.escape(expected[0])):
            tembrel.sarimax_grid_search(first, [(1, 0, 1)], [(0, 0, 0, 0)])


def test_grid_search_items_equal_single_fits_with_their_orders_appended():
    y = log_airline()
    exog = np.random.default_rng(3).standard_normal((len(y), 1))
    orders = [(0, 1, 1), (1, 1, 0), (0, 1, 1), (2, 1, 1)]
    seasonals = [(0, 1, 1, 12), (1, 1, 0, 12), (0, 2, 1, 12), (0, 0, 0, 0)]
    got = quiet(tembrel.sarimax_grid_search, y, orders, seasonals, exog=exog, trend="n")
    assert len(got) == 4
    for j, (order, seasonal) in enumerate(zip(orders, seasonals)):
        want = quiet(single_fit, y, order, seasonal, exog=exog)
        if "error" in want:
            assert list(got[j]) == ["order", "seasonal_order", "error", "converged"]
        else:
            assert list(got[j]) == FIT_KEYS + ["order", "seasonal_order"]
        assert got[j] == {**want, "order": order, "seasonal_order": seasonal}
        assert type(got[j]["order"]) is tuple and type(got[j]["seasonal_order"]) is tuple
    assert got[2]["error"] == ("state space construction failed: Seasonal differencing D > 1 is "
                               "not yet supported")


def single_loglike(*args, **kwargs):
    """sarimax_loglike as the batch's item dictionary."""
    try:
        return {"loglike": tembrel.sarimax_loglike(*args, **kwargs)}
    except (ValueError, RuntimeError) as exc:
        return {"error": str(exc)}


@pytest.mark.parametrize(
    "order, params, kwargs",
    [
        ((1, 1, 1), [0.3, -0.4, 0.01], {}),
        ((1, 1, 1), [0.3, -0.4, 0.01], dict(enforce_stationarity=True)),
        ((1, 1, 1), [0.02, 0.3, -0.4, 0.01], dict(trend="c", concentrate_scale=False)),
        ((2, 1, 0), [0.3, 0.2], dict(concentrate_scale=True, simple_differencing=True)),
        ((1, 0, 0), [0.5, -0.2, 0.6, 1.0], dict(exog=True)),
    ],
    ids=["defaults", "stationary-start", "constant", "differenced", "regressors"],
)
def test_batch_loglike_items_equal_single_likelihoods(order, params, kwargs):
    kwargs = dict(kwargs)
    exog = kwargs.pop("exog", False)
    params = np.array(params)
    got = tembrel.sarimax_batch_loglike(SERIES, order, (0, 0, 0, 0), params,
                                        exog_list=EXOG if exog else None, **kwargs)
    # The batch function alone leaves the enforcement flags off by default.
    single = {"enforce_stationarity": False, "enforce_invertibility": False, **kwargs}
    want = [single_loglike(y, order, (0, 0, 0, 0), params, exog=EXOG[i] if exog else None,
                           **single)
            for i, y in enumerate(SERIES)]
    assert got == want
    # Only the three-point series can fail, and only alone.
    assert all(type(item["loglike"]) is float for i, item in enumerate(got) if i != 3)


def test_batch_loglike_fails_every_item_the_model_refuses():
    got = tembrel.sarimax_batch_loglike(SERIES[:2], (0, 0, 0), (0, 2, 0, 4), np.array([1.0]))
    assert got == [{"error": "state space construction failed: Seasonal differencing D > 1 is "
                             "not yet supported"}] * 2


def test_batch_forecast_items_equal_single_forecasts():
    order, seasonal = (1, 1, 1), (0, 0, 0, 0)
    params_list = [np.array([0.4, -0.2, 0.5 + 0.1 * i]) for i in range(len(SERIES))]
    params_list[2] = np.array([0.4, 1.0])  # fails alone
    got = tembrel.sarimax_batch_forecast(SERIES, order, seasonal, params_list, steps=7,
                                         alpha=0.2, trend="n")
    for i, (y, params) in enumerate(zip(SERIES, params_list)):
        try:
            want = tembrel.sarimax_forecast(y, order, seasonal, params, steps=7, alpha=0.2)
        except ValueError as exc:
            want = {"error": str(exc)}
        assert got[i] == want
    assert got[2] == {"error": "parameter length mismatch: expected 3, got 2"}

    future = [np.random.default_rng(70 + i).standard_normal((9, 2)) for i in range(len(SERIES))]
    params = [np.array([0.1, 0.5, -0.3, 0.4, 1.0])] * len(SERIES)
    got = tembrel.sarimax_batch_forecast(SERIES, (1, 0, 0), (0, 0, 0, 0), params, steps=5,
                                         exog_list=EXOG, exog_forecast_list=future, trend="c")
    assert got == [
        tembrel.sarimax_forecast(y, (1, 0, 0), (0, 0, 0, 0), params[i], steps=5, exog=EXOG[i],
                                 future_exog=future[i], trend="c")
        for i, y in enumerate(SERIES)]
    # Without future regressors a model with regressors cannot forecast: each item says so.
    got = tembrel.sarimax_batch_forecast(SERIES[:2], (1, 0, 0), (0, 0, 0, 0), params[:2],
                                         exog_list=EXOG[:2], trend="c")
    assert got == [{"error": "invalid input: model has exogenous variables: future_exog is "
                             "required for forecasting"}] * 2


def test_empty_batches_return_empty_lists():
    assert tembrel.sarimax_batch_fit([], (1, 0, 0), (0, 0, 0, 0)) == []
    assert tembrel.sarimax_batch_fit([], (1, 0, 0), (0, 0, 0, 0), exog_list=[]) == []
    assert tembrel.sarimax_grid_search(SERIES[0], [], []) == []
    assert tembrel.sarimax_batch_loglike([], (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0])) == []
    assert tembrel.sarimax_batch_forecast([], (1, 0, 0), (0, 0, 0, 0), []) == []


def test_inputs_are_copied_before_the_lock_is_released():
    # Tuples and lists of arrays may be passed; the arrays' later changes do
    # not reach an earlier result.
    ys = tuple(y.copy() for y in SERIES[:3])
    first = tembrel.sarimax_batch_loglike(ys, (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0]))
    ys[0][:] = 0.0
    assert first[0] != tembrel.sarimax_batch_loglike(ys, (1, 0, 0), (0, 0, 0, 0),
                                                     np.array([0.5, 1.0]))[0]


# ---------------------------------------------------------------------------
# Validation: the whole call is refused before any item is computed.

Y5 = [monthly(30, seed) for seed in range(5)]
P5 = [np.array([0.5, 1.0])] * 5


def nan_at(values, index, value=np.nan):
    values = values.copy()
    values[index] = value
    return values


def replace(items, index, value):
    items = list(items)
    items[index] = value
    return items


X2 = [np.ones((30, 2)) for _ in range(5)]
AR1 = ((1, 0, 0), (0, 0, 0, 0))


def batch_fit(series_list=Y5, order=AR1[0], seasonal=AR1[1], **kw):
    return tembrel.sarimax_batch_fit(series_list, order, seasonal, **kw)


def batch_loglike(series_list=Y5, order=AR1[0], seasonal=AR1[1], params=None, **kw):
    if params is None:
        exog = kw.get("exog_list")
        params = np.r_[np.zeros(0 if not exog else exog[0].shape[1]), 0.5, 1.0]
    return tembrel.sarimax_batch_loglike(series_list, order, seasonal, params, **kw)


def batch_forecast(series_list=Y5, order=AR1[0], seasonal=AR1[1], params_list=P5, **kw):
    return tembrel.sarimax_batch_forecast(series_list, order, seasonal, params_list, **kw)


def grid(y=Y5[0], order_list=(AR1[0],), seasonal_list=(AR1[1],), **kw):
    return tembrel.sarimax_grid_search(y, order_list, seasonal_list, **kw)


SHARED_REFUSALS = [
    (dict(series_list=replace(Y5, 2, nan_at(Y5[2], 7, np.inf))),
     "input time series at index 2 contains Inf values; a missing value is NaN"),
    # Series are read in order: the Inf of series 1 comes before the strided series 3.
    (dict(series_list=replace(replace(Y5, 1, nan_at(Y5[1], 0, -np.inf)), 3,
                              np.r_[Y5[3], Y5[3]][::2])),
     "input time series at index 1 contains Inf values; a missing value is NaN"),
    (dict(series_list=replace(Y5, 4, np.full(30, np.nan))),
     "input time series at index 4 has no observed values: all 30 are NaN"),
    (dict(exog_list=X2[:4]), "exog_list length (4) must match series_list length (5)"),
    (dict(exog_list=replace(X2, 1, nan_at(X2[1], (4, 1)))),
     "exog_list[1] contains NaN or Inf at column 1, row 4"),
    (dict(exog_list=replace(X2, 1, np.ones((30, 3)))),
     "exog at index 1 has 3 columns but expected 2 (from first series)"),
    (dict(exog_list=replace(X2, 4, np.ones((29, 2)))),
     "exog_list[4] has 29 rows but series[4] has 30 observations; they must match"),
    # Matrix by matrix: the shape of matrix 1 is refused before matrix 2 is looked at.
    (dict(exog_list=replace(replace(X2, 1, np.ones((30, 3))), 2, nan_at(X2[2], (0, 0)))),
     "exog at index 1 has 3 columns but expected 2 (from first series)"),
    (dict(exog_list=[np.ones((30, 101))] * 5), "n_exog=101 exceeds maximum 100"),
    (dict(order=(21, 0, 0)), "AR order p=21 exceeds maximum 20"),
    (dict(seasonal=(1, 0, 0, 1)), "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2"),
    (dict(trend="C"), "unknown trend 'C', expected one of: 'n', 'c', 't', 'ct'"),
]
SHARED_IDS = ["inf-series", "series-in-order", "all-missing-series", "exog-count", "exog-nan", "exog-columns",
              "exog-rows", "exog-finite-first", "too-many-regressors", "order", "seasonal",
              "trend"]


@pytest.mark.parametrize("function", [batch_fit, batch_loglike, batch_forecast],
                         ids=["fit", "loglike", "forecast"])
@pytest.mark.parametrize("kwargs, message", SHARED_REFUSALS, ids=SHARED_IDS)
def test_malformed_batches_are_refused(function, kwargs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        function(**kwargs)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: batch_loglike(params=np.array([0.5])), ValueError,
         "parameter length mismatch: expected 2, got 1"),
        (lambda: batch_loglike(params=np.r_[0.5, 0.0, 1.0][::2]), TypeError, NOT_CONTIGUOUS),
        # The series are read before the parameter vector.
        (lambda: batch_loglike(series_list=replace(Y5, 0, nan_at(Y5[0], 3, np.inf)),
                               params=np.array([0.5])), ValueError,
         "input time series at index 0 contains Inf values; a missing value is NaN"),
        (lambda: batch_fit(series_list=replace(Y5, 1, np.r_[Y5[1], Y5[1]][::2])), TypeError,
         NOT_CONTIGUOUS),
        (lambda: batch_forecast(params_list=P5[:4]), ValueError,
         "series_list and params_list must have same length: 5 vs 4"),
        (lambda: batch_forecast(steps=10001, alpha=1.0), ValueError,
         "steps must be <= 10000, got 10001"),
        (lambda: batch_forecast(alpha=1.0), ValueError, "alpha must be in (0, 1), got 1"),
        (lambda: batch_forecast(alpha=0.0, series_list=replace(Y5, 0, nan_at(Y5[0], 3, np.inf))),
         ValueError, "alpha must be in (0, 1), got 0"),
        (lambda: batch_forecast(exog_forecast_list=[np.ones((10, 0))] * 4), ValueError,
         "exog_forecast_list length (4) must match series_list length (5)"),
        (lambda: batch_forecast(exog_list=X2, exog_forecast_list=replace(
            [np.ones((10, 2))] * 5, 3, nan_at(np.ones((10, 2)), (1, 0)))), ValueError,
         "exog_forecast_list[3] contains NaN or Inf at column 0, row 1"),
        (lambda: batch_forecast(exog_list=X2, exog_forecast_list=replace(
            [np.ones((10, 2))] * 5, 1, np.ones((10, 1)))), ValueError,
         "exog_forecast at index 1 has 1 columns but expected 2"),
        (lambda: batch_forecast(exog_forecast_list=[np.ones((10, 1))] * 5), ValueError,
         "exog_forecast at index 0 has 1 columns but expected 0"),
        (lambda: batch_forecast(steps=4, exog_list=X2, exog_forecast_list=replace(
            [np.ones((4, 2))] * 5, 2, np.ones((3, 2)))), ValueError,
         "exog_forecast_list[2] column 0 has 3 rows but 4 forecast steps requested"),
        (lambda: batch_forecast(params_list=replace(P5, 4, np.r_[0.5, 0.0, 1.0][::2])), TypeError,
         NOT_CONTIGUOUS),
        (lambda: grid(order_list=[(1, 0, 0), (0, 0, 1)]), ValueError,
         "order_list length (2) must match seasonal_list length (1)"),
        (lambda: grid(y=nan_at(Y5[0], 5, np.inf)), ValueError,
         "input time series contains Inf values; a missing value is NaN"),
        (lambda: grid(y=np.r_[Y5[0], Y5[0]][::2]), TypeError, NOT_CONTIGUOUS),
        (lambda: grid(exog=np.ones((29, 1))), ValueError,
         "exog has 29 rows but endog has 30 observations; they must match"),
        (lambda: grid(trend="x"), ValueError,
         "unknown trend 'x', expected one of: 'n', 'c', 't', 'ct'"),
        # One refused pair refuses the whole search.
        (lambda: grid(order_list=[(1, 0, 0), (21, 0, 0), (0, 0, 1)],
                      seasonal_list=[(0, 0, 0, 0)] * 3), ValueError,
         "AR order p=21 exceeds maximum 20"),
        (lambda: grid(order_list=[(1, 0, 0), (1, 0, 0)],
                      seasonal_list=[(0, 0, 0, 0), (1, 0, 0, 1)]), ValueError,
         "seasonal order (P,D,Q) > 0 requires seasonal period s >= 2"),
    ],
    ids=["loglike-params-length", "loglike-params-strided", "loglike-series-first",
         "fit-strided-series", "forecast-params-count", "forecast-steps-before-alpha",
         "forecast-alpha", "forecast-alpha-before-series", "forecast-future-count",
         "forecast-future-nan", "forecast-future-columns", "forecast-future-without-exog",
         "forecast-future-rows", "forecast-params-strided", "grid-list-lengths", "grid-nan",
         "grid-strided", "grid-exog-rows", "grid-trend", "grid-order", "grid-seasonal"],
)
def test_function_specific_refusals(call, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        call()


@pytest.mark.parametrize(
    "call",
    [
        lambda: tembrel.sarimax_batch_fit(Y5[0], *AR1),  # an array is not a list of arrays
        lambda: tembrel.sarimax_batch_fit("abc", *AR1),
        lambda: tembrel.sarimax_batch_fit([Y5[0], Y5[1].tolist()], *AR1),
        lambda: tembrel.sarimax_batch_fit(Y5, *AR1, exog_list=[np.ones(30)] * 5),
        lambda: tembrel.sarimax_grid_search(Y5[0], [[1, 0, 0]], [(0, 0, 0, 0)]),
        lambda: tembrel.sarimax_grid_search(Y5[0], [(1, 0, 0)], (0, 0, 0, 0)),
        lambda: tembrel.sarimax_batch_forecast(Y5, *AR1, [p.astype(np.float32) for p in P5]),
        lambda: tembrel.sarimax_batch_loglike(Y5, *AR1, [0.5, 1.0]),
    ],
    ids=["array-for-list", "str-for-list", "list-item", "1d-exog", "order-as-list",
         "seasonal-not-a-list", "float32-params", "params-as-list"],
)
def test_values_of_the_wrong_kind_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------------------
# Threads: the lock is released during the computation.


def test_two_batch_calls_overlap_while_a_third_thread_runs():
    ys = [monthly(120, seed) for seed in range(200)]
    expected = quiet(tembrel.sarimax_batch_fit, ys, (1, 1, 1), (0, 1, 1, 12))
    events = []
    results = {}
    count = [0]
    stop = threading.Event()
    barrier = threading.Barrier(2)

    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)  # hands the lock on, so the callers never wait on this thread

    def caller(name):
        barrier.wait()
        events.append((name, "start", count[0]))
        results[name] = tembrel.sarimax_batch_fit(ys, (1, 1, 1), (0, 1, 1, 12))
        events.append((name, "end", count[0]))

    # With a switch interval this long the interpreter never takes the lock
    # from a running thread: the other threads run only while a caller is
    # inside a call that released it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    threads = [threading.Thread(target=counter)] + [
        threading.Thread(target=caller, args=(name,)) for name in "ab"]
    # The warnings filters are process-wide, so they are set once, around all threads.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            for thread in threads:
                thread.start()
            for thread in threads[1:]:
                thread.join()
        finally:
            stop.set()
            threads[0].join()
            sys.setswitchinterval(interval)

    kinds = [kind for _, kind, _ in events]
    # Both calls were under way at once: each started before either ended.
    assert kinds == ["start", "start", "end", "end"]
    # The counter advanced while both calls were running.
    assert events[2][2] > events[1][2]
    assert results["a"] == expected and results["b"] == expected


# ---------------------------------------------------------------------------
# Process-wide state, each in a fresh interpreter.

CHILD_PRELUDE = textwrap.dedent("""
    import json, os, sys, warnings
    import numpy as np
    warnings.simplefilter("ignore")

    def monthly(n, seed):
        rng = np.random.default_rng(seed)
        e = rng.standard_normal(n + 1)
        noise = e[1:] + 0.4 * e[:-1]
        t = np.arange(n)
        return (5.0 + 0.02 * t + 0.3 * np.sin(2 * np.pi * t / 12)
                + 0.1 * np.cumsum(noise) + 0.1 * noise)

    def threads():
        return len(os.listdir("/proc/self/task"))
""")


def run_python(body, timeout=600):
    script = CHILD_PRELUDE + textwrap.dedent(body)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


ALL_FUNCTIONS_BODY = """
    import tembrel

    def every_function():
        ys = [monthly(60, seed) for seed in range(3)]
        return (tembrel.sarimax_batch_fit(ys, (1, 1, 0), (0, 0, 0, 0))
                + tembrel.sarimax_grid_search(ys[0], [(1, 1, 0), (0, 1, 1)], [(0, 0, 0, 0)] * 2)
                + tembrel.sarimax_batch_loglike(ys, (1, 1, 0), (0, 0, 0, 0), np.array([0.3, 1.0]))
                + tembrel.sarimax_batch_forecast(ys, (1, 1, 0), (0, 0, 0, 0),
                                                 [np.array([0.3, 1.0])] * 3, steps=3))

    def in_child(body):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                payload = {"pid": os.getpid(), "items": body()}
            except BaseException as exc:
                payload = {"pid": os.getpid(), "exception": repr(exc)}
            os.write(write, json.dumps(payload).encode())
            os._exit(0)
        os.close(write)
        data = b""
        while chunk := os.read(read, 1 << 16):
            data += chunk
        os.waitpid(pid, 0)
        return json.loads(data)
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fork_before_the_first_batch_works_and_fork_after_is_refused_per_item():
    out = run_python(ALL_FUNCTIONS_BODY + """
    before = in_child(every_function)
    parent = json.loads(json.dumps(every_function()))
    after = in_child(every_function)
    print(json.dumps({"parent_pid": os.getpid(), "parent": parent, "before": before,
                      "after": after}))
    """)
    parent = out["parent"]
    assert len(parent) == 11 and not any("error" in item for item in parent)
    assert out["before"]["items"] == parent

    child_pid, parent_pid = out["after"]["pid"], out["parent_pid"]
    message = (f"invalid input: parallel API called in fork()ed child (pid {child_pid}) but the "
               f"oneTBB thread pool belongs to parent pid {parent_pid}; running would deadlock. "
               "Use the 'spawn' multiprocessing context, or fork before the first parallel call.")
    fits = [{"error": message, "converged": False}] * 3
    grid_items = [{"order": [1, 1, 0], "seasonal_order": [0, 0, 0, 0], "error": message,
                   "converged": False},
                  {"order": [0, 1, 1], "seasonal_order": [0, 0, 0, 0], "error": message,
                   "converged": False}]
    assert out["after"]["items"] == fits + grid_items + [{"error": message}] * 6


def test_results_do_not_depend_on_the_number_of_worker_threads():
    # One allowed CPU gives a pool without workers; the fits must not change,
    # and no thread may appear (no pool workers, no BLAS threads in tasks).
    body = ALL_FUNCTIONS_BODY + """
    cpus = sorted(os.sched_getaffinity(0))
    if ONE_CPU:
        os.sched_setaffinity(0, cpus[:1])
    ys = [monthly(96 + 12 * (seed % 4), seed) for seed in range(24)]
    start = threads()
    fits = tembrel.sarimax_batch_fit(ys, (1, 1, 1), (0, 1, 1, 12), method=METHOD)
    rest = every_function()
    print(json.dumps({"items": fits + rest, "new_threads": threads() - start,
                      "cpus": len(os.sched_getaffinity(0))}))
    """
    for method in ["lbfgsb", "lbfgsb-multi"]:
        runs = [run_python(f"ONE_CPU = {one}\nMETHOD = {method!r}\n" + textwrap.dedent(body))
                for one in (True, False)]
        assert runs[0]["cpus"] == 1
        assert runs[0]["new_threads"] == 0
        # The pool adds at most one worker per further CPU; the tasks start
        # no threads of their own.
        assert runs[1]["new_threads"] <= runs[1]["cpus"] - 1
        assert runs[0]["items"] == runs[1]["items"]
        assert not any("error" in item for item in runs[0]["items"])
