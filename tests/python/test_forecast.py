"""Forecasts and residuals at fixed parameters.

The stationary forecast is checked against the conditional normal distribution
of the future given the whole sample, with the ARMA(1,1) autocovariances in
closed form. Models with differencing states, a trend and a regressor are
checked against a dense Kalman filter and a propagation written here from the
model's definition. Under simple differencing the forecasts are integrated by
hand from a closed-form forecast of the differenced series.
"""

import math
import re

import numpy as np
import pytest

import tembrel

RNG = np.random.default_rng(2024)
Y = RNG.standard_normal(60).cumsum() * 0.3 + RNG.standard_normal(60)
Z_975 = 1.959963986  # the rational approximation's value at 0.975


def arma11_autocov(phi, theta, sigma2, lags):
    g0 = sigma2 * (1 + 2 * phi * theta + theta**2) / (1 - phi**2)
    g1 = sigma2 * (1 + phi * theta) * (phi + theta) / (1 - phi**2)
    return np.array([g0] + [g1 * phi ** (k - 1) for k in range(1, lags)])


def test_arma11_forecast_is_the_conditional_normal_distribution():
    phi, theta, sigma2 = 0.6, 0.3, 2.0
    n, steps = 40, 5
    y = Y[:n] - Y[:n].mean()
    out = tembrel.sarimax_forecast(y, (1, 0, 1), (0, 0, 0, 0), np.array([phi, theta, sigma2]),
                                   steps=steps)
    assert list(out) == ["mean", "variance", "ci_lower", "ci_upper"]
    gamma = arma11_autocov(phi, theta, sigma2, n + steps)
    idx = np.arange(n + steps)
    cov = gamma[np.abs(idx[:, None] - idx[None, :])]
    so, sf = cov[:n, :n], cov[n:, :n]
    mean = sf @ np.linalg.solve(so, y)
    var = np.diag(cov[n:, n:] - sf @ np.linalg.solve(so, sf.T))
    np.testing.assert_allclose(out["mean"], mean, rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(out["variance"], var, rtol=1e-8)
    half = Z_975 * np.sqrt(var)
    np.testing.assert_allclose(out["ci_lower"], mean - half, rtol=1e-8, atol=1e-9)
    np.testing.assert_allclose(out["ci_upper"], mean + half, rtol=1e-8, atol=1e-9)


def test_arima011_with_ct_trend_and_regressor_matches_a_dense_propagation():
    c0, c1, beta, theta, sigma2 = 0.3, 0.02, 1.5, -0.4, 0.7
    n, steps = 50, 6
    x = RNG.standard_normal(n)
    y = Y[:n] + beta * x
    future = RNG.standard_normal((steps + 2, 1))  # rows past `steps` are ignored
    out = tembrel.sarimax_forecast(
        y, (0, 1, 1), (0, 0, 0, 0), np.array([c0, c1, beta, theta, sigma2]), steps=steps,
        alpha=0.1, exog=x[:, None], future_exog=future, trend="ct")

    # State (level, ARMA output, MA memory): the level adds the ARMA output,
    # which receives tau(t) = c0 + c1 t on its way out of period t.
    T = np.array([[1.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.0, 0.0, 0.0]])
    Z = np.array([1.0, 1.0, 0.0])
    R = np.array([0.0, 1.0, theta])
    RQR = sigma2 * np.outer(R, R)
    tau = lambda t: c0 + c1 * t  # noqa: E731
    # Start: level diffuse, the MA(1) block at its stationary distribution.
    a = np.array([0.0, tau(0), 0.0])
    P = np.zeros((3, 3))
    P[0, 0] = 1e6
    P[1:, 1:] = sigma2 * np.array([[1 + theta**2, theta], [theta, theta**2]])
    for t in range(n):
        v = y[t] - Z @ a - beta * x[t]
        pz = P @ Z
        f = Z @ pz
        a = a + pz * v / f
        P = P - np.outer(pz, pz) / f
        a = T @ a
        a[1] += tau(t)
        P = T @ P @ T.T + RQR
    z = 1.6448536269514722  # norm.ppf(0.95)
    for h in range(steps):
        mean = Z @ a + beta * future[h, 0]
        var = Z @ P @ Z
        assert out["mean"][h] == pytest.approx(mean, rel=1e-7, abs=1e-7)
        assert out["variance"][h] == pytest.approx(var, rel=1e-7)
        assert out["ci_upper"][h] - out["ci_lower"][h] == pytest.approx(
            2 * z * math.sqrt(var), rel=1e-7)
        a = T @ a
        a[1] += tau(n + h)
        P = T @ P @ T.T + RQR


@pytest.mark.parametrize("alpha", [0.5, 0.2, 0.05, 0.01, 0.0001])
def test_interval_quantile_matches_the_normal_distribution(alpha):
    norm = pytest.importorskip("scipy.stats").norm
    out = tembrel.sarimax_forecast(np.zeros(20), (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 3.0]),
                                   steps=3, alpha=alpha)
    z = np.array(out["ci_upper"]) / np.sqrt(out["variance"])
    np.testing.assert_allclose(z, norm.ppf(1 - alpha / 2), rtol=1.2e-9)
    np.testing.assert_allclose(out["mean"], 0.0)


