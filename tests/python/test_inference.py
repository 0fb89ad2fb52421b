"""Standard errors and their companions from sarimax_inference.

The "hessian" covariance of a fitted model is checked against the inverse of
a central-difference Hessian of sarimax_loglike taken here in the natural
parameters; the "opg" covariance against the outer product of per-observation
scores obtained by central differences of the log-likelihood terms
l_t = -(log 2 pi + log F_t + v_t^2 / F_t) / 2, with v_t and F_t read from
sarimax_residuals (its prediction variances are F_t when the scale is not
concentrated). A missing value (NaN) adds no term: its score row is zero.
"""

import math
import re

import numpy as np
import pytest

import tembrel

NONE = (0, 0, 0, 0)
KEYS = ["method", "std_err", "z_stat", "p_value", "ci_lower", "ci_upper", "cov_params",
        "n_params", "status", "message"]
WIDTH_95 = 3.919927969080107  # 2 * Phi^-1(0.975)


def simulate_arma(n, phi, theta, seed, sigma=1.0):
    rng = np.random.default_rng(seed)
    e = rng.standard_normal(n + 50) * sigma
    u = np.zeros(n + 50)
    for t in range(1, n + 50):
        u[t] = phi * u[t - 1] + e[t] + theta * e[t - 1]
    return u[50:]


RNG = np.random.default_rng(11)
N = 240
X = (np.sin(0.1 * np.arange(N)) + 0.3 * RNG.standard_normal(N))[:, None]
Y_ARMA = simulate_arma(N, 0.6, 0.3, seed=1)
Y_REG = 1.0 + 2.0 * X[:, 0] + simulate_arma(N, 0.5, 0.0, seed=2)
# Integrated: the regression holds between first differences.
Y_INT = np.cumsum(0.3 + 1.5 * X[:, 0] + simulate_arma(N, 0.4, 0.0, seed=3))
X_INT = np.cumsum(X[:, 0])[:, None]
# Gaps: single values, a run of eight, the first and the last value.
GAPS = [0, 17, 60, 61, 62, 63, 64, 65, 66, 67, 150, N - 1]
Y_ARMA_GAPPED = Y_ARMA.copy()
Y_ARMA_GAPPED[GAPS] = np.nan

# Models: (y, order, keyword arguments).
MODELS = {
    "arma11": (Y_ARMA, (1, 0, 1), {}),
    "ar1-constant-regressor": (Y_REG, (1, 0, 0), {"exog": X, "trend": "c"}),
    "arma11-concentrated": (Y_ARMA, (1, 0, 1), {"concentrate_scale": True}),
    "arima110-simple-differencing": (Y_INT, (1, 1, 0),
                                     {"exog": X_INT, "trend": "c", "simple_differencing": True}),
    "arma11-gapped": (Y_ARMA_GAPPED, (1, 0, 1), {}),
}


def fd_hessian(f, theta, rel=1e-4):
    theta = np.asarray(theta, dtype=float)
    m = len(theta)
    h = rel * np.maximum(np.abs(theta), 0.1)
    hess = np.empty((m, m))
    for i in range(m):
        for j in range(i, m):
            def at(si, sj):
                p = theta.copy()
                p[i] += si * h[i]
                p[j] += sj * h[j]
                return f(p)
            hess[i, j] = hess[j, i] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (
                4 * h[i] * h[j])
    return hess


def observation_terms(y, order, params, kwargs):
    out = tembrel.sarimax_residuals(y, order, NONE, np.asarray(params), **kwargs)
    v = np.array(out["residuals"])
    f = np.array(out["prediction_variances"])
    return np.nan_to_num(-0.5 * (np.log(2 * np.pi) + np.log(f) + v * v / f), nan=0.0)


def fd_scores(y, order, theta, kwargs, burn, rel=1e-4):
    theta = np.asarray(theta, dtype=float)
    h = rel * np.maximum(np.abs(theta), 1.0)
    cols = []
    for i in range(len(theta)):
        plus, minus = theta.copy(), theta.copy()
        plus[i] += h[i]
        minus[i] -= h[i]
        lp = observation_terms(y, order, plus, kwargs)
        lm = observation_terms(y, order, minus, kwargs)
        cols.append((lp - lm)[burn:] / (2 * h[i]))
    return np.column_stack(cols)


@pytest.fixture(scope="module")
def fitted():
    cache = {}

    def get(name):
        if name not in cache:
            y, order, kwargs = MODELS[name]
            fit = tembrel.sarimax_fit(y, order, NONE, **kwargs)
            assert fit["converged"]
            cache[name] = np.array(fit["params"])
        return cache[name]
    return get


