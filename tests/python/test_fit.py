"""Maximum-likelihood fits.

The airline model anchors the estimates to published values; a table of
models is fitted by every method and each result must reach the best
likelihood found; hard inputs must give a result or the documented error;
results repeat exactly, also after a fork.
"""

import math
import os
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import tembrel

AIRLINE = Path(__file__).resolve().parents[2] / "examples" / "data" / "airline.csv"
METHODS = ["lbfgsb", "lbfgsb-multi", "lbfgsb-adaptive", "lbfgsb-hybrid", "lbfgsb-strict",
           "lbfgsb_single", "lbfgs", "bfgs", "trust-region", "profile-trust-region",
           "nelder-mead", "nm"]
KEYS = ["params", "loglike", "scale", "aic", "bic", "n_obs", "n_params", "n_iter",
        "converged", "method", "warnings"]


def log_airline():
    rows = [ln.split(",") for ln in AIRLINE.read_text().splitlines() if ln[:1].isdigit()]
    return np.log(np.array([float(r[1]) for r in rows]))


def arma(n, phi=(), theta=(), seed=0, burn=200):
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n + burn)
    y = np.zeros(n + burn)
    for t in range(n + burn):
        y[t] = e[t]
        for i, a in enumerate(phi, 1):
            if t >= i:
                y[t] += a * y[t - i]
        for j, b in enumerate(theta, 1):
            if t >= j:
                y[t] += b * e[t - j]
    return y[burn:]


# ---------------------------------------------------------------------------
# Published estimates: Box, Jenkins and Reinsel, the airline model on log
# passengers (theta = -0.4018, Theta = -0.5569, sigma = 0.03672, loglike 244.697).


@pytest.mark.parametrize("simple_differencing", [True, False], ids=["differenced", "states"])
def test_airline_reproduces_the_published_estimates(simple_differencing):
    y = log_airline()
    r = tembrel.sarimax_fit(y, (0, 1, 1), (0, 1, 1, 12),
                            simple_differencing=simple_differencing)
    theta, big_theta, sigma2 = r["params"]
    assert theta == pytest.approx(-0.4018, abs=1e-3)
    assert big_theta == pytest.approx(-0.5569, abs=1e-3)
    assert math.sqrt(sigma2) == pytest.approx(0.03672, abs=1e-3)
    if simple_differencing:
        assert r["loglike"] == pytest.approx(244.697, abs=1e-3)
    assert r["n_obs"] == (131 if simple_differencing else 144)
    assert r["n_params"] == 3
    assert r["aic"] == pytest.approx(-2 * r["loglike"] + 2 * 3)
    assert r["bic"] == pytest.approx(-2 * r["loglike"] + 3 * math.log(r["n_obs"]))
    assert r["converged"]
    assert list(r) == KEYS
    assert r["warnings"] == []


# ---------------------------------------------------------------------------
# Every method on a table of models.


def model_table():
    rng = np.random.default_rng(7)
    x = rng.standard_normal((300, 2))
    drift = np.cumsum(arma(300, (0.5,), (0.3,), seed=4) + 0.2)
    seasonal = log_airline()
    return [
        ("AR(2)", arma(300, (0.5, -0.3), seed=1), (2, 0, 0), (0, 0, 0, 0), {}),
        ("MA(1)", arma(300, (), (0.6,), seed=2), (0, 0, 1), (0, 0, 0, 0), {}),
        ("ARMA(1,1)", arma(300, (0.7,), (-0.3,), seed=3), (1, 0, 1), (0, 0, 0, 0), {}),
        ("ARIMA(1,1,1) drift", drift, (1, 1, 1), (0, 0, 0, 0), {"trend": "t"}),
        ("airline", seasonal, (0, 1, 1), (0, 1, 1, 12), {}),
        ("ARMA(1,1) + exog", arma(300, (0.5,), (0.2,), seed=5) + x @ [1.0, -0.5],
         (1, 0, 1), (0, 0, 0, 0), {"exog": x}),
        ("AR(1) concentrated", arma(300, (0.6,), seed=6), (1, 0, 0), (0, 0, 0, 0),
         {"concentrate_scale": True}),
    ]


