"""Every function of tembrel, called the way its documentation shows.

`mypy --strict` must accept this file, and it runs (tests/python/test_typing.py).
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

import tembrel

if TYPE_CHECKING:
    from tembrel import FitResult, ForecastResult

ORDER = (0, 1, 1)
SEASONAL = (0, 1, 1, 12)


def monthly(n: int, seed: int) -> npt.NDArray[np.float64]:
    rng = np.random.default_rng(seed)
    t = np.arange(n, dtype=np.float64)
    noise: npt.NDArray[np.float64] = rng.normal(0.0, 0.05, n)
    return 5.0 + 0.01 * t + 0.2 * np.sin(2.0 * np.pi * t / 12.0) + np.cumsum(noise)


def last_mean(forecast: ForecastResult) -> float:
    return forecast["mean"][-1]


def main() -> None:
    version: str = tembrel.version()
    y = monthly(96, 1)
    fit: FitResult = tembrel.sarimax_fit(y, ORDER, SEASONAL, method="lbfgsb", maxiter=200)
    params = np.array(fit["params"])
    converged: bool = fit["converged"]
    loglike: float = tembrel.sarimax_loglike(y, ORDER, SEASONAL, params)

    forecast = tembrel.sarimax_forecast(y, ORDER, SEASONAL, params, steps=6, alpha=0.1)
    rolling = tembrel.sarimax_rolling_forecast(y, ORDER, SEASONAL, params, start=60, horizon=3)
    origins: list[int] = rolling["origins"]
    residuals = tembrel.sarimax_residuals(y, ORDER, SEASONAL, params)
    inference = tembrel.sarimax_inference(y, ORDER, SEASONAL, params, method="opg")
    if inference["status"] != "ok" and inference["message"] is not None:
        print(inference["message"].upper())
    diagnostics = tembrel.sarimax_diagnostics(y, ORDER, SEASONAL, params)
    df: int = diagnostics["ljung_box_df"]

    x = np.linspace(0.0, 1.0, 96).reshape(-1, 1)
    fit_x = tembrel.sarimax_fit(y, (1, 1, 0), (0, 0, 0, 0), exog=x, trend="n")
    forecast_x = tembrel.sarimax_forecast(y, (1, 1, 0), (0, 0, 0, 0), np.array(fit_x["params"]),
                                          steps=2, exog=x, future_exog=np.ones((2, 1)))

    series = [monthly(96, seed) for seed in range(3)]
    for item in tembrel.sarimax_batch_fit(series, ORDER, SEASONAL):
        if "error" in item:
            print("failed:", item["error"])
        else:
            print(f"aic {item['aic']:.1f}", item["warnings"])
    for cell in tembrel.sarimax_grid_search(y, [(0, 1, 1), (1, 1, 0)], [SEASONAL, SEASONAL]):
        if "error" not in cell:
            p, d, q = cell["order"]
            print(p + d + q, cell["seasonal_order"][3], cell["bic"])
    for value in tembrel.sarimax_batch_loglike(series, ORDER, SEASONAL, params,
                                               enforce_stationarity=True):
        print(value["loglike"] if "loglike" in value else value["error"])
    for item_forecast in tembrel.sarimax_batch_forecast(series, ORDER, SEASONAL, [params] * 3,
                                                        steps=4):
        if "error" not in item_forecast:
            print(last_mean(item_forecast))

    chosen = tembrel.sarimax_auto_fit(y, s=12, max_p=2, max_q=2, ic="bic")
    auto_forecast = tembrel.sarimax_forecast(y, chosen["order"], chosen["seasonal"],
                                             np.array(chosen["params"]), steps=3,
                                             trend=chosen["trend"],
                                             simple_differencing=chosen["simple_differencing"])
    if chosen["d_test"] is not None:
        print([step["statistic"] for step in chosen["d_test"]["steps"]])
    ruled_out = [c["ruled_out"] for c in chosen["candidates"] if c["ic_value"] is None]
    for auto_item in tembrel.sarimax_batch_auto_fit(series, s=12, max_models=5):
        if "error" not in auto_item:
            print(auto_item["order"], auto_item["ic_value"])

    print(version, converged, round(loglike, 3), last_mean(forecast), origins[:2],
          last_mean(auto_forecast), ruled_out,
          len(residuals["standardized_residuals"]), inference["std_err"], df,
          len(forecast_x["ci_upper"]))


if __name__ == "__main__":
    main()