@pytest.mark.parametrize("name", list(MODELS), ids=list(MODELS))
def test_hessian_covariance_inverts_the_curvature_in_natural_parameters(fitted, name):
    y, order, kwargs = MODELS[name]
    theta = fitted(name)
    hess = fd_hessian(lambda p: tembrel.sarimax_loglike(y, order, NONE, p, **kwargs), theta)
    cov = np.linalg.inv(-hess)
    out = tembrel.sarimax_inference(y, order, NONE, theta, **kwargs)
    assert out["status"] == "ok" and out["message"] is None
    np.testing.assert_allclose(out["std_err"], np.sqrt(np.diag(cov)), rtol=1e-4)
    np.testing.assert_allclose(np.reshape(out["cov_params"], cov.shape), cov, rtol=1e-3,
                               atol=1e-4 * np.abs(cov).max())


# Stationary starts without differencing states: every term counts.
OPG_MODELS = ["arma11", "ar1-constant-regressor", "arima110-simple-differencing",
              "arma11-gapped"]


@pytest.mark.parametrize("name", OPG_MODELS, ids=OPG_MODELS)
def test_opg_covariance_is_the_outer_product_of_the_observation_scores(fitted, name):
    y, order, kwargs = MODELS[name]
    theta = fitted(name)
    g = fd_scores(y, order, theta, kwargs, burn=0)
    cov = np.linalg.inv(g.T @ g)
    out = tembrel.sarimax_inference(y, order, NONE, theta, method="opg", **kwargs)
    assert out["status"] == "ok"
    np.testing.assert_allclose(out["std_err"], np.sqrt(np.diag(cov)), rtol=1e-6)


def test_opg_off_the_optimum_with_differencing_states():
    # Without simple differencing the first d values are burnt in: the scores
    # are those of the remaining terms, at any parameter point.
    theta = np.array([0.3, -0.2, 1.1])
    g = fd_scores(Y_INT, (1, 1, 1), theta, {}, burn=1)
    cov = np.linalg.inv(g.T @ g)
    out = tembrel.sarimax_inference(Y_INT, (1, 1, 1), NONE, theta, method="opg")
    np.testing.assert_allclose(out["std_err"], np.sqrt(np.diag(cov)), rtol=1e-6)


def test_opg_with_a_fully_diffuse_start_counts_only_the_scored_terms():
    # Without enforced stationarity the start is diffuse in every state, and
    # the first k_states = 2 terms are left out of the likelihood.
    theta = np.array([0.5, 0.2, 1.0])
    kwargs = {"enforce_stationarity": False}
    g = fd_scores(Y_ARMA, (1, 0, 1), theta, kwargs, burn=2)
    cov = np.linalg.inv(g.T @ g)
    out = tembrel.sarimax_inference(Y_ARMA, (1, 0, 1), NONE, theta, method="opg", **kwargs)
    np.testing.assert_allclose(out["std_err"], np.sqrt(np.diag(cov)), rtol=1e-6)


@pytest.mark.parametrize("method", ["hessian", "opg"])
def test_simple_differencing_is_inference_on_the_differenced_model(fitted, method):
    # Both covariances belong to the likelihood that the filter computes: that
    # of the differenced series with differenced regressors.
    y, order, kwargs = MODELS["arima110-simple-differencing"]
    theta = fitted("arima110-simple-differencing")
    out = tembrel.sarimax_inference(y, order, NONE, theta, method=method, **kwargs)
    ref = tembrel.sarimax_inference(np.diff(y), (1, 0, 0), NONE, theta, method=method,
                                    exog=np.diff(kwargs["exog"], axis=0), trend="c")
    np.testing.assert_allclose(out["cov_params"], ref["cov_params"], rtol=1e-9)


@pytest.mark.parametrize("method", ["hessian", "opg"])
def test_flat_direction_gives_a_partial_result(fitted, method):
    # A regressor that is identically zero: the likelihood is flat along its
    # coefficient. The other standard errors are those of the model without it.
    # (At the optimum, where the Hessian of the mapped coordinates is that of
    # the natural ones.)
    zeros = np.zeros((len(Y_ARMA), 1))
    params = np.r_[0.0, fitted("arma11")]
    out = tembrel.sarimax_inference(Y_ARMA, (1, 0, 1), NONE, params, method=method, exog=zeros)
    assert out["status"] == "partial"
    assert out["message"] == "1 of 4 parameters have non-finite SE (singular information matrix)"
    assert math.isnan(out["std_err"][0]) and math.isnan(out["z_stat"][0])
    assert math.isnan(out["p_value"][0]) and math.isnan(out["ci_lower"][0])
    ref = tembrel.sarimax_inference(Y_ARMA, (1, 0, 1), NONE, params[1:], method=method)
    np.testing.assert_allclose(out["std_err"][1:], ref["std_err"], rtol=1e-8)