@pytest.mark.parametrize("name,y,order,seasonal,kw", model_table(),
                         ids=[m[0] for m in model_table()])
def test_every_method_reaches_the_best_likelihood(name, y, order, seasonal, kw):
    results = {m: tembrel.sarimax_fit(y, order, seasonal, method=m, **kw) for m in METHODS}
    best = max(r["loglike"] for r in results.values())
    for m, r in results.items():
        assert r["loglike"] >= best - 0.01, (m, r["method"], r["loglike"], best)
        assert np.all(np.isfinite(r["params"]))
    assert results["nm"] == results["nelder-mead"]
    assert results["nm"]["method"] == "nelder-mead"
    assert results["lbfgsb-strict"]["method"] == "lbfgsb-strict"
    assert results["lbfgsb-hybrid"]["method"] == "lbfgsb-hybrid"


def test_repeated_fits_are_identical():
    y = arma(200, (0.6,), (0.3,), seed=9)
    for method in ["lbfgsb", "lbfgsb-multi", "lbfgsb-hybrid", "lbfgsb-adaptive"]:
        first = tembrel.sarimax_fit(y, (1, 0, 1), (0, 0, 0, 0), method=method)
        assert tembrel.sarimax_fit(y, (1, 0, 1), (0, 0, 0, 0), method=method) == first


def test_defaults_passed_explicitly_give_the_same_fit():
    y = arma(150, (0.4,), seed=10)
    implicit = tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0))
    explicit = tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), start_params=None,
                                   method="lbfgsb", maxiter=500)
    assert implicit == explicit


# ---------------------------------------------------------------------------
# The driver's special paths.


def test_simple_autoregression_answers_from_its_start_values():
    y = arma(300, (0.5, -0.2, 0.1), seed=11)
    r = tembrel.sarimax_fit(y, (3, 0, 0), (0, 0, 0, 0), concentrate_scale=True)
    assert (r["method"], r["n_params"], r["n_iter"], r["converged"]) == ("burg-direct", 4, 0, True)
    assert tembrel.sarimax_fit(y, (3, 0, 0), (0, 0, 0, 0))["method"] == "lbfgsb"
    strict = tembrel.sarimax_fit(y, (3, 0, 0), (0, 0, 0, 0), concentrate_scale=True,
                                 method="lbfgsb-strict")
    assert strict["method"] == "lbfgsb-strict"
    assert tembrel.sarimax_fit(y, (3, 0, 0), (0, 0, 0, 0), concentrate_scale=True,
                               maxiter=0)["method"] == "burg-direct"


def test_zero_budget_and_empty_models():
    y = arma(100, (0.5,), seed=12)
    r = tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), start_params=np.array([0.3, 2.0]),
                            maxiter=0)
    assert (r["params"], r["n_iter"], r["converged"], r["method"]) == ([0.3, 2.0], 0, False,
                                                                        "lbfgsb")
    assert r["loglike"] == tembrel.sarimax_loglike(y, (1, 0, 0), (0, 0, 0, 0), np.array([0.3, 2.0]))
    empty = tembrel.sarimax_fit(y, (0, 0, 0), (0, 0, 0, 0), concentrate_scale=True, method="bfgs")
    assert (empty["params"], empty["method"], empty["n_iter"], empty["converged"],
            empty["n_params"]) == ([], "bfgs", 0, True, 1)


def test_errors():
    y = arma(100, (0.5,), seed=13)
    names = ", ".join(METHODS)
    with pytest.raises(RuntimeError, match=re.escape(
            f"optimization failed: unknown method: 'LBFGSB'. Valid methods: {names}")):
        tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), method="LBFGSB")
    with pytest.raises(ValueError, match=re.escape(
            "start_params length mismatch: expected 2, got 3")):
        tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), start_params=np.zeros(3))
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        tembrel.sarimax_fit(np.repeat(y, 2)[::2], (1, 0, 0), (0, 0, 0, 0))
    with pytest.raises(TypeError, match="The given array is not contiguous or is misaligned."):
        tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), start_params=np.zeros(4)[::2])
    with pytest.raises(ValueError, match="variance sigma2 must be positive"):
        tembrel.sarimax_fit(y, (1, 0, 0), (0, 0, 0, 0), start_params=np.array([0.1, -1.0]))


