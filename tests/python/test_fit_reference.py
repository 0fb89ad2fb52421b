"""The default fit reaches the best known maximum on real series.

tests/data/fit_reference.csv holds, for real series (R's and statsmodels'
datasets, log US real GDP) crossed with the everyday models, the highest
exact log-likelihood that any of R's arima, statsmodels' SARIMAX and
tembrel's twelve methods reached, and the estimate that reached it
(bench/bench_fit_reference.py --write-reference; its header has the
provenance). The default `sarimax_fit` must come within 1e-3 of it, with a
stationary estimate scored as the reference scores every estimate (AR roots
within 1e-8 of the unit circle pulled in to that distance).
`sarimax_loglike` at the stored estimate must give the stored value, which
guards the conversion of the peers' estimates into tembrel's layout.

KNOWN_MISSES are the cases where the default fit ends lower today; they are
strict expected failures, so a case that starts passing is reported and must
be taken out of the set.
"""

import csv
import math
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import tembrel

DATA = Path(__file__).resolve().parents[1] / "data"
TOL = 1e-3
EDGE = 1e-8  # as in the reference: AR roots are scored at most this close to the unit circle

# Where the default fit ends more than TOL below the best known value (none today;
# a case that regresses for a known reason goes here with that reason).
KNOWN_MISSES = set()


def read_long_csv(path):
    out = {}
    for line in path.read_text().splitlines():
        if line and not line.startswith("#") and not line.startswith("series,"):
            name, index, value = line.split(",")
            out.setdefault(name, []).append((int(index), float(value)))
    return {name: np.array([v for _, v in sorted(pairs)]) for name, pairs in out.items()}


def read_series():
    series = read_long_csv(DATA / "r_series.csv")
    series.update(read_long_csv(DATA / "statsmodels_series.csv"))
    lines = [ln for ln in (DATA / "us_realgdp.csv").read_text().splitlines()
             if ln and not ln.startswith("#")]
    column = lines[0].split(",").index("realgdp")
    series["realgdp.log"] = np.log([float(ln.split(",")[column]) for ln in lines[1:]])
    return series


def read_reference():
    lines = [ln for ln in (DATA / "fit_reference.csv").read_text().splitlines()
             if not ln.startswith("#")]
    rows = []
    for row in csv.DictReader(lines):
        rows.append({
            "id": row["id"], "series": row["series"],
            "order": tuple(int(v) for v in row["order"].split()),
            "seasonal": tuple(int(v) for v in row["seasonal"].split()),
            "trend": row["trend"], "sd": row["simple_differencing"] == "True",
            "loglike": float(row["loglike"]), "source": row["source"],
            "params": np.array([float(v) for v in row["params"].split()]),
        })
    return rows


SERIES = read_series()
REFERENCE = read_reference()


def pulled_in(ar):
    """AR coefficients with every inverse root of modulus above 1 − EDGE moved
    radially to 1 − EDGE; None when a root is on or outside the unit circle."""
    if len(ar) == 0:
        return ar
    a = np.roots(np.r_[1.0, -ar])
    if np.max(np.abs(a)) >= 1.0:
        return None
    far = np.abs(a) > 1.0 - EDGE
    if not far.any():
        return ar
    return -np.real(np.poly(np.where(far, a * ((1.0 - EDGE) / np.abs(a)), a)))[1:]


def score(case, y, params):
    """The log-likelihood the reference scores an estimate by (None for a
    non-stationary one). On the unit circle the stationary start is singular
    and the computed value is a rounding artifact, so AR roots are pulled in
    to 1 − EDGE first."""
    p, q = case["order"][0], case["order"][2]
    P, Q = case["seasonal"][0], case["seasonal"][2]
    params = np.array(params, float)
    at = {"n": 0, "c": 1, "t": 1, "ct": 2}[case["trend"]]
    for size, skip in ((p, q), (P, Q)):
        ar = pulled_in(params[at:at + size])
        if ar is None:
            return None
        params[at:at + size] = ar
        at += size + skip
    return tembrel.sarimax_loglike(y, case["order"], case["seasonal"], params,
                                   trend=case["trend"], simple_differencing=case["sd"])


