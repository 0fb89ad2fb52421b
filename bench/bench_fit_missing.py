"""The default fit on real series with missing values against R's arima.

    python bench/bench_fit_missing.py

For each case of tests/data/missing_fit_reference.csv (R's
`arima(method = "ML")` on `presidents` and on real series with values knocked
out; see tests/data/export_missing_fit_reference.R) the script prints the
exact log-likelihood, by tembrel's `sarimax_loglike`, at R's estimate and at
tembrel's default `sarimax_fit`, their difference, and the time per fit of
each: R's as stored by the export (measured in R, start-up not counted),
tembrel's measured here.
"""

import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from test_fit_missing import REFERENCE, default_fit, loglike, r_params  # noqa: E402


def per_fit(fn, budget=0.3):
    """Median time of repeated calls within about `budget` seconds."""
    fn()  # warm-up
    times, start = [], time.perf_counter()
    while len(times) < 3 or time.perf_counter() - start < budget:
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    print(f"{'case':<44}{'ll(R)':>13}{'ll(tembrel)':>13}{'diff':>10}{'R':>10}{'tembrel':>10}")
    for case in REFERENCE:
        ll_r = loglike(case, r_params(case))
        ll_t = loglike(case, default_fit(case)["params"])
        seconds = per_fit(lambda: default_fit(case))
        print(f"{case['id']:<44}{ll_r:>13.4f}{ll_t:>13.4f}{ll_t - ll_r:>10.5f}"
              f"{case['r_seconds'] * 1e3:>8.1f}ms{seconds * 1e3:>8.2f}ms")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
