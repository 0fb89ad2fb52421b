"""Throughput of the batch functions: series fitted per second.

Run with `make bench`. 500 monthly series of length 120, generated with fixed
seeds (250 from an airline model (0,1,1)(0,1,1,12), 250 from an ARIMA(1,1,1)
with drift), are fitted with the model that generated them by

  * `sarimax_batch_fit` (all cores of the worker pool),
  * a Python loop over `sarimax_fit`,
  * a Python loop over statsmodels' `SARIMAX(...).fit()` (on a subset, with
    the rate extrapolated to all 500: it is far slower),
  * statsforecast's `ARIMA` with the same fixed orders on all cores, when it
    is installed.

Then `sarimax_grid_search` runs the 36 models (p, q, P, Q) in {0,1,2}^2 x
{0,1}^2 with d = D = 1, s = 12 on the log airline series, against a loop over
`sarimax_fit`. The statsmodels subset also compares the optima: tembrel's
log-likelihood at both packages' estimates.
"""

import os
import sys
import time
import warnings
from pathlib import Path

import numpy as np
from scipy.signal import lfilter

import tembrel

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_loglike import airline_log  # noqa: E402

N_SERIES = 500
LENGTH = 120
STATSMODELS_SUBSET = 40  # per model: 20 airline-type, 20 ARIMA with drift

AIRLINE = dict(order=(0, 1, 1), seasonal=(0, 1, 1, 12), trend=None)
DRIFT = dict(order=(1, 1, 1), seasonal=(0, 0, 0, 0), trend="c")


def airline_type(seed):
    """(0,1,1)(0,1,1,12) with theta = -0.4, Theta = -0.6, sigma = 0.04 on a log level."""
    rng = np.random.default_rng(seed)
    e = 0.04 * rng.standard_normal(LENGTH + 100)
    ma = np.convolve([1.0, -0.4], np.r_[1.0, np.zeros(11), -0.6])
    w = lfilter(ma, [1.0], e)[100:]
    seasonal = np.zeros(LENGTH)
    for t in range(LENGTH):
        seasonal[t] = w[t] + (seasonal[t - 12] if t >= 12 else 0.0)
    return 5.0 + np.cumsum(seasonal)


def arima_drift(seed):
    """(1,1,1) with phi = 0.5, theta = 0.3, drift 0.1, unit innovations."""
    rng = np.random.default_rng(10_000 + seed)
    e = rng.standard_normal(LENGTH + 100)
    w = lfilter([1.0, 0.3], [1.0, -0.5], e)[100:] + 0.2  # mean 0.1 / (1 - 0.5)
    return 50.0 + np.cumsum(w)


def groups():
    half = N_SERIES // 2
    return [
        ("airline-type", AIRLINE, [airline_type(s) for s in range(half)]),
        ("ARIMA(1,1,1)+drift", DRIFT, [arima_drift(s) for s in range(N_SERIES - half)]),
    ]


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def timed_with_cpu(fn):
    """Wall time and the CPU time of all of this process's threads."""
    cpu = time.process_time()
    wall, _ = timed(fn)
    return wall, time.process_time() - cpu


def best_of(repeats, fn):
    """The shortest of a few runs: other processes on a shared machine only slow a run down."""
    return min(fn() for _ in range(repeats))


