"""Series with gaps: a NaN in y is a missing observation at every entry point.

The filter's own treatment of a gap (prediction without update, no term in
the likelihood) is checked against statsmodels in test_missing.py. Here: the
rules around it that every function shares — what simple differencing makes
of a gap, what the counts and criteria count, that the batch and profiled
paths follow the single-series one, and the refusals.
"""

import re
import warnings

import numpy as np
import pytest

import tembrel

NONE = (0, 0, 0, 0)
AIRLINE = ((0, 1, 1), (0, 1, 1, 12))
LOG_AIR = np.log(np.loadtxt("examples/data/airline.csv", delimiter=",", skiprows=3, usecols=1))
AIR_GAPS = [3, 40, 41, 42, 90, 143]
AIR_GAPPED = LOG_AIR.copy()
AIR_GAPPED[AIR_GAPS] = np.nan

RNG = np.random.default_rng(5)
N = 200
X = np.column_stack([np.sin(0.2 * np.arange(N)), RNG.standard_normal(N)])
Y_REG = 2.0 + X @ [1.5, -0.7] + np.convolve(RNG.standard_normal(N + 1), [1.0, 0.4])[1:N + 1]
Y_REG_GAPPED = Y_REG.copy()
Y_REG_GAPPED[[0, 9, 10, 11, 120, N - 1]] = np.nan


