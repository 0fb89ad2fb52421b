"""Automatic order selection side by side: forecast accuracy and time.

Run with `make bench` (or `python bench/bench_auto_fit.py [--no-r] [--no-batch]`).

Held-out table: the real series of tests/data (R's datasets and statsmodels'),
each split into a training part and its last h values (h = 18 monthly, 8
quarterly, 10 otherwise). Every package chooses and fits a model on the
training part with its defaults and forecasts h steps:

  * tembrel's `sarimax_auto_fit(y, s=period)`,
  * R's `forecast::auto.arima` (bench/auto_arima_r.R; timed inside R),
  * statsforecast's `AutoARIMA(season_length=period)`,
  * pmdarima's `auto_arima(y, m=period, seasonal=period > 1)`.

Accuracy is the MASE of the h forecasts: mean absolute error over the mean
absolute in-sample error of the seasonal naive forecast (lag = period, or 1).
The chosen model's AICc is also compared with that of R's model refitted by
tembrel on the same training part, both scored by tembrel.

Batch: a few hundred simulated monthly series (half airline-type with s = 12,
half ARIMA(1,1,1) with drift without a season), fitted by
`sarimax_batch_auto_fit`, by a loop over `sarimax_auto_fit`, and by
statsforecast's AutoARIMA on all cores.
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import tembrel

HERE = Path(__file__).resolve().parent
DATA = HERE.parent / "tests" / "data"
sys.path.insert(0, str(HERE))
from bench_batch import airline_type, arima_drift  # noqa: E402


def read_long(path):
    """name -> (values, period) from a long-format series file with meta lines."""
    values, periods = {}, {}
    for line in path.read_text().splitlines():
        if line.startswith("# meta:"):
            fields = dict(f.split("=", 1) for f in line[7:].split(" source=")[0].split())
            periods[fields["name"]] = int(fields.get("period", 1))
        elif line and not line.startswith("#") and not line.startswith("series,"):
            name, index, value = line.split(",")
            values.setdefault(name, []).append((int(index), float(value)))
    return {n: (np.array([v for _, v in sorted(values[n])]), periods[n]) for n in values}


def held_out_table():
    table = []
    series = read_long(DATA / "r_series.csv")
    series.update(read_long(DATA / "statsmodels_series.csv"))
    for name, (y, period) in sorted(series.items()):
        h = 18 if period == 12 else 8 if period == 4 else 10
        table.append(dict(name=name, period=period, h=h, train=y[:-h], test=y[-h:]))
    return table


def mase(train, test, forecast, period):
    m = period if period > 1 else 1
    scale = np.mean(np.abs(train[m:] - train[:-m]))
    return float(np.mean(np.abs(np.asarray(forecast) - test)) / scale)


def aicc(fit, n_effective):
    k = fit["n_params"]
    return -2.0 * fit["loglike"] + 2.0 * k + 2.0 * k * (k + 1) / (n_effective - k - 1)


def run_tembrel(case):
    s = case["period"] if case["period"] > 1 else 0
    start = time.perf_counter()
    fit = tembrel.sarimax_auto_fit(case["train"], s=s)
    seconds = time.perf_counter() - start
    f = tembrel.sarimax_forecast(case["train"], fit["order"], fit["seasonal"],
                                 np.array(fit["params"]), steps=case["h"], trend=fit["trend"],
                                 simple_differencing=fit["simple_differencing"])
    return dict(forecast=f["mean"], seconds=seconds, fit=fit,
                model=f"{fit['order']}{fit['seasonal'][:3]}{fit['trend']}")


def r_available():
    return shutil.which("Rscript") is not None and subprocess.run(
        ["Rscript", "-e", "library(jsonlite); library(forecast)"],
        capture_output=True).returncode == 0


def run_r(table):
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = Path(tmp) / "cases.json", Path(tmp) / "results.json"
        src.write_text(json.dumps([dict(name=c["name"], y=[repr(float(v)) for v in c["train"]],
                                        period=c["period"], h=c["h"]) for c in table]))
        subprocess.run(["Rscript", str(HERE / "auto_arima_r.R"), str(src), str(dst)], check=True)
        results = json.loads(dst.read_text())
    out = {}
    for r in results:
        if "error" in r:
            out[r["name"]] = dict(error=r["error"], seconds=r["seconds"])
            continue
        out[r["name"]] = dict(forecast=[float(v) for v in r["forecast"]], seconds=r["seconds"],
                              order=tuple(r["order"]), seasonal=tuple(r["seasonal"]),
                              constant=r["constant"],
                              model=f"{tuple(r['order'])}{tuple(r['seasonal'])}"
                                    f"{'c' if r['constant'] else 'n'}")
    return out


def statsforecast_model():
    try:
        from statsforecast.models import AutoARIMA
    except ImportError:
        return None
    # The first fit compiles numba's kernels; it is not timed.
    AutoARIMA(season_length=12).fit(airline_type(0))
    return AutoARIMA


def run_statsforecast(AutoARIMA, case):
    start = time.perf_counter()
    model = AutoARIMA(season_length=max(case["period"], 1)).fit(case["train"])
    seconds = time.perf_counter() - start
    return dict(forecast=model.predict(case["h"])["mean"], seconds=seconds)


def pmdarima_module():
    try:
        import pmdarima
    except ImportError:
        return None
    return pmdarima


# pmdarima fits every candidate with statsmodels and takes minutes on the
# longer series; it runs on the series up to this length.
PMDARIMA_MAX_N = 400


def run_pmdarima(pm, case):
    if len(case["train"]) > PMDARIMA_MAX_N:
        raise RuntimeError(f"skipped: longer than {PMDARIMA_MAX_N}")
    start = time.perf_counter()
    model = pm.auto_arima(case["train"], m=max(case["period"], 1), seasonal=case["period"] > 1,
                          suppress_warnings=True, error_action="ignore")
    seconds = time.perf_counter() - start
    return dict(forecast=model.predict(n_periods=case["h"]), seconds=seconds)


def held_out(args):
    table = held_out_table()
    peers = {}
    if args.no_r or not r_available():
        print("bench: R (Rscript with jsonlite and forecast) is not used; auto.arima is skipped")
    else:
        peers["R"] = run_r(table)
    sf = statsforecast_model()
    if sf is None:
        print("bench: statsforecast is not installed; AutoARIMA is skipped")
    pm = pmdarima_module()
    if pm is None:
        print("bench: pmdarima is not installed; auto_arima is skipped")
    rows = []
    for case in table:
        row = dict(name=case["name"], n=len(case["train"]), period=case["period"], h=case["h"])
        results = {"tembrel": run_tembrel(case)}
        if "R" in peers:
            results["R"] = peers["R"][case["name"]]
        for label, runner, module in (("statsforecast", run_statsforecast, sf),
                                      ("pmdarima", run_pmdarima, pm)):
            if module is None:
                continue
            try:
                results[label] = runner(module, case)
            except Exception as e:  # a peer's failure is reported, not fatal
                results[label] = dict(error=str(e)[:60], seconds=float("nan"))
                if not str(e).startswith("skipped"):
                    print(f"bench: {label} failed on {case['name']}: {str(e)[:80]}")
        for label, r in results.items():
            row[label] = dict(seconds=r["seconds"], model=r.get("model", ""),
                              mase=mase(case["train"], case["test"], r["forecast"], case["period"])
                              if "forecast" in r else float("nan"))
        # The chosen model against R's, both refitted and scored by tembrel.
        r_model = results.get("R")
        if r_model and "order" in r_model:
            s = case["period"] if case["period"] > 1 else 0
            seasonal = (*r_model["seasonal"], s)
            theirs = tembrel.sarimax_fit(case["train"], r_model["order"], seasonal,
                                         trend="c" if r_model["constant"] else "n",
                                         simple_differencing=True)
            n_eff = len(case["train"]) - r_model["order"][1] - seasonal[1] * s
            row["aicc_tembrel"] = results["tembrel"]["fit"]["ic_value"]
            row["aicc_r_model"] = aicc(theirs, n_eff)
        rows.append(row)
        print_row(row)
    summarise(rows)
    return rows


LABELS = ("tembrel", "R", "statsforecast", "pmdarima")


def print_row(row):
    parts = [f"{row['name']:<18} n={row['n']:<5} h={row['h']:<3}"]
    for label in LABELS:
        if label in row:
            r = row[label]
            parts.append(f"{label} {r['mase']:6.3f} {r['seconds'] * 1e3:8.1f} ms")
    if "aicc_r_model" in row:
        mark = "  (worse than R's model)" if row["aicc_tembrel"] > row["aicc_r_model"] + 1e-6 else ""
        parts.append(f"AICc {row['aicc_tembrel']:.2f} vs R's model {row['aicc_r_model']:.2f}{mark}")
    print(" | ".join(parts), flush=True)


def summarise(rows):
    print()
    print(f"{'package':<14} {'mean MASE':>10} {'total s':>9} {'geo-mean ms':>12} {'vs tembrel':>11}")
    total_t = sum(r["tembrel"]["seconds"] for r in rows)
    for label in LABELS:
        have = [r for r in rows if label in r and not math.isnan(r[label]["mase"])
                and not math.isnan(r[label]["seconds"])]
        if not have:
            continue
        m = np.mean([r[label]["mase"] for r in have])
        total = sum(r[label]["seconds"] for r in have)
        geo = math.exp(np.mean([math.log(r[label]["seconds"]) for r in have])) * 1e3
        ratio = total / sum(r["tembrel"]["seconds"] for r in have)
        ours = np.mean([r["tembrel"]["mase"] for r in have])
        print(f"{label:<14} {m:10.4f} {total:9.2f} {geo:12.1f} {ratio:10.1f}x"
              + ("" if len(have) == len(rows) else
                 f"  ({len(have)} of {len(rows)} series; tembrel's mean MASE on them {ours:.4f})"))
    worse = [r["name"] for r in rows
             if "aicc_r_model" in r and r["aicc_tembrel"] > r["aicc_r_model"] + 1e-6]
    print(f"chosen AICc worse than R's model refitted by tembrel: {len(worse)} {worse}")
    print(f"tembrel total {total_t:.2f} s")


def batch(args):
    n = args.batch_size // 2
    groups = [("airline-type, s=12", [airline_type(i) for i in range(n)], 12),
              ("ARIMA(1,1,1)+drift, no season", [arima_drift(i) for i in range(n)], 0)]
    print()
    print(f"batch: {2 * n} series of length {len(groups[0][1][0])}")
    for label, series, s in groups:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            start = time.perf_counter()
            items = tembrel.sarimax_batch_auto_fit(series, s=s)
            t_batch = time.perf_counter() - start
            start = time.perf_counter()
            for y in series:
                tembrel.sarimax_auto_fit(y, s=s)
            t_loop = time.perf_counter() - start
        errors = sum("error" in item for item in items)
        line = (f"  {label:<32} batch {t_batch:7.2f} s, loop {t_loop:7.2f} s "
                f"({t_loop / t_batch:.2f}x), {errors} errors")
        try:
            import pandas as pd
            from statsforecast import StatsForecast
            from statsforecast.models import AutoARIMA
            df = pd.concat([pd.DataFrame(dict(unique_id=i, ds=np.arange(len(y)), y=y))
                            for i, y in enumerate(series)])
            sf = StatsForecast(models=[AutoARIMA(season_length=max(s, 1))], freq=1,
                               n_jobs=os.cpu_count())
            start = time.perf_counter()
            sf.fit(df)
            t_sf = time.perf_counter() - start
            line += f"; statsforecast all cores {t_sf:7.2f} s ({t_sf / t_batch:.1f}x tembrel's time)"
        except ImportError:
            line += "; statsforecast not installed"
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--no-r", action="store_true", help="skip R's auto.arima")
    parser.add_argument("--no-batch", action="store_true", help="skip the batch comparison")
    parser.add_argument("--no-table", action="store_true", help="skip the held-out table")
    parser.add_argument("--batch-size", type=int, default=300)
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    if not args.no_table:
        held_out(args)
    if not args.no_batch:
        batch(args)


if __name__ == "__main__":
    main()
