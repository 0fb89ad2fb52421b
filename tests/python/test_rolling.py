"""Rolling-origin forecasts at fixed parameters.

Every row must be the forecast that a separate run on the series truncated at
its origin gives (the regressor rows after the origin serving as future
values): the filter is causal, so the predicted state saved at an origin is
the one a pass over the truncated series ends with. With the scale
concentrated out, each row's variances use sigma^2 of the observations before
its origin, so they agree too: no observation after an origin enters its row.
The same holds on a series with gaps (NaN), origins inside gaps included.
"""

import re

import numpy as np
import pytest

import tembrel

RNG = np.random.default_rng(7)
N = 72
Y = RNG.standard_normal(N).cumsum() * 0.5 + np.sin(np.arange(N) * 2 * np.pi / 12) * 2
X = RNG.standard_normal((N, 1))
FIELDS = ["mean", "variance", "ci_lower", "ci_upper"]
# Gaps: a single value, a run of five inside the seasonal burn-in's reach, the
# values at several origins and the last value.
GAPPED = Y.copy()
GAPPED[[2, 12, 13, 14, 15, 16, 29, 30, 47, N - 1]] = np.nan
SERIES = {"complete": Y, "gapped": GAPPED}

# (id, order, seasonal, params, extra keyword arguments, start, step, horizon)
MODELS = [
    ("arma11", (1, 0, 1), (0, 0, 0, 0), [0.6, 0.3, 1.5], {}, 5, 7, 4),
    ("arima111", (1, 1, 1), (0, 0, 0, 0), [0.4, -0.3, 0.8], {}, 3, 5, 3),
    ("airline", (0, 1, 1), (0, 1, 1, 12), [-0.4, -0.5, 0.9], {}, 20, 6, 15),
    ("ct_regressor", (1, 0, 0), (0, 0, 0, 0), [0.3, 0.02, 1.5, 0.5, 0.7],
     dict(trend="ct", exog=X), 10, 9, 4),
    ("d1_c_regressor", (1, 1, 0), (0, 0, 0, 0), [0.1, 1.5, 0.5, 0.7],
     dict(trend="c", exog=X), 10, 9, 4),
]


def truncated_forecast(y, order, seasonal, params, extra, origin, horizon):
    kwargs = dict(extra)
    exog = kwargs.pop("exog", None)
    if exog is not None:
        kwargs["exog"] = exog[:origin]
        kwargs["future_exog"] = exog[origin:origin + horizon]
    return tembrel.sarimax_forecast(y[:origin], order, seasonal, np.array(params),
                                    steps=horizon, **kwargs)


@pytest.mark.parametrize("series", list(SERIES))
@pytest.mark.parametrize("name,order,seasonal,params,extra,start,step,horizon", MODELS,
                         ids=[m[0] for m in MODELS])
def test_each_row_is_the_forecast_of_the_truncated_series(name, order, seasonal, params, extra,
                                                          start, step, horizon, series):
    y = SERIES[series]
    out = tembrel.sarimax_rolling_forecast(y, order, seasonal, np.array(params), start,
                                           step=step, horizon=horizon, alpha=0.1, **extra)
    assert list(out) == ["origins"] + FIELDS
    last = N - horizon if "exog" in extra else N - 1
    assert out["origins"] == list(range(start, last + 1, step))
    assert all(type(t) is int for t in out["origins"])
    for i, origin in enumerate(out["origins"]):
        fresh = truncated_forecast(y, order, seasonal, params, dict(extra, alpha=0.1), origin,
                                   horizon)
        for field in FIELDS:
            np.testing.assert_allclose(out[field][i], fresh[field], rtol=1e-9, atol=1e-9,
                                       err_msg=f"{field} at origin {origin}")