def test_simple_differencing_differences_the_regressors_like_the_likelihood():
    # (1 - L) y = beta (1 - L) x + u, u an AR(1). u at the last differenced
    # period is observed exactly, so the differenced forecasts are
    # beta * dx + phi^(h+1) u_last with variance sigma2 (1 + ... + phi^(2h));
    # the first future difference joins the sample's last row to the future.
    phi, beta, sigma2 = 0.5, 2.0, 0.8
    n, steps = 30, 5
    x = RNG.standard_normal(n).cumsum()
    y = 3.0 * x + Y[:n]
    future = RNG.standard_normal(steps).cumsum()[:, None] + x[-1]
    out = tembrel.sarimax_forecast(y, (1, 1, 0), (0, 0, 0, 0), np.array([beta, phi, sigma2]),
                                   steps=steps, exog=x[:, None], future_exog=future,
                                   simple_differencing=True)
    u_last = (y[-1] - y[-2]) - beta * (x[-1] - x[-2])
    dx = np.diff(np.r_[x[-1], future[:, 0]])
    h = np.arange(steps)
    dmean = beta * dx + phi ** (h + 1) * u_last
    np.testing.assert_allclose(out["mean"], y[-1] + np.cumsum(dmean), rtol=1e-10)
    # The error of y at step h is sum_i eps_i (1 - phi^(h-i+1)) / (1 - phi):
    # the errors of the differenced forecasts are correlated across horizons.
    weights = (1 - phi ** np.arange(1, steps + 1)) / (1 - phi)
    np.testing.assert_allclose(out["variance"], sigma2 * np.cumsum(weights ** 2), rtol=1e-10)
    # The filter saw the differenced regressors: its likelihood is that of the
    # same model written on the differenced data.
    ll = tembrel.sarimax_loglike(y, (1, 1, 0), (0, 0, 0, 0), np.array([beta, phi, sigma2]),
                                 exog=x[:, None], simple_differencing=True)
    ll_d = tembrel.sarimax_loglike(np.diff(y), (1, 0, 0), (0, 0, 0, 0),
                                   np.array([beta, phi, sigma2]), exog=np.diff(x)[:, None])
    assert ll == pytest.approx(ll_d, rel=1e-12)


def test_simple_differencing_constant_drift_rises_from_the_last_observation():
    c, sigma2 = 0.4, 1.3
    out = tembrel.sarimax_forecast(Y, (0, 1, 0), (0, 0, 0, 0), np.array([c, sigma2]), steps=4,
                                   trend="c", simple_differencing=True)
    np.testing.assert_allclose(out["mean"], Y[-1] + c * np.arange(1, 5), rtol=1e-12)
    np.testing.assert_allclose(out["variance"], sigma2 * np.arange(1, 5), rtol=1e-12)


