"""Residual diagnostics from sarimax_diagnostics.

The tests run on the standardized residuals that sarimax_residuals reports,
from the first one that counts in the likelihood: the first d residuals of a
model with differencing states come from its diffuse start.
A white-noise model (order (0, 0, 0), variance 1) has the series itself as its
standardized residuals, which lets a test choose the residuals exactly;
regressors that are all zero with zero coefficients add parameters without
changing them.
"""

import math
import re

import numpy as np
import pytest

import tembrel

NONE = (0, 0, 0, 0)
KEYS = ["ljung_box_stat", "ljung_box_pvalue", "ljung_box_df", "jarque_bera_stat",
        "jarque_bera_pvalue", "het_stat", "het_pvalue"]
RNG = np.random.default_rng(5)
Y = np.cumsum(RNG.standard_normal(150)) * 0.2 + RNG.standard_normal(150)


def white_noise(x, n_params=1):
    """Diagnostics of the white-noise model whose standardized residuals are x."""
    x = np.asarray(x, dtype=float)
    n_exog = n_params - 1
    exog = np.zeros((len(x), n_exog)) if n_exog else None
    return tembrel.sarimax_diagnostics(x, (0, 0, 0), NONE, np.r_[np.zeros(n_exog), 1.0],
                                       exog=exog)


# Direct formulas.

