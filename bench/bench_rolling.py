"""Rolling-origin forecasts: one `sarimax_rolling_forecast` pass against a loop.

Run with `make bench`. An airline-type model, (0,1,1)(0,1,1,12) at fixed
parameters, forecasts 12 steps from each of 200 origins. The single pass is
timed against the naive tembrel loop (one `sarimax_forecast` per truncated
series) and against statsmodels re-filtering each truncated series
(`SARIMAX(y[:origin]).filter(params).get_forecast(12)`), which is what a
statsmodels user writes for forecasts at fixed parameters. The script checks
that the single pass and the loop give the same forecasts.
"""

import sys
import time
import warnings
from pathlib import Path

import numpy as np

import tembrel

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_loglike import simulate  # noqa: E402

ORDER, SEASONAL = (0, 1, 1), (0, 1, 1, 12)
PARAMS = np.array([-0.4, -0.6, 0.0014])
START, ORIGINS, HORIZON = 100, 200, 12


def best_time(fn, rounds=5):
    fn()  # warm-up
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def main():
    y = simulate(START + ORIGINS, ORDER, SEASONAL, list(PARAMS[:2]), seed=11) * np.sqrt(PARAMS[2])

    def single_pass():
        return tembrel.sarimax_rolling_forecast(y, ORDER, SEASONAL, PARAMS, START,
                                                horizon=HORIZON)

    def naive_loop():
        return [tembrel.sarimax_forecast(y[:origin], ORDER, SEASONAL, PARAMS, steps=HORIZON)
                for origin in range(START, START + ORIGINS)]

    rolled, looped = single_pass(), naive_loop()
    assert len(rolled["origins"]) == ORIGINS
    diff = max(np.max(np.abs(np.array(row) - np.array(single["mean"])))
               for row, single in zip(rolled["mean"], looped))
    t_pass = best_time(single_pass)
    t_loop = best_time(naive_loop)
    print(f"rolling forecasts, airline model, {ORIGINS} origins, horizon {HORIZON}, "
          f"n={len(y)} (max |mean difference| pass vs loop: {diff:.1e})")
    print(f"  {'tembrel single pass':<36}{t_pass * 1e3:>9.2f} ms")
    print(f"  {'tembrel loop of sarimax_forecast':<36}{t_loop * 1e3:>9.2f} ms"
          f"{t_loop / t_pass:>8.1f}x the single pass")
    try:
        from statsmodels.tsa.statespace.sarimax import SARIMAX
    except ImportError:
        print("  statsmodels not installed")
        return

    def statsmodels_loop():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [SARIMAX(y[:origin], order=ORDER, seasonal_order=SEASONAL)
                    .filter(PARAMS).get_forecast(HORIZON).predicted_mean
                    for origin in range(START, START + ORIGINS)]

    t_sm = best_time(statsmodels_loop, rounds=1)
    print(f"  {'statsmodels re-filter per origin':<36}{t_sm * 1e3:>9.2f} ms"
          f"{t_sm / t_pass:>8.1f}x the single pass")


if __name__ == "__main__":
    main()