def quietly(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fn()


def tembrel_batch(data):
    return timed_with_cpu(lambda: quietly(lambda: [
        tembrel.sarimax_batch_fit(ys, model["order"], model["seasonal"], trend=model["trend"])
        for _, model, ys in data]))


def tembrel_loop(data):
    return timed_with_cpu(lambda: quietly(lambda: [
        tembrel.sarimax_fit(y, model["order"], model["seasonal"], trend=model["trend"])
        for _, model, ys in data for y in ys]))


def statsmodels_subset(data):
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    total, count, diffs = 0.0, 0, []
    for _, model, ys in data:
        for y in ys[:STATSMODELS_SUBSET // 2]:
            def fit():
                return quietly(lambda: SARIMAX(y, order=model["order"],
                                               seasonal_order=model["seasonal"],
                                               trend=model["trend"]).fit(disp=False))
            t, res = timed(fit)
            total += t
            count += 1
            ours = quietly(lambda: tembrel.sarimax_fit(y, model["order"], model["seasonal"],
                                                       trend=model["trend"]))
            ll_sm = tembrel.sarimax_loglike(y, model["order"], model["seasonal"],
                                            np.asarray(res.params, float), trend=model["trend"])
            diffs.append(ours["loglike"] - ll_sm)
    return total, count, np.array(diffs)


def statsforecast_all(data):
    import pandas as pd
    from statsforecast import StatsForecast
    from statsforecast.models import ARIMA

    total = 0.0
    dates = pd.date_range("2000-01-01", periods=LENGTH, freq="MS")
    for name, model, ys in data:
        frame = pd.DataFrame({
            "unique_id": np.repeat(np.arange(len(ys)), LENGTH),
            "ds": np.tile(dates, len(ys)),
            "y": np.concatenate(ys),
        })
        if model is AIRLINE:
            arima = ARIMA(order=(0, 1, 1), season_length=12, seasonal_order=(0, 1, 1))
        else:
            arima = ARIMA(order=(1, 1, 1), include_drift=True)
        sf = StatsForecast(models=[arima], freq="MS", n_jobs=-1)
        t, _ = timed(lambda: quietly(lambda: sf.fit(frame)))
        total += t
    return total


def rate_line(label, seconds, count, note=""):
    rate = count / seconds
    print(f"  {label:<44}{seconds:>9.3f} s{rate:>11.1f} series/s  {note}")
    return rate


def grid_search():
    y = airline_log()
    orders, seasonals = [], []
    for p in range(3):
        for q in range(3):
            for P in range(2):
                for Q in range(2):
                    orders.append((p, 1, q))
                    seasonals.append((P, 1, Q, 12))
    quietly(lambda: tembrel.sarimax_grid_search(y, orders[:2], seasonals[:2]))  # warm-up
    results = quietly(lambda: tembrel.sarimax_grid_search(y, orders, seasonals))
    t_grid = best_of(5, lambda: timed(lambda: quietly(lambda: tembrel.sarimax_grid_search(
        y, orders, seasonals)))[0])
    t_loop = best_of(5, lambda: timed(lambda: quietly(lambda: [
        tembrel.sarimax_fit(y, o, s) for o, s in zip(orders, seasonals)]))[0])
    fitted = [r for r in results if "error" not in r]
    best = min(fitted, key=lambda r: r["aic"])
    print(f"\nsarimax_grid_search, 36 models (p,1,q)(P,1,Q,12), log airline (n=144):")
    print(f"  grid search {t_grid * 1e3:8.1f} ms ({len(fitted)} fitted, "
          f"{len(fitted) / t_grid:.0f} models/s), loop over sarimax_fit {t_loop * 1e3:8.1f} ms, "
          f"speed-up {t_loop / t_grid:.2f}x (best of 5)")
    print(f"  lowest AIC: {best['order']}{best['seasonal_order']} aic={best['aic']:.3f}")


def main():
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    data = groups()
    n = sum(len(ys) for _, _, ys in data)
    print(f"{n} monthly series of length {LENGTH} ({', '.join(g for g, _, _ in data)}); "
          f"{cpus} CPUs available, load average {os.getloadavg()[0]:.2f}")
    quietly(lambda: tembrel.sarimax_batch_fit(data[0][2][:4], AIRLINE["order"],
                                              AIRLINE["seasonal"]))  # warm-up: starts the pool

    # Alternated, so that a busy spell of the machine hits both alike. The
    # CPU time shows the work each way costs, which other processes on a
    # shared machine do not change.
    (t_batch, cpu_batch), (t_loop, cpu_loop) = (float("inf"), 0.0), (float("inf"), 0.0)
    for _ in range(5):
        t_batch, cpu_batch = min((t_batch, cpu_batch), tembrel_batch(data))
        t_loop, cpu_loop = min((t_loop, cpu_loop), tembrel_loop(data))
    r_batch = rate_line("tembrel sarimax_batch_fit (worker pool)", t_batch, n,
                        f"(best of 5; CPU {cpu_batch:.3f} s)")
    r_loop = rate_line("tembrel loop over sarimax_fit", t_loop, n,
                       f"(best of 5; CPU {cpu_loop:.3f} s)")
    sys.stdout.flush()

    r_sm = None
    try:
        t_sm, count, diffs = statsmodels_subset(data)
        r_sm = rate_line("statsmodels loop over SARIMAX.fit()", t_sm, count,
                         f"(timed on {count} series, extrapolated: {n / (count / t_sm):.0f} s "
                         f"for {n})")
        print(f"    tembrel loglike minus statsmodels' at their estimates: median "
              f"{np.median(diffs):+.2e}, min {diffs.min():+.2e}, max {diffs.max():+.2e}")
    except ImportError:
        print("  statsmodels not installed: skipped")
    sys.stdout.flush()

    r_sf = None
    try:
        t_sf = statsforecast_all(data)
        r_sf = rate_line("statsforecast ARIMA, fixed orders, n_jobs=-1", t_sf, n)
    except ImportError:
        print("  statsforecast not installed: skipped")

    print(f"\n  batch / loop        {r_batch / r_loop:6.2f}x   (target >= 1.8x on 2 cores)")
    if r_sm:
        print(f"  batch / statsmodels {r_batch / r_sm:6.0f}x   (target >= 100x)")
    if r_sf:
        print(f"  batch / statsforecast {r_batch / r_sf:4.1f}x")
    grid_search()
    print(f"\nload average at the end {os.getloadavg()[0]:.2f} (timings above mean little when "
          f"it exceeds the CPU count)")


if __name__ == "__main__":
    main()