def ljung_box(x, n_params):
    n = len(x)
    lags = min(max(n // 5, 1), 10)
    d = x - x.mean()
    s2 = d @ d
    if s2 <= 0:
        return 0.0, lags
    r = np.array([d[:-k] @ d[k:] / s2 for k in range(1, lags + 1)])
    q = n * (n + 2) * np.sum(r**2 / (n - np.arange(1, lags + 1)))
    return q, (lags - n_params if n_params < lags else lags)


def jarque_bera(x):
    d = x - x.mean()
    var = np.mean(d**2)
    g1 = np.mean(d**3) / var**1.5
    g2 = np.mean(d**4) / var**2 - 3
    return len(x) / 6 * (g1**2 + g2**2 / 4)


def heteroskedasticity(x):
    """Harvey's H(h): sums of squares (not demeaned) of the last and first h."""
    h = int(math.floor(len(x) / 3 + 0.5))
    return np.sum(x[-h:] ** 2) / np.sum(x[:h] ** 2), h


# (y, order, params, keyword arguments)
SOURCES = {
    "white-noise-7": (RNG.standard_normal(7), (0, 0, 0), [1.0], {}),
    "white-noise-200": (RNG.standard_normal(200) ** 3, (0, 0, 0), [1.0], {}),
    "arma11": (Y, (1, 0, 1), [0.7, -0.2, 1.3], {}),
    "arima011-constant-concentrated": (Y, (0, 1, 1), [0.05, 0.3], {"trend": "c",
                                                                   "concentrate_scale": True}),
    "arima110-simple-differencing": (Y, (1, 1, 0), [0.2, 0.9], {"simple_differencing": True}),
}


def standardized(name):
    y, order, params, kwargs = SOURCES[name]
    res = tembrel.sarimax_residuals(y, order, NONE, np.array(params), **kwargs)
    burn = 0 if kwargs.get("simple_differencing") else order[1]
    return np.array(res["standardized_residuals"])[burn:]


def diagnostics(name):
    y, order, params, kwargs = SOURCES[name]
    return tembrel.sarimax_diagnostics(y, order, NONE, np.array(params), **kwargs)


@pytest.mark.parametrize("name", list(SOURCES), ids=list(SOURCES))
def test_statistics_follow_the_direct_formulas(name):
    x = standardized(name)
    n_params = len(SOURCES[name][2])
    out = diagnostics(name)
    assert list(out) == KEYS
    assert isinstance(out["ljung_box_df"], int)
    assert all(isinstance(out[k], float) for k in KEYS if k != "ljung_box_df")
    q, df = ljung_box(x, n_params)
    assert out["ljung_box_stat"] == pytest.approx(q, rel=1e-10)
    assert out["ljung_box_df"] == df
    assert out["jarque_bera_stat"] == pytest.approx(jarque_bera(x), rel=1e-10)
    het, _ = heteroskedasticity(x)
    assert out["het_stat"] == pytest.approx(het, rel=1e-10)


@pytest.mark.parametrize("name", list(SOURCES), ids=list(SOURCES))
def test_pvalues_are_the_distribution_tails(name):
    stats = pytest.importorskip("scipy.stats")
    x = standardized(name)
    out = diagnostics(name)
    assert out["ljung_box_pvalue"] == pytest.approx(
        stats.chi2.sf(out["ljung_box_stat"], out["ljung_box_df"]), rel=1e-9, abs=1e-300)
    assert out["jarque_bera_pvalue"] == pytest.approx(
        stats.chi2.sf(out["jarque_bera_stat"], 2), rel=1e-9, abs=1e-300)
    _, h = heteroskedasticity(x)
    c = stats.f.cdf(out["het_stat"], h, h)
    assert out["het_pvalue"] == pytest.approx(2 * min(c, 1 - c), rel=1e-9, abs=1e-15)


@pytest.mark.parametrize("name", list(SOURCES), ids=list(SOURCES))
def test_jarque_bera_agrees_with_scipy(name):
    stats = pytest.importorskip("scipy.stats")
    ref = stats.jarque_bera(standardized(name))
    out = diagnostics(name)
    assert out["jarque_bera_stat"] == pytest.approx(ref.statistic, rel=1e-10)
    assert out["jarque_bera_pvalue"] == pytest.approx(ref.pvalue, rel=1e-8, abs=1e-300)


@pytest.mark.parametrize("name", list(SOURCES), ids=list(SOURCES))
def test_ljung_box_agrees_with_statsmodels(name):
    diag = pytest.importorskip("statsmodels.stats.diagnostic")
    x = standardized(name)
    out = diagnostics(name)
    lags = min(max(len(x) // 5, 1), 10)
    n_params = len(SOURCES[name][2])
    if n_params >= lags:
        pytest.skip("statsmodels would leave no degrees of freedom here")
    ref = diag.acorr_ljungbox(x, lags=[lags], model_df=n_params)
    assert out["ljung_box_stat"] == pytest.approx(float(ref["lb_stat"].iloc[0]), rel=1e-10)
    assert out["ljung_box_pvalue"] == pytest.approx(float(ref["lb_pvalue"].iloc[0]), rel=1e-8)


F22 = lambda h: 2 * min(c := h / (1 + h), 1 - c)  # noqa: E731  (F(2, 2) cdf: x/(1+x))

# (residuals, parameter count, expected dict)
EDGE_CASES = {
    # L = 1 and r_1 = 0; sigma^2 = 2/3, g2 = -1.5, JB = 0.5 * 0.5625; h = 1: no test.
    "n3": ([1.0, 2.0, 3.0], 1,
           dict(ljung_box_stat=0.0, ljung_box_pvalue=1.0, ljung_box_df=1,
                jarque_bera_stat=0.28125, jarque_bera_pvalue=math.exp(-0.28125 / 2),
                het_stat=1.0, het_pvalue=1.0)),
    # The parameters would exceed L = 1: nothing is subtracted.
    "n3-many-parameters": ([1.0, 2.0, 3.0], 4,
                           dict(ljung_box_stat=0.0, ljung_box_pvalue=1.0, ljung_box_df=1)),
    "constant": (np.zeros(9), 1,
                 dict(ljung_box_stat=0.0, ljung_box_pvalue=1.0, ljung_box_df=1,
                      jarque_bera_stat=0.0, jarque_bera_pvalue=1.0,
                      het_stat=math.inf, het_pvalue=0.0)),
    # h = 2: (1, 3) against (2, 8), sums of squares 10 and 68; the middle is not used.
    "n6-blocks": ([1.0, 3.0, 100.0, -50.0, 2.0, 8.0], 1, dict(het_stat=6.8, het_pvalue=F22(6.8))),
    # 4/3 rounds to h = 1: no test.
    "n4": ([1.0, 3.0, 5.0, 20.0], 1, dict(het_stat=1.0, het_pvalue=1.0)),
    "n50-3-parameters": (RNG.standard_normal(50), 3, dict(ljung_box_df=7)),
    "n50-12-parameters": (RNG.standard_normal(50), 12, dict(ljung_box_df=10)),
}


@pytest.mark.parametrize("name", list(EDGE_CASES), ids=list(EDGE_CASES))
def test_edge_cases(name):
    x, n_params, expected = EDGE_CASES[name]
    out = white_noise(x, n_params)
    for key, value in expected.items():
        if key == "ljung_box_df" or math.isinf(value):
            assert out[key] == value, key
        else:
            assert out[key] == pytest.approx(value, rel=1e-12, abs=1e-15), key


def test_het_pvalue_is_symmetric_in_the_blocks():
    x = RNG.standard_normal(31) * np.linspace(0.5, 2.0, 31)
    h = 10
    swapped = np.r_[x[-h:], x[h:-h], x[:h]]
    a, b = white_noise(x), white_noise(swapped)
    assert a["het_stat"] > 1
    assert b["het_stat"] == pytest.approx(1 / a["het_stat"], rel=1e-12)
    assert b["het_pvalue"] == pytest.approx(a["het_pvalue"], rel=1e-10)
    # The other tests see the same values in another order.
    assert b["jarque_bera_stat"] == pytest.approx(a["jarque_bera_stat"], rel=1e-12)


def test_simple_differencing_tests_the_differenced_residuals():
    out = tembrel.sarimax_diagnostics(Y, (0, 1, 0), NONE, np.array([1.0]),
                                      simple_differencing=True)
    q, df = ljung_box(np.diff(Y), 1)
    assert out["ljung_box_stat"] == pytest.approx(q, rel=1e-10)
    assert out["ljung_box_df"] == df
    assert out["jarque_bera_stat"] == pytest.approx(jarque_bera(np.diff(Y)), rel=1e-10)
    assert out["het_stat"] == pytest.approx(heteroskedasticity(np.diff(Y))[0], rel=1e-10)


REFUSED = {
    "parameter-length": (dict(params=np.array([0.5, 1.0, 2.0])), ValueError,
                         "parameter length mismatch: expected 2, got 3"),
    "strided-y": (dict(y=Y[::2]), TypeError,
                  "The given array is not contiguous or is misaligned."),
    "inf-in-y": (dict(y=np.r_[Y[:-1], -np.inf]), ValueError,
                 "input time series contains Inf values; a missing value is NaN"),
    "exog-rows": (dict(exog=np.ones((len(Y) - 1, 1)), params=np.array([0.0, 0.5, 1.0])),
                  ValueError, f"exog has {len(Y) - 1} rows but endog has {len(Y)} observations; "
                  "they must match"),
    "unknown-trend": (dict(trend="C"), ValueError,
                      "unknown trend 'C', expected one of: 'n', 'c', 't', 'ct'"),
}


@pytest.mark.parametrize("name", list(REFUSED), ids=list(REFUSED))
def test_refused_requests(name):
    kwargs, exc, message = REFUSED[name]
    kwargs = {"y": Y, "order": (1, 0, 0), "seasonal": NONE, "params": np.array([0.5, 1.0]),
              **kwargs}
    with pytest.raises(exc, match=re.escape(message) + "$"):
        tembrel.sarimax_diagnostics(**kwargs)
