"""Time per fit: tembrel's `sarimax_fit` against statsmodels' `SARIMAX(...).fit()`.

Run with `make bench`. Both packages fit the same series with their default
settings (NaN marks a missing observation; both accept it). For each case
the script prints both times, their ratio, and the
log-likelihood that tembrel's own `sarimax_loglike` gives at each package's
estimate, so that the quality of the two optima is compared on one scale.
"""

import sys
import time
import warnings
from pathlib import Path

import numpy as np

import tembrel

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_loglike import airline_log, simulate, with_gaps  # noqa: E402


def best_time(fn, budget=1.0, max_reps=50):
    fn()  # warm-up
    best, start, reps = float("inf"), time.perf_counter(), 0
    while reps < 1 or (time.perf_counter() - start < budget and reps < max_reps):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
        reps += 1
    return best


def cases():
    rng = np.random.default_rng(5)
    x = rng.standard_normal((400, 2))
    reg = simulate(400, (1, 0, 1), (0, 0, 0, 0), [0.6, 0.3], seed=6) + x @ [1.5, -0.7] + 2.0
    drift = simulate(300, (1, 0, 1), (0, 0, 0, 0), [0.5, 0.3], seed=3)
    drift = np.cumsum(drift + 0.1) + 10.0
    return [
        ("airline (0,1,1)(0,1,1,12), n=144", airline_log(), (0, 1, 1), (0, 1, 1, 12), {}),
        ("airline, n=144, 3 gaps", with_gaps(airline_log(), (19, 66, 109)), (0, 1, 1),
         (0, 1, 1, 12), {}),
        ("AR(1), n=1000, 2 gaps",
         with_gaps(simulate(1000, (1, 0, 0), (0, 0, 0, 0), [0.5], seed=1), (300, 701)),
         (1, 0, 0), (0, 0, 0, 0), {}),
        ("ARMA(2,1), n=1000", simulate(1000, (2, 0, 1), (0, 0, 0, 0), [0.5, -0.3, 0.4], seed=1),
         (2, 0, 1), (0, 0, 0, 0), {}),
        ("ARIMA(1,1,1) with drift, n=300", drift, (1, 1, 1), (0, 0, 0, 0), {"trend": "c"}),
        ("(1,0,1)(1,1,1,52), n=520",
         simulate(520, (1, 0, 1), (1, 1, 1, 52), [0.5, 0.2, 0.3, -0.4], seed=2),
         (1, 0, 1), (1, 1, 1, 52), {}),
        ("regression, 2 exog + ARMA(1,1), n=400", reg, (1, 0, 1), (0, 0, 0, 0),
         {"exog": x, "trend": "c"}),
    ]


def main():
    try:
        from statsmodels.tsa.statespace.sarimax import SARIMAX
    except ImportError:
        SARIMAX = None
    print(f"{'case':<40}{'tembrel':>10}{'statsmodels':>13}{'ratio':>8}"
          f"{'ll(tembrel)':>14}{'ll(statsm.)':>14}{'diff':>10}")
    for name, y, order, seasonal, kw in cases():
        fit = tembrel.sarimax_fit(y, order, seasonal, **kw)
        t_ours = best_time(lambda: tembrel.sarimax_fit(y, order, seasonal, **kw))
        ll_ours = tembrel.sarimax_loglike(y, order, seasonal, np.array(fit["params"]), **kw)
        if SARIMAX is None:
            print(f"{name:<40}{t_ours * 1e3:>8.2f}ms  (statsmodels not installed)")
            continue

        def sm_fit():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                model = SARIMAX(y, exog=kw.get("exog"), order=order, seasonal_order=seasonal,
                                trend=kw.get("trend"))
                return model.fit(disp=False)

        res = sm_fit()
        t_sm = best_time(sm_fit, budget=0.0)
        ll_sm = tembrel.sarimax_loglike(y, order, seasonal, np.asarray(res.params, float), **kw)
        print(f"{name:<40}{t_ours * 1e3:>8.2f}ms{t_sm * 1e3:>11.1f}ms{t_sm / t_ours:>7.0f}x"
              f"{ll_ours:>14.4f}{ll_sm:>14.4f}{ll_ours - ll_sm:>10.5f}")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