def quiet(function, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return function(*args, **kwargs)


def test_simple_differencing_makes_every_difference_with_a_gap_missing():
    # (1 - L)(1 - L^12) y by numpy, where NaN propagates: the differenced
    # model is the MA part alone on that series.
    w = np.diff(AIR_GAPPED[12:] - AIR_GAPPED[:-12])
    assert np.isnan(w).sum() == 15  # each gap reaches up to four differences
    params = np.array([-0.4, -0.6, 0.0014])
    by_hand = tembrel.sarimax_loglike(w, (0, 0, 1), (0, 0, 1, 12), params)
    differenced = tembrel.sarimax_loglike(AIR_GAPPED, *AIRLINE, params, simple_differencing=True)
    assert differenced == by_hand
    fit = tembrel.sarimax_fit(AIR_GAPPED, *AIRLINE, simple_differencing=True)
    assert fit["n_obs"] == np.isfinite(w).sum()


@pytest.mark.parametrize("kwargs", [{}, {"simple_differencing": True}],
                         ids=["states", "differenced"])
def test_counts_and_criteria_use_the_observed_values(kwargs):
    fit = tembrel.sarimax_fit(AIR_GAPPED, *AIRLINE, **kwargs)
    expected = len(LOG_AIR) - len(AIR_GAPS) if not kwargs else 131 - 15
    assert fit["n_obs"] == expected
    k = fit["n_params"]
    assert fit["aic"] == pytest.approx(-2 * fit["loglike"] + 2 * k, rel=1e-14)
    assert fit["bic"] == pytest.approx(-2 * fit["loglike"] + k * np.log(expected), rel=1e-14)


def test_the_profiled_regression_follows_the_gaps():
    # The regression coefficients concentrated out by GLS: at the profiled
    # optimum the reported value is the likelihood of the full parameters.
    kwargs = dict(exog=X, trend="c")
    fit = quiet(tembrel.sarimax_fit, Y_REG_GAPPED, (0, 0, 1), NONE,
                method="profile-trust-region", **kwargs)
    value = tembrel.sarimax_loglike(Y_REG_GAPPED, (0, 0, 1), NONE, np.array(fit["params"]),
                                    **kwargs)
    assert np.isfinite(value)
    assert fit["loglike"] == pytest.approx(value, rel=1e-12)
    default = quiet(tembrel.sarimax_fit, Y_REG_GAPPED, (0, 0, 1), NONE, **kwargs)
    assert fit["loglike"] == pytest.approx(default["loglike"], abs=1e-4)


SERIES = [AIR_GAPPED, LOG_AIR, np.r_[np.nan, LOG_AIR[1:100]]]


def test_batch_items_equal_single_calls_on_gapped_series():
    order, seasonal = AIRLINE
    params = np.array([-0.4, -0.6, 0.0014])
    assert tembrel.sarimax_batch_loglike(SERIES, order, seasonal, params) == [
        {"loglike": tembrel.sarimax_loglike(y, order, seasonal, params,
                                            enforce_stationarity=False,
                                            enforce_invertibility=False)} for y in SERIES]
    assert tembrel.sarimax_batch_forecast(SERIES, order, seasonal, [params] * 3, steps=4) == [
        tembrel.sarimax_forecast(y, order, seasonal, params, steps=4) for y in SERIES]
    assert quiet(tembrel.sarimax_batch_fit, SERIES, order, seasonal) == [
        quiet(tembrel.sarimax_fit, y, order, seasonal) for y in SERIES]
    autos = tembrel.sarimax_batch_auto_fit(SERIES[:2], s=12)
    assert autos == [tembrel.sarimax_auto_fit(y, s=12) for y in SERIES[:2]]


@pytest.mark.parametrize("gaps", [[143], [139, 140, 141, 142, 143]], ids=["last", "last-five"])
@pytest.mark.parametrize("with_exog", [False, True], ids=["plain", "regressor"])
def test_differenced_forecasts_start_from_the_last_observed_values(gaps, with_exog):
    # Values missing at the end are forecast as the filter of the undifferenced
    # model predicts them (its differencing states estimate the levels). A
    # regressor's rows over the gap serve as the first future rows.
    y = LOG_AIR.copy()
    y[gaps] = np.nan
    params = np.array([-0.4, -0.6, 0.0014])
    kwargs = {}
    if with_exog:
        x = np.sin(0.37 * np.arange(len(y) + 5))[:, None]
        y = y + 0.05 * x[:len(y), 0]
        params = np.r_[0.05, params]
        kwargs = dict(exog=x[:len(y)], future_exog=x[len(y):])
    differenced = tembrel.sarimax_forecast(y, *AIRLINE, params, steps=5, simple_differencing=True,
                                           **kwargs)
    states = tembrel.sarimax_forecast(y, *AIRLINE, params, steps=5, **kwargs)
    for key in ["mean", "variance"]:
        np.testing.assert_allclose(differenced[key], states[key], rtol=1e-9)
    # A missing level before the last observed one cannot be integrated from.
    y[130] = np.nan
    with pytest.raises(ValueError, match=re.escape(
            "forecasting with simple_differencing integrates from the last 13 values of the "
            "series, and value 130 among them is missing")):
        tembrel.sarimax_forecast(y, *AIRLINE, params, steps=5, simple_differencing=True, **kwargs)


def test_automatic_fit_of_a_gapped_series_feeds_the_forecast():
    auto = tembrel.sarimax_auto_fit(AIR_GAPPED, s=12)
    assert (auto["order"][1], auto["seasonal"][1]) == (1, 1)
    assert auto["n_obs"] == np.isfinite(np.diff(AIR_GAPPED[12:] - AIR_GAPPED[:-12])).sum()
    forecast = tembrel.sarimax_forecast(
        AIR_GAPPED, auto["order"], auto["seasonal"], np.array(auto["params"]),
        trend=auto["trend"], simple_differencing=auto["simple_differencing"], steps=12)
    assert np.all(np.isfinite(forecast["mean"])) and np.all(np.isfinite(forecast["variance"]))


@pytest.mark.parametrize("call, message", [
    (lambda: tembrel.sarimax_loglike(np.r_[LOG_AIR[:13], np.full(20, np.nan)], *AIRLINE,
                                     np.array([-0.4, -0.6, 0.0014])),
     "data error: Not enough observations: 13 of n=33 values observed, none after the first "
     "burn=13; the likelihood needs at least 1 there"),
    (lambda: tembrel.sarimax_fit(np.r_[LOG_AIR[:20], np.full(20, np.nan)], *AIRLINE),
     "data error: Not enough observations: 20 of n=40 values observed <= minimum required 28 "
     "for model order"),
    (lambda: tembrel.sarimax_auto_fit(np.r_[LOG_AIR[:20], np.full(30, np.nan)], s=12),
     "data error: season length s=12 needs at least 24 observations (two seasons); the series "
     "has 20 observed of 50"),
    (lambda: tembrel.sarimax_forecast(np.full(5, np.nan), (1, 0, 0), NONE,
                                      np.array([0.5, 1.0])),
     "input time series has no observed values: all 5 are NaN"),
    (lambda: tembrel.sarimax_residuals(np.r_[1.0, -np.inf], (1, 0, 0), NONE,
                                       np.array([0.5, 1.0])),
     "input time series contains Inf values; a missing value is NaN"),
    (lambda: tembrel.sarimax_loglike(np.r_[1.0, np.nan, 2.0], (1, 0, 0), NONE,
                                     np.array([0.5, 1.0]), exog=np.ones((3, 1)) * np.nan),
     "exog contains NaN or Inf at column 0, row 0"),
], ids=["nothing-after-burn-in", "fit-too-few-observed", "auto-too-few-observed",
        "all-missing", "inf", "exog-nan-stays-refused"])
def test_refusals_say_what_was_observed_and_what_is_needed(call, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        call()
