"""Writes missing_reference.json beside this script: statsmodels' SARIMAX on
series with missing observations (NaN), at fixed parameters.

    python tests/data/export_missing_reference.py

Needs statsmodels (a benchmark extra, not a dependency of tembrel).

For every case the series is first complete: its parameters are statsmodels'
maximum-likelihood estimate on the complete series, rounded to four
significant digits (so they are round numbers to read, and stated in the
file). Then the gaps are punched in and the model is filtered at those fixed
parameters. Stored per case, with NaN written as null:

- the series y, the regressors and the future regressors;
- params in tembrel's layout (trend, regressors, AR, MA, seasonal AR,
  seasonal MA, sigma2 unless the scale is concentrated); statsmodels' own
  vector beside it. statsmodels' time trend counts periods from 1, tembrel's
  from 0, so statsmodels' (b0, b1) of trend "ct" is (b0 + b1, b1) here;
- loglike, the number of observations it counts, and loglikelihood_burn;
- get_forecast(steps).predicted_mean and var_pred_mean (none under simple
  differencing: statsmodels then forecasts the differenced series, while
  tembrel integrates the forecasts back onto the scale of y);
- forecasts_error, standardized_forecasts_error and forecasts_error_cov of
  the filter results, one entry per filtered period;
- the residual tests on the standardized residuals after the burn-in
  (d = loglikelihood_burn), with NaN at the missing periods, computed with
  statsmodels' own test functions:
  * jarque_bera: statsmodels.stats.stattools.jarque_bera on the observed
    ones;
  * het: breakvar_heteroskedasticity_test with subset_length h =
    round((n - d) / 3): Harvey's H(h), the sum of squares of the last h
    periods over that of the first h, a missing period adding nothing to
    its block; the p-value from F(m_last, m_first) at H·m_first/m_last, m
    the observed counts of the two blocks;
  * ljung_box: acorr_ljungbox on the observed ones, missing periods dropped,
    with L = min(max(N // 5, 1), 10) lags, N the number of them, and
    model_df = the length of params when that is below L (tembrel's lag
    count and degrees of freedom rule).
  On a complete series these are exactly test_normality("jarquebera"),
  test_heteroskedasticity("breakvar") and test_serial_correlation("ljungbox",
  lags=L) (asserted below).

What statsmodels reports at a missing period: forecasts_error is NaN,
forecasts_error_cov holds the finite variance of the prediction of the
missing value (Z P Z'), and the filter's standardized_forecasts_error is 0.0,
not NaN (asserted below). Its test_normality and test_heteroskedasticity
drop NaN only, so they count every gap as a standardized residual of exactly
0 (and test_serial_correlation includes those zeros too); their values as
reported are stored under "as_reported" for the record, not as the
reference. The reference applies the same functions to the residuals with
NaN at the gaps (forecasts_error / sqrt(forecasts_error_cov), the formula
statsmodels uses for a univariate series), which is what its documentation
of the tests describes ("excluding those corresponding to missing
observations").
"""

import datetime
import json
import math
import warnings
from pathlib import Path

import numpy as np
import statsmodels
from statsmodels.stats.diagnostic import acorr_ljungbox
from statsmodels.stats.stattools import jarque_bera
from statsmodels.tsa.stattools import breakvar_heteroskedasticity_test
from statsmodels.tsa.statespace.sarimax import SARIMAX

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
STEPS = 12

# Relative tolerances of the comparisons in tests/python/test_missing.py; a
# residual's is in units of its standard deviation. The airline model on log
# CO2 (σ² ≈ 8e-7 against the diffuse start's 1e6) carries the start's
# rounding noise in statsmodels' filter and is compared more loosely.
TOLERANCES = {
    "loglike": "1e-8 (log CO2: 3e-5)",
    "forecast_mean": "1e-7 (log CO2: 1e-6)",
    "forecast_variance": "1e-6 (log CO2: 2e-3)",
    "residuals": "1e-6 of the residual's standard deviation (log CO2: 5e-3)",
    "standardized_residuals": "1e-6 (log CO2: 5e-3) at the observed periods; tembrel's are "
                              "NaN exactly at the gaps (statsmodels' 0.0)",
    "prediction_variances": "1e-6 (log CO2: 2e-3), missing periods included",
    "diagnostics": "1e-6 (log CO2: 5e-3), statistics and p-values",
}


def airline_log():
    lines = (ROOT / "examples" / "data" / "airline.csv").read_text().splitlines()
    return np.log([float(ln.split(",")[1]) for ln in lines if ln[:1].isdigit()])


def co2_log():
    rows = (HERE / "statsmodels_series.csv").read_text().splitlines()
    return np.log([float(r.split(",")[2]) for r in rows if r.startswith("co2.monthly,")])