@pytest.mark.parametrize("method", ["hessian", "opg"])
def test_result_layout_and_derived_quantities(method):
    params = np.array([0.55, 0.25, 1.1])
    out = tembrel.sarimax_inference(Y_ARMA, (1, 0, 1), NONE, params, method=method)
    assert list(out) == KEYS
    assert out["method"] == method and out["n_params"] == 3
    assert out["status"] == "ok" and out["message"] is None
    for key in KEYS[1:7]:
        assert all(isinstance(v, float) for v in out[key]), key
    cov = np.reshape(out["cov_params"], (3, 3))
    np.testing.assert_allclose(cov, cov.T, rtol=1e-10, atol=1e-14)
    se = np.array(out["std_err"])
    np.testing.assert_allclose(se, np.sqrt(np.diag(cov)), rtol=1e-15)
    z = params / se
    np.testing.assert_allclose(out["z_stat"], z, rtol=1e-15)
    p = [math.erfc(abs(v) / math.sqrt(2)) for v in z]
    np.testing.assert_allclose(out["p_value"], p, rtol=1e-12)
    width = np.array(out["ci_upper"]) - np.array(out["ci_lower"])
    np.testing.assert_allclose(width, WIDTH_95 * se, rtol=1e-14)
    np.testing.assert_allclose((np.array(out["ci_upper"]) + out["ci_lower"]) / 2, params,
                               rtol=1e-14)


@pytest.mark.parametrize("alpha", [0.5, 0.1, 0.01, 1e-6])
def test_interval_level_follows_alpha(alpha):
    norm = pytest.importorskip("scipy.stats").norm
    out = tembrel.sarimax_inference(Y_ARMA, (1, 0, 0), NONE, np.array([0.6, 1.2]), alpha=alpha)
    half = (np.array(out["ci_upper"]) - out["ci_lower"]) / 2
    np.testing.assert_allclose(half / out["std_err"], norm.isf(alpha / 2), rtol=1e-13)


@pytest.mark.parametrize("method", ["hessian", "opg", "OPG", "unknown"])
def test_model_without_parameters_is_empty_and_ok(method):
    out = tembrel.sarimax_inference(Y_ARMA, (0, 0, 0), NONE, np.array([]), method=method,
                                    concentrate_scale=True)
    assert out == {"method": method, "std_err": [], "z_stat": [], "p_value": [], "ci_lower": [],
                   "ci_upper": [], "cov_params": [], "n_params": 0, "status": "ok",
                   "message": None}


BAD_Y = np.r_[np.inf, Y_ARMA[1:]]
P_AR1 = np.array([0.5, 1.0])
# (kwargs, exception, message)
REFUSED = {
    # alpha is checked before the series is looked at.
    "alpha-zero-before-y": (dict(y=BAD_Y, params=P_AR1, alpha=0.0), ValueError,
                            "alpha must be in (0, 1), got 0"),
    "alpha-one": (dict(params=P_AR1, alpha=1.0), ValueError, "alpha must be in (0, 1), got 1"),
    "alpha-negative": (dict(y=Y_ARMA[::2], params=P_AR1, alpha=-0.25), ValueError,
                       "alpha must be in (0, 1), got -0.25"),
    "strided-y": (dict(y=Y_ARMA[::2], params=P_AR1), TypeError,
                  "The given array is not contiguous or is misaligned."),
    "inf-in-y": (dict(y=BAD_Y, params=P_AR1), ValueError,
                 "input time series contains Inf values; a missing value is NaN"),
    "parameter-length": (dict(params=np.array([0.5, 1.0, 2.0])), ValueError,
                         "parameter length mismatch: expected 2, got 3"),
    "method-upper-case": (dict(params=P_AR1, method="OPG"), ValueError,
                          "invalid input: unknown inference method 'OPG', "
                          "expected 'hessian' or 'opg'"),
    "method-unknown": (dict(params=P_AR1, method="sandwich"), ValueError,
                       "invalid input: unknown inference method 'sandwich', "
                       "expected 'hessian' or 'opg'"),
    "negative-variance": (dict(params=np.array([0.5, -1.0])), ValueError,
                          "data error: variance sigma2 must be positive, got -1"),
    # phi within 1e-16 of the unit root: the stationary transform is flat to
    # double precision, so its Jacobian is singular.
    "saturated-transform": (dict(params=np.array([1 - 1e-16, 1.0])), ValueError,
                            "data error: transform Jacobian is singular; "
                            "cannot map the Hessian to constrained space"),
}


@pytest.mark.parametrize("name", list(REFUSED), ids=list(REFUSED))
def test_refused_requests(name):
    kwargs, exc, message = REFUSED[name]
    kwargs = {"y": Y_ARMA, "order": (1, 0, 0), "seasonal": NONE, **kwargs}
    with pytest.raises(exc, match=re.escape(message) + "$"):
        tembrel.sarimax_inference(**kwargs)


@pytest.mark.parametrize("value", [1, "hessian".encode(), None], ids=["int", "bytes", "none"])
def test_method_must_be_text(value):
    with pytest.raises(TypeError, match="method"):
        tembrel.sarimax_inference(Y_ARMA, (1, 0, 0), NONE, P_AR1, method=value)