def cases(mark_misses):
    return [pytest.param(row, id=row["id"], marks=[pytest.mark.xfail(
                strict=True, reason="the default fit ends below the best known maximum")]
            if mark_misses and row["id"] in KNOWN_MISSES else [])
            for row in REFERENCE]


def test_table_is_complete():
    ids = [row["id"] for row in REFERENCE]
    assert len(ids) == len(set(ids)) >= 400
    assert KNOWN_MISSES <= set(ids)
    assert len({row["series"] for row in REFERENCE}) >= 28
    assert {row["series"] for row in REFERENCE} <= set(SERIES)


@pytest.mark.parametrize("case", cases(mark_misses=False))
def test_loglike_at_stored_estimate(case):
    ll = tembrel.sarimax_loglike(SERIES[case["series"]], case["order"], case["seasonal"],
                                 case["params"], trend=case["trend"],
                                 simple_differencing=case["sd"])
    assert ll == pytest.approx(case["loglike"], abs=1e-6)


@pytest.mark.parametrize("case", cases(mark_misses=True))
def test_default_fit_reaches_best_known(case):
    y = SERIES[case["series"]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # near-cancellation warnings are expected here
        fit = tembrel.sarimax_fit(y, case["order"], case["seasonal"], trend=case["trend"],
                                  simple_differencing=case["sd"])
    # Scored by the likelihood itself, not by the fit's own report of it.
    ll = score(case, y, fit["params"])
    assert ll is not None, f"non-stationary estimate {fit['params']}"
    assert math.isfinite(ll)
    assert ll >= case["loglike"] - TOL, (
        f"default fit {ll:.6f} < best known {case['loglike']:.6f} ({case['source']})")


# Cases whose better maximum has an AR and an MA root close together near frequency
# 0 or π (a near-unit root, a sharp peak), or a cycle the default finds only from
# a start with such a pair: the label must say which start won.
PAIR_CASES = ["freeny.y-(1,1,1)-c", "realgdp.log-(2,1,2)-n", "Seatbelts.drivers-(2,1,2)-n",
              "USAccDeaths-(2,0,1)-c"]


@pytest.mark.parametrize("case", [row for row in REFERENCE if row["id"] in PAIR_CASES],
                         ids=lambda row: row["id"])
def test_a_win_from_a_cancelling_pair_start_is_labelled(case):
    y = SERIES[case["series"]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = tembrel.sarimax_fit(y, case["order"], case["seasonal"], trend=case["trend"],
                                  simple_differencing=case["sd"])
    assert fit["method"] == "lbfgsb (cancelling-pair start)"
    assert score(case, y, fit["params"]) >= case["loglike"] - TOL


def test_a_bfgs_finish_is_labelled():
    # Tree rings differenced once have an MA unit root at frequency 0, which pins
    # the drift so tightly that every L-BFGS-B run stalls 9 units below the top.
    case = next(row for row in REFERENCE if row["id"] == "treering-(2,1,2)-c-sd")
    y = SERIES[case["series"]]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit = tembrel.sarimax_fit(y, case["order"], case["seasonal"], trend=case["trend"],
                                  simple_differencing=case["sd"])
    assert fit["method"].endswith(" (bfgs finish)")
    assert score(case, y, fit["params"]) >= case["loglike"] - TOL


def test_a_fit_writes_nothing_to_standard_output():
    # On Nile ARIMA(2,1,2) the optimiser's line search is handed a direction
    # that does not descend; the Fortran library behind it notes that on
    # standard output whatever it is told, and the module must keep it quiet.
    # The library buffers its output until the process ends, so the fit runs
    # in a process of its own.
    y = ",".join(repr(v) for v in SERIES["Nile"])
    script = ("import warnings, numpy as np, tembrel\n"
              "warnings.simplefilter('ignore')\n"
              f"tembrel.sarimax_fit(np.array([{y}]), (2, 1, 2), (0, 0, 0, 0))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