def arma(n, ar, ma, seed, sar=(), sma=(), s=0, burn=200):
    """An ARMA path from its difference equation, started far back."""
    phi = np.r_[1.0, -np.asarray(ar, float)]
    theta = np.r_[1.0, np.asarray(ma, float)]
    if s:
        phi = np.convolve(phi, np.r_[1.0, np.zeros(s - 1), -np.asarray(sar, float)])
        theta = np.convolve(theta, np.r_[1.0, np.zeros(s - 1), np.asarray(sma, float)])
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n + burn)
    x = np.zeros(n + burn)
    for t in range(n + burn):
        acc = sum(theta[j] * e[t - j] for j in range(len(theta)) if t >= j)
        acc -= sum(phi[i] * x[t - i] for i in range(1, len(phi)) if t >= i)
        x[t] = acc
    return x[burn:]


def with_gaps(y, gaps):
    y = np.array(y, dtype=float)
    y[list(gaps)] = np.nan
    return y


def cases():
    """(name, complete y, gaps, order, seasonal, trend, exog, future exog,
    extra keyword arguments)."""
    rng = np.random.default_rng(11)
    n = 120
    yield ("ar1", arma(n, [0.6], [], 1) + 0.0, [0, 17, 18, 60, n - 1], (1, 0, 0), (0, 0, 0, 0),
           "n", None, None, {})
    yield ("arma11_c", arma(n, [0.5], [0.3], 2) + 5.0, [3, *range(40, 55), 90],
           (1, 0, 1), (0, 0, 0, 0), "c", None, None, {})
    t = np.arange(n)
    yield ("arma21_ct", arma(n, [0.9, -0.3], [0.4], 3) + 2.0 + 0.05 * t, [10, 11, 70, n - 1],
           (2, 0, 1), (0, 0, 0, 0), "ct", None, None, {})
    x = rng.standard_normal((n + STEPS, 2))
    yx = arma(n, [0.7], [-0.4], 4) + x[:n] @ np.array([1.5, -0.8])
    yield ("arma11_exog2", yx, [0, 25, 26, 27, 99], (1, 0, 1), (0, 0, 0, 0), "n",
           x[:n], x[n:], {})
    air = airline_log()
    yield ("airline", air, [2, 7, 50, 51, 100, len(air) - 1], (0, 1, 1), (0, 1, 1, 12), "n",
           None, None, {})
    co2 = co2_log()
    yield ("airline_co2", co2, [0, *range(200, 215), 300, 450], (0, 1, 1), (0, 1, 1, 12), "n",
           None, None, {})
    walk = np.cumsum(arma(n, [0.5], [-0.3], 5) + 0.2) + 10.0
    yield ("arima111_drift", walk, [0, 1, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, n - 1],
           (1, 1, 1), (0, 0, 0, 0), "c", None, None, {})
    weekly = arma(210, [0.5, 0.2], [0.3], 6, sar=[0.6], sma=[-0.3], s=7)
    yield ("sarma_7", weekly, [5, 6, 77, *range(140, 152)], (2, 0, 1), (1, 0, 1, 7), "n",
           None, None, {})
    yield ("arma11_c_concentrated", arma(n, [0.5], [0.3], 7) * 3.0 + 1.0, [0, 30, 31, n - 1],
           (1, 0, 1), (0, 0, 0, 0), "c", None, None, {"concentrate_scale": True})
    yield ("airline_concentrated", air, [0, 12, 13, 80], (0, 1, 1), (0, 1, 1, 12), "n",
           None, None, {"concentrate_scale": True})
    yield ("arima111_simple_differencing", walk, [30, 31, 80], (1, 1, 1), (0, 0, 0, 0), "n",
           None, None, {"simple_differencing": True})
    # A complete series: the residual tests' convention without gaps.
    yield ("airline_co2_complete", co2, [], (0, 1, 1), (0, 1, 1, 12), "n", None, None, {})


def round_sig(x, digits=4):
    return float(f"{x:.{digits - 1}e}")


def tembrel_layout(params, trend):
    """statsmodels' vector in tembrel's order. SARIMAX already orders it
    trend, regressors, AR, MA, seasonal AR, seasonal MA, sigma2; only the
    origin of the time trend differs."""
    out = list(params)
    if trend == "ct":
        out[0] = out[0] + out[1]
    return out


def clean(values):
    return [None if not math.isfinite(v) else float(v) for v in np.asarray(values, float)]


