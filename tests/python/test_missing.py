"""Series with missing observations: a NaN in y is a period whose value is
missing. The filter predicts over it without an update, it adds nothing to
the likelihood, and its residual and standardized residual are NaN.

Every number is checked against statsmodels 0.15.0 SARIMAX at the same fixed
parameters (tests/data/missing_reference.json, written by
tests/data/export_missing_reference.py): the log-likelihood, the forecasts
and their variances, the per-period residuals, standardized residuals and
prediction variances, and the residual tests (statsmodels' Ljung-Box,
Jarque-Bera and Harvey's heteroskedasticity test on the standardized
residuals after the burn-in, missing periods left out).
"""

import json
import math
from pathlib import Path

import numpy as np
import pytest

import tembrel

REFERENCE = json.loads(
    (Path(__file__).resolve().parent.parent / "data" / "missing_reference.json").read_text())
CASES = REFERENCE["cases"]
IDS = [case["name"] for case in CASES]

# Relative tolerances, as stated in the reference's header; a residual's is
# in units of its standard deviation. The airline model on log CO2 has
# σ² ≈ 8e-7 against the diffuse start's variance of 1e6: statsmodels' filter
# forms P − P·Z·ZᵀP/F whole, and the start's rounding noise stays in its
# covariances (about 1e-5 of the log-likelihood, 1e-3 of a standardized
# residual or of a forecast variance), so those cases are compared at that
# level; tembrel's own values there are checked against a 60-digit recursion
# in test_loglike. The same noise, at σ² ≈ 1e-3, reaches 1e-7 of a prediction
# variance where gaps in the burn-in leave a diffuse direction unresolved for
# longer (log airline).
TOL = {"loglike": 1e-8, "mean": 1e-7, "variance": 1e-6, "standardized": 1e-6,
       "diagnostics": 1e-6}
SMALL_VARIANCE_TOL = {"loglike": 3e-5, "mean": 1e-6, "variance": 2e-3, "standardized": 5e-3,
                      "diagnostics": 5e-3}


def tolerance(case, key):
    return (SMALL_VARIANCE_TOL if "co2" in case["name"] else TOL)[key]


def as_array(values):
    return np.array([math.nan if v is None else v for v in values], dtype=float)


def model_args(case):
    kwargs = {"trend": case["trend"], "concentrate_scale": case["concentrate_scale"],
              "simple_differencing": case["simple_differencing"]}
    if case["exog"] is not None:
        kwargs["exog"] = np.array(case["exog"], dtype=float)
    return (as_array(case["y"]), tuple(case["order"]), tuple(case["seasonal"]),
            np.array(case["params"], dtype=float)), kwargs


def gaps_seen_by_the_filter(case):
    """The missing periods of the filtered series: those of y, or under
    simple differencing every difference that touches a missing value."""
    return np.isnan(as_array(case["residuals"]))


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_loglike(case):
    args, kwargs = model_args(case)
    got = tembrel.sarimax_loglike(*args, **kwargs)
    assert got == pytest.approx(case["loglike"], rel=tolerance(case, "loglike"))


@pytest.mark.parametrize("case", [c for c in CASES if "forecast_mean" in c],
                         ids=[c["name"] for c in CASES if "forecast_mean" in c])
def test_forecasts(case):
    args, kwargs = model_args(case)
    if case["future_exog"] is not None:
        kwargs["future_exog"] = np.array(case["future_exog"], dtype=float)
    out = tembrel.sarimax_forecast(*args, steps=REFERENCE["steps"], **kwargs)
    scale = np.abs(case["forecast_mean"]).max()
    np.testing.assert_allclose(out["mean"], case["forecast_mean"],
                               rtol=tolerance(case, "mean"), atol=1e-9 * scale)
    np.testing.assert_allclose(out["variance"], case["forecast_variance"],
                               rtol=tolerance(case, "variance"))


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_residuals(case):
    args, kwargs = model_args(case)
    out = {k: np.array(v, dtype=float) for k, v in tembrel.sarimax_residuals(*args, **kwargs).items()}
    gaps = gaps_seen_by_the_filter(case)
    assert len(out["residuals"]) == len(gaps)
    # NaN exactly at the missing periods (statsmodels reports NaN residuals
    # there and standardized residuals of 0.0).
    np.testing.assert_array_equal(np.isnan(out["residuals"]), gaps)
    np.testing.assert_array_equal(np.isnan(out["standardized_residuals"]), gaps)
    seen = ~gaps
    tol = tolerance(case, "standardized")
    v = as_array(case["residuals"])
    pv = as_array(case["prediction_variances"])
    np.testing.assert_allclose(out["residuals"][seen], v[seen], rtol=tol,
                               atol=tol * np.sqrt(np.median(pv)))
    z = as_array(case["standardized_residuals"])
    np.testing.assert_allclose(out["standardized_residuals"][seen], z[seen], rtol=tol, atol=tol)
    # At a missing period as elsewhere: the variance of the prediction.
    np.testing.assert_allclose(out["prediction_variances"], pv, rtol=tolerance(case, "variance"))


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_diagnostics(case):
    args, kwargs = model_args(case)
    out = tembrel.sarimax_diagnostics(*args, **kwargs)
    ref = case["diagnostics"]
    assert out["ljung_box_df"] == ref["ljung_box_df"]
    rtol = tolerance(case, "diagnostics")
    for key in ["ljung_box_stat", "ljung_box_pvalue", "jarque_bera_stat", "jarque_bera_pvalue",
                "het_stat", "het_pvalue"]:
        assert out[key] == pytest.approx(ref[key], rel=rtol), key
