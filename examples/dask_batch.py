"""Fitting many series on a Dask cluster, one sarimax_batch_fit call per chunk.

The series are cut into chunks; each chunk becomes one task, `fit_chunk`, in
which a worker calls `tembrel.sarimax_batch_fit(chunk, order, seasonal, ...)`
and so fits the chunk's series in parallel on its own cores. The client
gathers the result dictionaries and puts them into a pandas DataFrame with one
row per series: the model's orders, one column per parameter, log-likelihood,
AIC, BIC, iterations, convergence, the optimiser's label, the fit's warnings
and the error, if any.

The workers need tembrel, dask and distributed installed, and must be able to
import `fit_chunk`: run as a script, this file's functions travel to them by
value; imported as a module, the module must be importable there too.

    .venv/bin/python examples/dask_batch.py                  # a local cluster of two worker processes
    .venv/bin/python examples/dask_batch.py --scheduler tcp://host:8786   # an existing cluster

Dask and pandas are not dependencies of tembrel: `pip install "dask[distributed]" pandas`.
"""

import argparse
import math

import numpy as np
import pandas as pd

import tembrel

ORDER = (1, 0, 1)
SEASONAL = (0, 0, 0, 0)
TREND = "c"


def simulate(n_series, n_obs=120, seed=0):
    """ARMA(1,1) series around a level, each with its own coefficients."""
    rng = np.random.default_rng(seed)
    series = []
    for _ in range(n_series):
        phi, theta = rng.uniform(0.2, 0.8), rng.uniform(-0.5, 0.5)
        level, sigma = rng.uniform(5.0, 15.0), rng.uniform(0.5, 2.0)
        e = rng.normal(0.0, sigma, n_obs + 50)
        x = np.zeros(n_obs + 50)
        for t in range(1, len(x)):
            x[t] = phi * x[t - 1] + e[t] + theta * e[t - 1]
        series.append(level + x[50:])  # the first 50 values let the recursion settle
    return series


def param_names(order, seasonal, trend=None, n_exog=0, concentrate_scale=False):
    """The names of the flat parameter vector's entries, in its order."""
    p, _, q = order
    big_p, _, big_q, s = seasonal
    names = {"c": ["intercept"], "t": ["drift"], "ct": ["intercept", "drift"],
             "tc": ["intercept", "drift"]}.get(trend or "n", [])
    names += [f"x{j + 1}" for j in range(n_exog)]
    names += [f"ar.L{i}" for i in range(1, p + 1)]
    names += [f"ma.L{i}" for i in range(1, q + 1)]
    names += [f"ar.S.L{s * i}" for i in range(1, big_p + 1)]
    names += [f"ma.S.L{s * i}" for i in range(1, big_q + 1)]
    if not concentrate_scale:
        names.append("sigma2")
    return names


def fit_chunk(series, order, seasonal, **options):
    """`sarimax_batch_fit` on one chunk, run by a worker."""
    # tembrel reads each series in place and refuses arrays that are not
    # aligned to 8 bytes; arrays that Dask rebuilds from network frames can
    # be unaligned, so copy those (and only those) first.
    series = [np.require(s, np.float64, ["C", "A"]) for s in series]
    return tembrel.sarimax_batch_fit(series, order, seasonal, **options)


def results_frame(results, order, seasonal, trend=None, n_exog=0, concentrate_scale=False,
                  index=None):
    """One row per `sarimax_batch_fit` result; failed fits have NaN parameters and an error."""
    names = param_names(order, seasonal, trend, n_exog, concentrate_scale)
    rows = []
    for result in results:
        row = {"order": order, "seasonal_order": seasonal}
        if "error" in result:
            row.update(dict.fromkeys(names, math.nan))
            row.update(loglike=math.nan, aic=math.nan, bic=math.nan, n_iter=0,
                       converged=False, method=None, warnings=None, error=result["error"])
        else:
            row.update(zip(names, result["params"]))
            row.update(loglike=result["loglike"], aic=result["aic"], bic=result["bic"],
                       n_iter=result["n_iter"], converged=result["converged"],
                       method=result["method"],
                       warnings="; ".join(result["warnings"]) or None, error=None)
        rows.append(row)
    frame = pd.DataFrame(rows, index=index)
    frame.index.name = "series"
    return frame


def fit_on_cluster(client, series, order, seasonal, chunk_size=50, index=None, **options):
    """Fits every series on the cluster behind `client`, `chunk_size` series per task.

    `options` are passed to `sarimax_batch_fit` (trend, method, maxiter, ...).
    """
    futures = [
        client.submit(fit_chunk, series[i:i + chunk_size], order, seasonal, **options)
        for i in range(0, len(series), chunk_size)
    ]
    # gather keeps the order of the futures, and each chunk keeps the order of
    # its series, so the rows line up with `series`.
    results = [item for chunk in client.gather(futures) for item in chunk]
    return results_frame(results, order, seasonal, options.get("trend"),
                         concentrate_scale=options.get("concentrate_scale", False), index=index)


def fit_in_process(series, order, seasonal, index=None, **options):
    """The same table from one `sarimax_batch_fit` call in this process."""
    results = tembrel.sarimax_batch_fit(series, order, seasonal, **options)
    return results_frame(results, order, seasonal, options.get("trend"),
                         concentrate_scale=options.get("concentrate_scale", False), index=index)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--series", type=int, default=400, help="number of series (400)")
    parser.add_argument("--chunk-size", type=int, default=50, help="series per task (50)")
    parser.add_argument("--scheduler", help="address of a running scheduler; "
                        "without it a LocalCluster of two worker processes is started")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    series = simulate(args.series)
    series[3] = series[3][:4]  # too short to fit: its row carries the error
    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        # One Dask thread per worker process: sarimax_batch_fit itself spreads
        # a chunk over the cores of its worker.
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        workers = client.scheduler_info()["workers"]
        print(f"{len(workers)} workers; {len(series)} series in chunks of {args.chunk_size}")
        frame = fit_on_cluster(client, series, ORDER, SEASONAL, chunk_size=args.chunk_size,
                               trend=TREND)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()

    columns = ["intercept", "ar.L1", "ma.L1", "sigma2", "loglike", "aic", "converged", "error"]
    with pd.option_context("display.width", 160, "display.max_colwidth", 80):
        print(frame[columns].head(6).to_string(float_format="{:.4f}".format))
    print(f"converged: {int(frame['converged'].sum())} of {len(frame)}; "
          f"failed: {int(frame['error'].notna().sum())}")
    print(f"median AR coefficient {frame['ar.L1'].median():.3f}, "
          f"median MA coefficient {frame['ma.L1'].median():.3f}")


if __name__ == "__main__":
    main()