def ljung_box_lags(n_obs, n_params):
    lags = min(max(n_obs // 5, 1), 10)
    return lags, (n_params if n_params < lags else 0)


def residual_tests(res, n_params):
    d = int(res.loglikelihood_burn)
    fr = res.filter_results
    z = np.asarray(fr.forecasts_error[0, d:] / np.sqrt(fr.forecasts_error_cov[0, 0, d:]))
    observed = z[~np.isnan(z)]
    lags, model_df = ljung_box_lags(len(observed), n_params)
    lb = acorr_ljungbox(observed, lags=[lags], model_df=model_df)
    jb = jarque_bera(observed)
    h = int(np.round(len(z) / 3))
    het = breakvar_heteroskedasticity_test(z, subset_length=h)
    out = {
        "burn": d,
        "n_observed": int(len(observed)),
        "het_subset_length": h,
        "ljung_box_lags": lags,
        "ljung_box_df": lags - model_df,
        "ljung_box_stat": float(lb["lb_stat"].iloc[0]),
        "ljung_box_pvalue": float(lb["lb_pvalue"].iloc[0]),
        "jarque_bera_stat": float(jb[0]),
        "jarque_bera_pvalue": float(jb[1]),
        "het_stat": float(het.statistic),
        "het_pvalue": float(het.pvalue),
    }
    as_reported = {
        "jarque_bera_stat": float(res.test_normality(method="jarquebera")[0][0]),
        "het_stat": float(res.test_heteroskedasticity(method="breakvar")[0][0]),
        "ljung_box_stat": float(
            res.test_serial_correlation(method="ljungbox", lags=lags)[0][0, -1]),
    }
    if len(observed) == len(z):
        for key, value in as_reported.items():
            assert abs(value - out[key]) <= 1e-12 * abs(value), key
    else:
        out["as_reported"] = as_reported
    return out


def model(y, order, seasonal, trend, exog, kwargs):
    return SARIMAX(y, exog=exog, order=order, seasonal_order=seasonal, trend=trend, **kwargs)


def export_case(name, y_full, gaps, order, seasonal, trend, exog, future, kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = model(y_full, order, seasonal, trend, exog, kwargs).fit(disp=False, maxiter=500)
    sm_params = [round_sig(v) for v in fit.params]
    y = with_gaps(y_full, gaps)
    mod = model(y, order, seasonal, trend, exog, kwargs)
    res = mod.filter(np.array(sm_params))
    fr = res.filter_results
    v = np.asarray(fr.forecasts_error[0])
    z = np.asarray(fr.standardized_forecasts_error[0])
    f = np.asarray(fr.forecasts_error_cov[0, 0])
    missing = np.isnan(mod.endog[:, 0])
    # What statsmodels reports at a missing period (stated in the docstring).
    assert np.all(np.isnan(v[missing])) and np.all(z[missing] == 0.0)
    assert np.all(np.isfinite(f)) and np.all(np.isfinite(v[~missing]))
    case = {
        "name": name,
        "order": list(order),
        "seasonal": list(seasonal),
        "trend": trend,
        "concentrate_scale": bool(kwargs.get("concentrate_scale", False)),
        "simple_differencing": bool(kwargs.get("simple_differencing", False)),
        "gaps": [int(g) for g in gaps],
        "y": clean(y),
        "exog": None if exog is None else [clean(row) for row in exog],
        "future_exog": None if future is None else [clean(row) for row in future],
        "statsmodels_param_names": list(mod.param_names),
        "statsmodels_params": sm_params,
        "params": tembrel_layout(sm_params, trend),
        "loglike": float(res.llf),
        "nobs_counted": int(res.nobs_effective - missing[res.loglikelihood_burn:].sum()),
        "loglikelihood_burn": int(res.loglikelihood_burn),
        "residuals": clean(v),
        "standardized_residuals": clean(z),
        "prediction_variances": clean(f),
        "diagnostics": residual_tests(res, len(sm_params)),
    }
    if case["concentrate_scale"]:
        case["scale"] = float(res.scale)
    if not case["simple_differencing"]:
        fc = res.get_forecast(steps=STEPS, exog=future)
        case["forecast_mean"] = clean(fc.predicted_mean)
        case["forecast_variance"] = clean(fc.var_pred_mean)
    return case


def main():
    out = {
        "tool": f"statsmodels {statsmodels.__version__} SARIMAX (default approximate diffuse "
                "start of the differencing states, stationary start of the ARMA block)",
        "numpy": np.__version__,
        "date": datetime.date.today().isoformat(),
        "script": "tests/data/export_missing_reference.py",
        "steps": STEPS,
        "tolerances": TOLERANCES,
        "cases": [export_case(*c) for c in cases()],
    }
    path = HERE / "missing_reference.json"
    path.write_text(json.dumps(out, indent=1) + "\n")
    print("wrote", path, "with", len(out["cases"]), "cases")


if __name__ == "__main__":
    main()