def test_zero_steps_give_empty_lists_even_with_regressors():
    out = tembrel.sarimax_forecast(Y, (1, 0, 0), (0, 0, 0, 0), np.array([1.0, 0.5, 1.0]),
                                   steps=0, exog=np.ones((len(Y), 1)))
    assert out == {"mean": [], "variance": [], "ci_lower": [], "ci_upper": []}


def test_the_largest_horizon_is_accepted():
    out = tembrel.sarimax_forecast(Y, (1, 0, 0), (0, 0, 0, 0), np.array([0.5, 1.0]), steps=10000)
    assert len(out["mean"]) == 10000


EXOG = np.ones((len(Y), 1))
FUTURE = np.ones((4, 1))
FUTURE_NAN = FUTURE.copy()
FUTURE_NAN[3, 0] = np.nan


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(alpha=0.0), "alpha must be in (0, 1), got 0"),
        (dict(alpha=1.0), "alpha must be in (0, 1), got 1"),
        (dict(steps=10001), "steps must be <= 10000, got 10001"),
        (dict(exog=EXOG, future_exog=FUTURE_NAN, steps=2),
         "future_exog contains NaN or Inf at column 0, row 3"),
        (dict(future_exog=FUTURE), "future_exog column count (1) must match exog column count (0)"),
        (dict(exog=EXOG, future_exog=FUTURE[:1], steps=2),
         "future_exog column 0 has 1 rows but 2 forecast steps requested"),
        (dict(exog=EXOG, steps=2),
         "model has exogenous variables: future_exog is required for forecasting"),
    ],
    ids=["alpha_0", "alpha_1", "steps", "nan_past_steps", "count", "short", "missing"],
)
def test_refused_requests(kwargs, message):
    n_exog = 0 if "exog" not in kwargs else 1
    params = np.r_[np.zeros(n_exog), 0.5, 1.0]
    with pytest.raises(ValueError, match=re.escape(message)):
        tembrel.sarimax_forecast(Y, (1, 0, 0), (0, 0, 0, 0), params, **kwargs)


def test_wrong_parameter_count_is_the_length_error():
    with pytest.raises(ValueError, match=re.escape("expected 2, got 3")):
        tembrel.sarimax_forecast(Y, (1, 0, 0), (0, 0, 0, 0), np.ones(3))


# ---------------------------------------------------------------------------
# Residuals


@pytest.mark.parametrize("concentrate", [False, True], ids=["sigma2", "concentrated"])
def test_ar1_residuals_are_the_one_step_errors(concentrate):
    phi, sigma2 = 0.7, 1.5
    params = np.array([phi] if concentrate else [phi, sigma2])
    out = tembrel.sarimax_residuals(Y, (1, 0, 0), (0, 0, 0, 0), params,
                                    concentrate_scale=concentrate)
    assert list(out) == ["residuals", "standardized_residuals", "prediction_variances"]
    s2 = 1.0 if concentrate else sigma2
    v = np.r_[Y[0], Y[1:] - phi * Y[:-1]]
    f = np.r_[s2 / (1 - phi**2), np.full(len(Y) - 1, s2)]
    scale = np.mean(v**2 / f) if concentrate else 1.0
    np.testing.assert_allclose(out["residuals"], v, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(out["prediction_variances"], f * scale, rtol=1e-12)
    np.testing.assert_allclose(out["standardized_residuals"], v / np.sqrt(f * scale),
                               rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("simple, length", [(False, 60), (True, 60 - 1 - 4)],
                         ids=["state_differencing", "simple_differencing"])
def test_residuals_cover_every_filtered_period(simple, length):
    out = tembrel.sarimax_residuals(Y, (0, 1, 1), (0, 1, 0, 4), np.array([0.2, 1.0]),
                                    simple_differencing=simple)
    assert all(len(out[key]) == length for key in out)
    if simple:
        # White noise after differencing apart from the MA(1): the first
        # residual is the first differenced value itself.
        yd = np.diff(Y[4:] - Y[:-4])
        assert out["residuals"][0] == pytest.approx(yd[0], rel=1e-12)