@pytest.mark.parametrize("series", list(SERIES))
@pytest.mark.parametrize("order,seasonal,params,start,step", [
    ((1, 0, 1), (0, 0, 0, 0), [0.6, 0.3], 10, 10),
    ((0, 1, 1), (0, 1, 1, 12), [-0.4, -0.5], 14, 9),
], ids=["arma11", "airline"])
def test_concentrated_scale_rows_use_only_the_observations_before_their_origin(
        order, seasonal, params, start, step, series):
    y = SERIES[series]
    out = tembrel.sarimax_rolling_forecast(y, order, seasonal, np.array(params), start,
                                           step=step, horizon=3, concentrate_scale=True)
    for i, origin in enumerate(out["origins"]):
        burn = order[1] + seasonal[1] * seasonal[3]
        if origin > burn and np.all(np.isnan(y[burn:origin])):
            # Nothing observed after the burn-in before this origin: the row
            # keeps the whole pass's scale, the truncated series has none.
            with pytest.raises(ValueError, match="Not enough observations"):
                tembrel.sarimax_forecast(y[:origin], order, seasonal, np.array(params),
                                         concentrate_scale=True)
            continue
        fresh = tembrel.sarimax_forecast(y[:origin], order, seasonal, np.array(params), steps=3,
                                         concentrate_scale=True)
        for field in FIELDS:
            np.testing.assert_allclose(out[field][i], fresh[field], rtol=1e-9, atol=1e-9,
                                       err_msg=f"{field} at origin {origin}")
    # An origin inside the burn-in has no observation of its own to scale by:
    # its row is still given, with finite variances.
    early = tembrel.sarimax_rolling_forecast(Y, (1, 1, 1), (0, 0, 0, 0), np.array([0.4, -0.3]),
                                             1, step=50, horizon=2, concentrate_scale=True)
    assert early["origins"] == [1, 51]
    assert np.all(np.isfinite(early["variance"]))


def test_ar1_rows_follow_the_last_observation():
    # Without a mean, the AR(1) forecast from origin t is phi^(h+1) y[t-1].
    y = Y[:10]
    out = tembrel.sarimax_rolling_forecast(y, (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0]), 3,
                                           step=3, horizon=2)
    assert out["origins"] == [3, 6, 9]
    np.testing.assert_allclose(out["mean"], [[0.5 * y[t - 1], 0.25 * y[t - 1]] for t in (3, 6, 9)],
                               rtol=1e-12)
    # Variances 1 and 1 + phi^2 whatever the origin.
    np.testing.assert_allclose(out["variance"], [[1.0, 1.25]] * 3, rtol=1e-12)


AR1 = ((1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0]))
X10 = X[:10]
INVALID = "invalid input: "


@pytest.mark.parametrize(
    "y,kwargs,text",
    [
        (Y[:10], dict(start=3, alpha=0.0), "alpha must be in (0, 1), got 0"),
        (Y[:10], dict(start=3, alpha=1.0), "alpha must be in (0, 1), got 1"),
        # The horizon is checked before the series.
        (np.array([np.nan, 1.0]), dict(start=1, horizon=10001),
         "steps must be <= 10000, got 10001"),
        (Y[:10], dict(start=0), INVALID + "start must be in [1, n-1] = [1, 9], got 0"),
        (Y[:10], dict(start=10), INVALID + "start must be in [1, n-1] = [1, 9], got 10"),
        (Y[:10], dict(start=3, step=0), INVALID + "step must be >= 1"),
        (Y[:10], dict(start=3, horizon=0), INVALID + "horizon must be >= 1"),
        (Y[:10], dict(start=9, horizon=2, exog=X10),
         INVALID + "start 9 exceeds max origin 8 (exog models cap origins at n - horizon)"),
        (Y[:10], dict(start=3, horizon=11, exog=X10),
         INVALID + "horizon 11 exceeds series length 10 for exog model"),
    ],
    ids=["alpha0", "alpha1", "horizon_cap", "start0", "start_n", "step0", "horizon0",
         "exog_cap", "exog_horizon"],
)
def test_refused_requests(y, kwargs, text):
    order, seasonal, params = AR1
    if "exog" in kwargs:
        params = np.array([1.5, 0.5, 1.0])
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        tembrel.sarimax_rolling_forecast(y, order, seasonal, params, **kwargs)


def test_simple_differencing_is_refused():
    text = INVALID + "rolling_forecast does not support simple_differencing yet"
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        tembrel.sarimax_rolling_forecast(Y, (0, 1, 1), (0, 1, 1, 12), np.array([-0.4, -0.5, 0.9]),
                                         13, simple_differencing=True)


def test_exog_model_accepts_the_last_capped_origin():
    out = tembrel.sarimax_rolling_forecast(Y[:10], *AR1[:2], np.array([1.5, 0.5, 1.0]), 8,
                                           horizon=2, exog=X10)
    assert out["origins"] == [8]


def test_memory_guard_refuses_before_filtering():
    # AR(1) x seasonal AR(1) at s = 99: k = 1 + 99 = 100; 30000 origins hold
    # 3e8 covariance entries.
    y = np.zeros(30001)
    params = np.array([0.0, 0.0, 1.0])
    text = (INVALID + "rolling forecast would retain 30000 origin snapshots of 100x100 state "
            "covariances (~2.2 GiB > 2 GiB limit); increase `step`, raise `start`, or split the "
            "series into chunks")
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        tembrel.sarimax_rolling_forecast(y, (1, 0, 0), (1, 0, 0, 99), params, 1)