def test_minimum_length():
    # ARMA(1,1): max(n_params, k_states + 1) = 3 observations are too few.
    with pytest.raises(ValueError, match=re.escape(
            "Not enough observations: n=3 <= minimum required 3 for model order")):
        tembrel.sarimax_fit(np.array([0.1, -0.4, 0.3]), (1, 0, 1), (0, 0, 0, 0))
    r = tembrel.sarimax_fit(np.array([0.1, -0.4, 0.3, 0.2]), (1, 0, 1), (0, 0, 0, 0))
    assert np.all(np.isfinite(r["params"]))


# ---------------------------------------------------------------------------
# Inputs that must not hang or crash.


@pytest.mark.parametrize("y,order", [
    (np.full(60, 3.0), (1, 0, 1)),
    (arma(200, (0.5,), (0.3,), seed=14) * 1e12, (1, 0, 1)),
    (arma(200, (0.5,), (0.3,), seed=15) * 1e-12, (1, 0, 1)),
    (np.cumsum(arma(300, (0.999,), seed=16)), (1, 0, 0)),
    (arma(200, (0.9999,), (-0.9999,), seed=17), (1, 0, 1)),
], ids=["constant", "huge", "tiny", "near-unit-root", "cancelling"])
@pytest.mark.parametrize("maxiter", [None, 0, 1])
def test_hard_inputs_give_a_result_or_the_documented_error(y, order, maxiter):
    try:
        r = tembrel.sarimax_fit(y, order, (0, 0, 0, 0), maxiter=maxiter)
    except (ValueError, RuntimeError) as error:
        assert str(error).split(":")[0] in {"data error", "optimization failed",
                                            "invalid input"}, str(error)
        return
    assert list(r) == KEYS
    if maxiter == 0:
        assert r["n_iter"] == 0


def test_scaled_series_scale_the_estimates():
    y = arma(200, (0.5,), (0.3,), seed=18)
    base = tembrel.sarimax_fit(y, (1, 0, 1), (0, 0, 0, 0))
    huge = tembrel.sarimax_fit(y * 1e6, (1, 0, 1), (0, 0, 0, 0))
    np.testing.assert_allclose(huge["params"][:2], base["params"][:2], atol=1e-3)
    assert huge["params"][2] == pytest.approx(base["params"][2] * 1e12, rel=1e-3)


# ---------------------------------------------------------------------------
# Warnings.


def cancelling_fit(**kw):
    # White noise fitted by ARMA(1,1) ends on the ridge phi = -theta.
    y = np.random.default_rng(19).standard_normal(400)
    return tembrel.sarimax_fit(y, (1, 0, 1), (0, 0, 0, 0), method="lbfgsb-strict",
                               start_params=np.array([0.5, -0.5, 1.0]), **kw)


def test_near_cancellation_is_a_warning():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = cancelling_fit()
    text = ("near-cancellation detected in fitted ARMA(1,1) parameters (min inverted-root "
            "distance < 0.05). Model may be non-identifiable.")
    assert r["warnings"] == [text]
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, text)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match=re.escape(text)):
            cancelling_fit()


def test_a_fit_without_warnings_issues_none():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        r = tembrel.sarimax_fit(arma(150, (0.5,), seed=20), (1, 0, 0), (0, 0, 0, 0))
    assert r["warnings"] == [] and caught == []


# ---------------------------------------------------------------------------
# Fork after parallel starts: the child's fit takes the sequential path.


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_fit_in_a_child_forked_after_parallel_starts():
    y = arma(200, (0.6,), (0.3,), seed=21)
    parent = tembrel.sarimax_fit(y, (1, 0, 1), (0, 0, 0, 0), method="lbfgsb-multi")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child = tembrel.sarimax_fit(y, (1, 0, 1), (0, 0, 0, 0), method="lbfgsb-multi")
            code = 0 if abs(child["loglike"] - parent["loglike"]) < 1e-6 else 2
        finally:
            os.write(write, bytes([code]))
            os._exit(0)
    os.close(write)
    _, status = os.waitpid(pid, 0)
    assert os.read(read, 1) == bytes([0])
    os.close(read)
