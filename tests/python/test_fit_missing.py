"""Fits of series with missing values reach R's maximum-likelihood optimum.

tests/data/missing_fit_reference.csv holds R's `arima(method = "ML")`
estimates for everyday models on real series with missing values
(`presidents` with its own, and series of r_series.csv with values knocked
out at fixed positions), written by tests/data/export_missing_fit_reference.R
(its header has the provenance). R's estimate is put into tembrel's layout
(R's mean, or with d = 1 its drift, times φ(1)Φ(1) as the trend c) and scored
by tembrel's exact likelihood, as is tembrel's default fit: the fit must reach
R's value minus 1e-3. Where nothing is differenced R's likelihood is the same
exact Gaussian likelihood, so tembrel's value at R's estimate must also give
R's own log-likelihood, which checks the gapped likelihood and the mapping.
"""

import csv
import math
import warnings
from pathlib import Path

import numpy as np
import pytest

import tembrel

DATA = Path(__file__).resolve().parents[1] / "data"
TOL = 1e-3
LOGLIK_TOL = 1e-6  # R's log-likelihood against tembrel's at R's estimate (d = D = 0)


def read_reference():
    lines = [ln for ln in (DATA / "missing_fit_reference.csv").read_text().splitlines()
             if not ln.startswith("#")]
    rows = []
    for row in csv.DictReader(lines):
        coef = dict(item.split("=") for item in row["r_coef"].split())
        rows.append({
            "id": row["id"], "trend": row["trend"],
            "order": tuple(int(v) for v in row["order"].split()),
            "seasonal": tuple(int(v) for v in row["seasonal"].split()),
            "r_coef": {k: float(v) for k, v in coef.items()},
            "r_sigma2": float(row["r_sigma2"]), "r_loglik": float(row["r_loglik"]),
            "r_seconds": float(row["r_seconds"]),
            "y": np.array([math.nan if v == "NA" else float(v) for v in row["y"].split()]),
        })
    return rows


def r_params(case):
    """R's estimate in tembrel's layout (trend | AR | MA | seasonal AR |
    seasonal MA | sigma2). R's mean μ (d = 0) or drift δ (d = 1, the
    regressor 1..n) is a regression on the observations; tembrel's trend is
    the intercept of the (differenced) ARMA state, c = μ·φ(1)Φ(1)."""
    (p, d, q), (P, _, Q, s) = case["order"], case["seasonal"]
    coef = case["r_coef"]
    take = lambda prefix, n: np.array([coef[f"{prefix}{i}"] for i in range(1, n + 1)])
    ar, ma, sar, sma = take("ar", p), take("ma", q), take("sar", P), take("sma", Q)
    head = []
    if case["trend"] == "c":
        seasonal_ar = np.zeros(s * P + 1)
        seasonal_ar[0] = 1.0
        if P:
            seasonal_ar[s::s] = -sar
        at_one = np.convolve(np.r_[1.0, -ar], seasonal_ar).sum()
        head = [(coef["drift"] if d > 0 else coef["intercept"]) * at_one]
    return np.r_[head, ar, ma, sar, sma, case["r_sigma2"]]


def loglike(case, params):
    return float(tembrel.sarimax_loglike(case["y"], case["order"], case["seasonal"],
                                         np.asarray(params, float), trend=case["trend"]))


def default_fit(case):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tembrel.sarimax_fit(case["y"], case["order"], case["seasonal"],
                                   trend=case["trend"])


REFERENCE = read_reference()
CASES = [pytest.param(row, id=row["id"]) for row in REFERENCE]


def test_table_covers_gaps_and_models():
    assert len(REFERENCE) >= 20
    assert all(np.isnan(row["y"]).any() for row in REFERENCE)
    assert {row["order"] for row in REFERENCE} >= {(1, 0, 0), (2, 0, 0), (1, 0, 1),
                                                   (0, 1, 1), (1, 1, 1)}
    assert any(row["seasonal"][1] == 1 for row in REFERENCE)


@pytest.mark.parametrize("case", [c for c in CASES
                                  if c.values[0]["order"][1] + c.values[0]["seasonal"][1] == 0])
def test_loglike_at_r_estimate_is_r_loglik(case):
    assert loglike(case, r_params(case)) == pytest.approx(case["r_loglik"], abs=LOGLIK_TOL)


@pytest.mark.parametrize("case", CASES)
def test_default_fit_reaches_r_optimum(case):
    r_ll = loglike(case, r_params(case))
    assert math.isfinite(r_ll)
    fit = default_fit(case)
    # Scored by the likelihood itself, not by the fit's own report of it.
    ll = loglike(case, fit["params"])
    assert ll >= r_ll - TOL, f"default fit {ll:.6f} < R's estimate {r_ll:.6f}"
