"""How close the default `sarimax_fit` comes to the best known maximum of the
likelihood on real series, and how long it takes next to R and statsmodels.

    python bench/bench_fit_reference.py                    # table and summary
    python bench/bench_fit_reference.py --write-reference  # also tests/data/fit_reference.csv

Run by `make bench`. Every series of tests/data (R's datasets, statsmodels'
datasets, log US real GDP) is crossed with the everyday models (see `cases`).
Each case is fitted by

- R: stats::arima(method = "ML") through bench/fit_reference_r.R (timed in R);
  a drift is the regressor 1..n, as forecast::Arima adds it;
- statsmodels: SARIMAX(...).fit(disp=False) with the case's trend and
  simple_differencing;
- tembrel: the default sarimax_fit (timed) and each of its twelve methods;
- search: scipy's L-BFGS-B and Nelder-Mead on tembrel's sarimax_loglike in
  coordinates that keep the model stationary and invertible, from the best
  estimates above and from seeded random points (see `Search`), so that the
  best known value does not rest on the fitters being compared alone.

Every estimate is put into tembrel's flat layout (trend | AR | MA | seasonal
AR | seasonal MA | sigma2) and scored by tembrel's exact `sarimax_loglike`
under the case's own simple_differencing flag, so all optima are compared on
one scale; the peers' own log-likelihoods are compared but not used (R's is
unreliable near the unit circle, its differenced models start from a large
but finite prior variance, and its linear trend is a regression on the
observations where tembrel's and statsmodels' is in the state). An estimate with an AR or seasonal AR root on or outside the unit
circle is not admitted; AR roots closer to the circle than EDGE are pulled in
to 1 - EDGE before scoring (on the circle the stationary start is singular and
values there are rounding artifacts); a non-invertible MA part is replaced by
its invertible twin (each root r inside the unit circle moved to 1/conj(r),
sigma2 divided by |r|^2), which has the same likelihood. The best known value
of a case is the highest score of all estimates, tembrel's own methods
included; of the estimates within TIE of it, the first in PRIORITY is named
as its holder and stored.

Options: --series NAME (repeatable) limits the run; --no-r, --no-statsmodels,
--no-search leave a source out; --save-json FILE keeps every estimate; --load-json FILE
reports (and writes the reference) from such a file without fitting again.
"""

import argparse
import csv
import datetime
import io
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

# statsmodels' small matrix products gain nothing from BLAS threads, and on a
# busy machine spinning BLAS threads multiply its fit times several-fold.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

import tembrel  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data"
R_HELPER = ROOT / "bench" / "fit_reference_r.R"
REFERENCE = DATA / "fit_reference.csv"
TOL = 1e-3
EDGE = 1e-8  # AR roots are scored at most this close to the unit circle
METHODS = ["lbfgsb", "lbfgsb-multi", "lbfgsb-adaptive", "lbfgsb-hybrid", "lbfgsb-strict",
           "lbfgsb_single", "lbfgs", "bfgs", "trust-region", "profile-trust-region",
           "nelder-mead", "nm"]


# --------------------------------------------------------------------------- series

def read_long_csv(path):
    """Series of a long CSV (series,index,value) and its "# meta:" lines."""
    meta, values = {}, {}
    for line in path.read_text().splitlines():
        if line.startswith("# meta:"):
            fields, rest = {}, line[len("# meta:"):].strip()
            head, _, source = rest.partition(" source=")
            for item in head.split():
                key, _, value = item.partition("=")
                fields[key] = value
            fields["source"] = source
            meta[fields["name"]] = fields
        elif line and not line.startswith("#") and not line.startswith("series,"):
            name, index, value = line.split(",")
            values.setdefault(name, []).append((int(index), float(value)))
    series = {}
    for name, fields in meta.items():
        pairs = sorted(values[name])
        assert [i for i, _ in pairs] == list(range(1, len(pairs) + 1)), name
        assert len(pairs) == int(fields["n"]), name
        series[name] = (np.array([v for _, v in pairs]), int(fields["period"]))
    return series


def log_gdp():
    lines = [ln for ln in (DATA / "us_realgdp.csv").read_text().splitlines()
             if ln and not ln.startswith("#")]
    column = lines[0].split(",").index("realgdp")
    return np.log([float(ln.split(",")[column]) for ln in lines[1:]])


def load_series():
    series = {}
    series.update(read_long_csv(DATA / "r_series.csv"))
    series.update(read_long_csv(DATA / "statsmodels_series.csv"))
    series["realgdp.log"] = (log_gdp(), 4)
    return series


# --------------------------------------------------------------------------- cases

def case_id(series, order, seasonal, trend, sd):
    text = f"{series}-({','.join(map(str, order))})"
    if seasonal[3] > 1:
        text += f"({','.join(map(str, seasonal))})"
    text += f"-{trend}"
    if sd:
        text += "-sd"
    return text


def make_case(series, order, seasonal, trend, sd):
    return {"id": case_id(series, order, seasonal, trend, sd), "series": series,
            "order": tuple(order), "seasonal": tuple(seasonal), "trend": trend, "sd": sd}


def cases(series):
    """The everyday models, each with simple_differencing False and True when
    anything is differenced (otherwise the flag changes nothing: once)."""
    out = []
    for name, (_, s) in series.items():
        models = [((1, 0, 0), (0, 0, 0, 0), "c"), ((2, 0, 0), (0, 0, 0, 0), "c"),
                  ((3, 0, 0), (0, 0, 0, 0), "c"), ((1, 0, 1), (0, 0, 0, 0), "c"),
                  ((2, 0, 1), (0, 0, 0, 0), "c")]
        for order in [(0, 1, 1), (1, 1, 1), (2, 1, 2)]:
            models += [(order, (0, 0, 0, 0), "n"), (order, (0, 0, 0, 0), "c")]
        if s > 1:
            models += [((0, 1, 1), (0, 1, 1, s), "n"), ((1, 0, 0), (1, 0, 0, s), "c"),
                       ((2, 1, 0), (0, 1, 1, s), "n")]
        if name == "elnino":
            models.append(((1, 0, 0), (1, 0, 1, 12), "c"))
        if name == "realgdp.log":
            models.append(((2, 0, 0), (0, 0, 0, 0), "ct"))
        for order, seasonal, trend in models:
            differenced = order[1] + seasonal[1] > 0
            for sd in ([False, True] if differenced else [False]):
                out.append(make_case(name, order, seasonal, trend, sd))
    return out


# --------------------------------------------------------------------------- conventions

def split(case, params):
    """Blocks of a tembrel parameter vector: trend, ar, ma, sar, sma, sigma2."""
    p, _, q = case["order"]
    P, _, Q, _ = case["seasonal"]
    k = {"n": 0, "c": 1, "t": 1, "ct": 2}[case["trend"]]
    params = list(params)
    blocks, at = [], 0
    for size in (k, p, q, P, Q, 1):
        blocks.append(np.array(params[at:at + size], float))
        at += size
    assert at == len(params), (case["id"], len(params))
    return blocks


def ar_poly_product(case, ar, sar):
    """Coefficients of φ(L)Φ(Lˢ) in ascending powers, constant 1 first."""
    s = case["seasonal"][3]
    phi = np.r_[1.0, -ar]
    Phi = np.zeros(s * len(sar) + 1)
    Phi[0] = 1.0
    for i, a in enumerate(sar, 1):
        Phi[i * s] = -a
    return np.convolve(phi, Phi)


def from_r(case, coef, sigma2):
    """R's arima coefficients (ar, ma, sar, sma, then intercept and drift) in
    tembrel's layout. R's mean and drift belong to a regression on the
    observations; tembrel's trend is the intercept of the (differenced) ARMA
    state, so both pass through the full AR polynomial π(L) = φ(L)Φ(Lˢ):
    with d = 0, c = μ·π(1); with d = 1, the drift δ (xreg 1..n) becomes
    c = δ·π(1). With a linear trend and d = 0, R's mean of observation k
    (k = 0..n−1) is μ + δ·(k + 1), and π(L) applied to it is
    μ·π(1) + δ·(π(1) + Σ j·π_j) + δ·π(1)·k, π_j the lag-j AR weights; tembrel
    adds b0 + b1·(k − 1) to observation k (its time index starts at 0 at the
    first transition), so b1 = δ·π(1) and b0 = μ·π(1) + δ·(2·π(1) + Σ j·π_j).
    (The two models still differ in where the state starts, see the summary.)"""
    p, d, q = case["order"]
    P, _, Q, _ = case["seasonal"]
    take = lambda prefix, n: np.array([coef[f"{prefix}{i}"] for i in range(1, n + 1)], float)
    ar, ma, sar, sma = take("ar", p), take("ma", q), take("sar", P), take("sma", Q)
    poly = ar_poly_product(case, ar, sar)
    pi1 = poly.sum()
    lag_sum = -np.dot(np.arange(len(poly)), poly)  # Σ j·π_j with π(L) = 1 − Σ π_j L^j
    trend = case["trend"]
    if trend == "n":
        head = []
    elif trend == "c" and d == 0:
        head = [coef["intercept"] * pi1]
    elif trend == "c":
        head = [coef["drift"] * pi1]
    elif trend == "ct" and d == 0:
        mu, delta = coef["intercept"], coef["drift"]
        head = [mu * pi1 + delta * (2.0 * pi1 + lag_sum), delta * pi1]
    else:
        raise ValueError(f"no R form for trend {trend!r} with d={d}")
    return np.r_[head, ar, ma, sar, sma, sigma2]


def from_statsmodels(case, params):
    """statsmodels' SARIMAX params are in tembrel's order and conventions
    (trend in the state intercept, MA as 1 + θL), except that its time trend
    counts from 1: its constant b0 is tembrel's b0 + b1."""
    params = np.array(params, float)
    if case["trend"] == "ct":
        params[0] += params[1]
    return params


def inverse_roots(coefs):
    """Inverse roots of 1 + c1 z + ... + cn zⁿ (the zeros of zⁿ + c1 zⁿ⁻¹ + ...)."""
    coefs = np.trim_zeros(np.asarray(coefs, float), "b")
    return np.roots(np.r_[1.0, coefs]) if len(coefs) else np.array([])


def invertible_twin(ma):
    """The MA polynomial with every root inside the unit circle moved to its
    reciprocal conjugate, and the factor that multiplies σ²."""
    a = inverse_roots(ma)
    outside = np.abs(a) > 1.0
    if not outside.any():
        return ma, 1.0
    factor = float(np.prod(np.abs(a[outside]) ** 2))
    a = np.where(outside, 1.0 / np.conj(a), a)
    return np.real(np.poly(a))[1:], factor


def pulled_in(ar):
    """The AR polynomial with every inverse root of modulus above 1 − EDGE
    moved radially to 1 − EDGE, and whether any was moved."""
    a = inverse_roots(-ar)
    far = np.abs(a) > 1.0 - EDGE
    if not far.any():
        return ar, False
    a = np.where(far, a * ((1.0 - EDGE) / np.abs(a)), a)
    return -np.real(np.poly(a))[1:], True


def admit(case, y, params):
    """(params, loglike, adjusted) for an admissible estimate, else None.

    Not admissible: non-finite values, σ² ≤ 0, an AR or seasonal AR root on or
    outside the unit circle. Adjusted: AR roots closer to the circle than EDGE
    are pulled in to 1 − EDGE (the stationary start's variance grows like
    1/(1 − |root|), and values on the circle itself are rounding artifacts: a
    fit that ends with φ₁ + φ₂ = 1.0 in floating point may score 25 above its
    neighbourhood); non-invertible MA parts are replaced by their invertible
    twins (same likelihood)."""
    params = np.asarray(params, float)
    if not np.all(np.isfinite(params)):
        return None
    trend, ar, ma, sar, sma, sigma2 = split(case, params)
    if sigma2[0] <= 0:
        return None
    for poly in (ar, sar):
        if len(poly) and np.max(np.abs(inverse_roots(-poly))) >= 1.0:
            return None
    ar2, moved1 = pulled_in(ar)
    sar2, moved2 = pulled_in(sar)
    ma2, f1 = invertible_twin(ma)
    sma2, f2 = invertible_twin(sma)
    adjusted = moved1 or moved2 or f1 != 1.0 or f2 != 1.0
    if adjusted:
        params = np.r_[trend, ar2, ma2, sar2, sma2, sigma2 * f1 * f2]
    ll = loglike(case, y, params)
    if not math.isfinite(ll):
        return None
    return params, ll, adjusted


def loglike(case, y, params):
    try:
        return float(tembrel.sarimax_loglike(
            y, case["order"], case["seasonal"], np.asarray(params, float),
            trend=case["trend"], simple_differencing=case["sd"]))
    except (ValueError, RuntimeError):
        return float("nan")


# --------------------------------------------------------------------------- fits

def per_fit_time(fn, first):
    """Median per-fit time of three loops of k fits (a loop ≈ 50 ms)."""
    if first >= 1.0:
        return first
    k = max(1, min(50, math.ceil(0.05 / max(first, 1e-4))))
    loops = []
    for _ in range(3):
        t0 = time.perf_counter()
        for _ in range(k):
            fn()
        loops.append(time.perf_counter() - t0)
    return statistics.median(loops) / k


def fit_tembrel(case, y, method):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kw = {} if method is None else {"method": method}
        return tembrel.sarimax_fit(y, case["order"], case["seasonal"], trend=case["trend"],
                                   simple_differencing=case["sd"], **kw)


def r_available():
    return shutil.which("Rscript") is not None and subprocess.run(
        ["Rscript", "-e", "library(jsonlite)"], capture_output=True).returncode == 0


def r_key(case):
    # R's fit does not depend on simple_differencing: one fit serves both flags.
    return case_id(case["series"], case["order"], case["seasonal"], case["trend"], False)


def fit_r(cases_of_series, y):
    """R's fits of one series' cases: {r_key: result dict}."""
    jobs, seen = [], set()
    for case in cases_of_series:
        key = r_key(case)
        if key in seen:
            continue
        seen.add(key)
        d = case["order"][1]
        jobs.append({"id": key, "y": [float(v) for v in y], "order": list(case["order"]),
                     "seasonal": list(case["seasonal"][:3]), "period": max(1, case["seasonal"][3]),
                     "include_mean": d + case["seasonal"][1] == 0 and case["trend"] != "n",
                     "time_reg": (d > 0 and case["trend"] == "c") or case["trend"] == "ct"})
    with tempfile.TemporaryDirectory() as tmp:
        src, dst = Path(tmp) / "cases.json", Path(tmp) / "results.json"
        src.write_text(json.dumps(jobs))
        run = subprocess.run(["Rscript", str(R_HELPER), str(src), str(dst)],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(f"  R failed: {run.stderr.strip()[-300:]}", file=sys.stderr)
            return {}
        out = json.loads(dst.read_text())
    results = {}
    for item in out:
        if item.get("error") is not None:
            results[item["id"]] = {"error": item["error"]}
        else:
            results[item["id"]] = {
                "coef": {k: float(v) for k, v in item["coef"].items()},
                "sigma2": float(item["sigma2"]), "loglik": float(item["loglik"]),
                "code": item["code"], "seconds": float(item["seconds"])}
    return results


def fit_statsmodels(case, y):
    from statsmodels.tsa.statespace.sarimax import SARIMAX

    def fit():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            model = SARIMAX(y, order=case["order"], seasonal_order=case["seasonal"],
                            trend=case["trend"], simple_differencing=case["sd"])
            return model.fit(disp=False)

    t0 = time.perf_counter()
    res = fit()
    first = time.perf_counter() - t0
    times = [first]
    if first < 1.0:
        for _ in range(2):
            t0 = time.perf_counter()
            fit()
            times.append(time.perf_counter() - t0)
    return np.asarray(res.params, float), float(res.llf), statistics.median(times)


def add_estimate(rec, source, params, y):
    """Scores an estimate of `source` into `rec`, or notes why it is left out."""
    got = admit(rec["case"], y, params)
    if got is None:
        rec["errors"][source] = "not admissible"
        return
    params, ll, adjusted = got
    rec["estimates"][source] = {"params": [float(v) for v in params], "loglike": ll}
    if adjusted:
        rec["adjusted"].append(source)


def add_tembrel_fits(rec, y):
    """The default sarimax_fit (timed) and each method, scored into `rec`."""
    case = rec["case"]
    for method in [None] + METHODS:
        source = "tembrel:default" if method is None else f"tembrel:{method}"
        try:
            t0 = time.perf_counter()
            fit = fit_tembrel(case, y, method)
            first = time.perf_counter() - t0
            if method is None:
                rec["times"]["default"] = per_fit_time(lambda: fit_tembrel(case, y, None), first)
        except (ValueError, RuntimeError) as exc:
            rec["errors"][source] = str(exc)
            continue
        add_estimate(rec, source, fit["params"], y)
        if method is None:
            rec["default_method"] = fit["method"]
            rec["default_reported"] = float(fit["loglike"])


def run_case(case, y, r_result, use_sm, use_search):
    """Every estimate of one case, scored: a JSON-ready record."""
    rec = {"case": case, "estimates": {}, "errors": {}, "times": {}, "peer_ll": {},
           "adjusted": []}

    def add(source, params):
        add_estimate(rec, source, params, y)

    if r_result is not None:
        if "error" in r_result:
            rec["errors"]["R"] = r_result["error"]
        else:
            try:
                add("R", from_r(case, r_result["coef"], r_result["sigma2"]))
                rec["times"]["R"] = r_result["seconds"]
                rec["peer_ll"]["R"] = r_result["loglik"]
            except (KeyError, ValueError) as exc:
                rec["errors"]["R"] = f"conversion: {exc}"
    if use_sm:
        try:
            params, llf, seconds = fit_statsmodels(case, y)
            add("statsmodels", from_statsmodels(case, params))
            rec["times"]["statsmodels"] = seconds
            rec["peer_ll"]["statsmodels"] = llf
        except Exception as exc:  # any failure of the peer leaves it out of this case
            rec["errors"]["statsmodels"] = f"{type(exc).__name__}: {exc}"
    add_tembrel_fits(rec, y)
    if use_search:
        # From the four best distinct estimates so far and from random points.
        starts, seen = [], set()
        for est in sorted(rec["estimates"].values(), key=lambda e: -e["loglike"]):
            key = round(est["loglike"], 4)
            if key not in seen and len(starts) < 4:
                seen.add(key)
                starts.append(np.array(est["params"]))
        add("search", search(case, y, starts))
    return rec


# --------------------------------------------------------------------------- search

def pacf_to_ar(r):
    """Coefficients φ of a stationary 1 − Σ φ_i Lⁱ from partial autocorrelations
    r (|r_k| < 1), by the Durbin-Levinson recursion."""
    phi = np.zeros(0)
    for k, rk in enumerate(r):
        phi = np.r_[phi - rk * phi[::-1], rk] if k else np.array([rk])
    return phi


def ar_to_pacf(phi):
    """The inverse of pacf_to_ar (the step-down recursion)."""
    phi = np.array(phi, float)
    r = np.zeros(len(phi))
    for k in range(len(phi) - 1, -1, -1):
        r[k] = phi[k]
        if k:
            phi = (phi[:k] + r[k] * phi[:k][::-1]) / (1.0 - r[k] ** 2)
    return r


class Search:
    """The likelihood in unconstrained coordinates, for a multi-start search
    that is independent of the peers and of tembrel's optimisers: the trend as
    the regression mean μ and drift δ (in units of the series' spread, mapped
    to tembrel's state intercept as R's estimates are), the AR and MA parts as
    artanh of partial autocorrelations (stationary and invertible by
    construction), σ² as its logarithm."""

    BOUND = 10.0  # artanh bound: partial autocorrelations up to 1 − 4e-9

    def __init__(self, case, y):
        self.case, self.y = case, y
        p, d, q = case["order"]
        P, D, Q, s = case["seasonal"]
        self.sizes = (p, q, P, Q)
        self.k = {"n": 0, "c": 1, "t": 1, "ct": 2}[case["trend"]]
        self.d = d
        z = np.diff(y, d) if d else y
        self.loc = float(np.mean(z))
        self.spread = float(np.std(z)) or 1.0
        self.var = float(np.var(np.diff(z, 1, axis=0) if D == 0 and s <= 1 else z)) or 1.0

    def params(self, u):
        p, q, P, Q = self.sizes
        u = np.r_[u[:self.k], np.clip(u[self.k:-1], -self.BOUND, self.BOUND), u[-1]]
        t, at = u[:self.k], self.k
        ar = pacf_to_ar(np.tanh(u[at:at + p])); at += p
        ma = -pacf_to_ar(np.tanh(u[at:at + q])); at += q
        sar = pacf_to_ar(np.tanh(u[at:at + P])); at += P
        sma = -pacf_to_ar(np.tanh(u[at:at + Q])); at += Q
        sigma2 = math.exp(min(u[at], 700.0))
        coef = {f"ar{i}": v for i, v in enumerate(ar, 1)}
        coef.update({f"ma{i}": v for i, v in enumerate(ma, 1)})
        coef.update({f"sar{i}": v for i, v in enumerate(sar, 1)})
        coef.update({f"sma{i}": v for i, v in enumerate(sma, 1)})
        trend = self.case["trend"]
        if trend == "c" and self.d == 0:
            coef["intercept"] = self.loc + self.spread * t[0]
        elif trend == "c":
            coef["drift"] = self.loc + self.spread * t[0]
        elif trend == "ct":
            n = len(self.y)
            coef["intercept"] = self.loc + self.spread * t[0]
            coef["drift"] = self.spread * t[1] / n
        return from_r(self.case, coef, sigma2)

    def coords(self, params):
        """Unconstrained coordinates of a tembrel parameter vector (stationary,
        invertible), or None."""
        trend, ar, ma, sar, sma, sigma2 = split(self.case, params)
        try:
            r = [ar_to_pacf(ar), ar_to_pacf(-ma), ar_to_pacf(sar), ar_to_pacf(-sma)]
        except (FloatingPointError, ZeroDivisionError):
            return None
        r = np.concatenate(r) if any(len(x) for x in r) else np.zeros(0)
        if np.any(np.abs(r) >= 1.0) or sigma2[0] <= 0:
            return None
        poly = ar_poly_product(self.case, ar, sar)
        pi1 = poly.sum()
        lag_sum = -np.dot(np.arange(len(poly)), poly)
        t = []
        if self.case["trend"] == "c":
            t = [(trend[0] / pi1 - self.loc) / self.spread]
        elif self.case["trend"] == "ct":
            delta = trend[1] / pi1
            mu = (trend[0] - delta * (2.0 * pi1 + lag_sum)) / pi1
            t = [(mu - self.loc) / self.spread, delta * len(self.y) / self.spread]
        return np.r_[t, np.arctanh(r), math.log(sigma2[0])]

    def objective(self, u):
        ll = loglike(self.case, self.y, self.params(u))
        return -ll if math.isfinite(ll) else 1e300

    def random_start(self, rng):
        n_arma = sum(self.sizes)
        return np.r_[rng.normal(0.0, 0.5, self.k), rng.normal(0.0, 1.0, n_arma),
                     math.log(self.var) + rng.normal(0.0, 0.5)]


def search(case, y, starts, n_random=12, seed=12345):
    """Best point of local searches (L-BFGS-B with difference gradients, the
    best two polished by Nelder-Mead) from the given parameter vectors and
    from n_random seeded random points."""
    from scipy.optimize import minimize

    problem = Search(case, y)
    rng = np.random.default_rng(seed)
    points = [u for u in (problem.coords(p) for p in starts) if u is not None]
    points += [problem.random_start(rng) for _ in range(n_random)]
    bounds = ([(None, None)] * problem.k + [(-problem.BOUND, problem.BOUND)] * sum(problem.sizes)
              + [(-700.0, 700.0)])
    ends = []
    with np.errstate(all="ignore"):
        for u0 in points:
            res = minimize(problem.objective, u0, method="L-BFGS-B", bounds=bounds,
                           options={"maxiter": 300})
            ends.append((res.fun, res.x))
        ends.sort(key=lambda e: e[0])
        best = ends[0]
        for _, u0 in ends[:2]:
            res = minimize(problem.objective, u0, method="Nelder-Mead",
                           options={"maxfev": 400 * len(u0), "xatol": 1e-9, "fatol": 1e-10})
            if res.fun < best[0]:
                best = (res.fun, res.x)
    return problem.params(best[1])


# --------------------------------------------------------------------------- report

TIE = 1e-6  # scores this close count as the same maximum
TEMBREL_SOURCES = ["tembrel:default"] + [f"tembrel:{m}" for m in METHODS]
# --refit-tembrel keeps the fits of the module that made the JSON under these names.
EARLIER = "earlier "
PRIORITY = ["R", "statsmodels"] + TEMBREL_SOURCES + [EARLIER + k for k in TEMBREL_SOURCES] + [
    "search"]


def best_of(rec, with_search=False):
    """(source, score) of the best estimate: among those within TIE of the
    highest score, the first in PRIORITY (peers first, the search last). The
    best known value that the default fit is held to is that of R,
    statsmodels and tembrel's methods; `with_search` admits the search too."""
    est = {k: v for k, v in rec["estimates"].items() if with_search or k != "search"}
    if not est:
        return None, None
    top = max(v["loglike"] for v in est.values())
    source = next(k for k in PRIORITY if k in est and est[k]["loglike"] >= top - TIE)
    return source, est[source]["loglike"]


def fmt_time(t):
    return "-" if t is None else f"{t * 1e3:.1f}"


def row(rec):
    case = rec["case"]
    holder, best = best_of(rec)
    default = rec["estimates"].get("tembrel:default", {}).get("loglike")
    gap = None if default is None or best is None else best - default
    if default is not None:
        shown = f"{default:.3f}"
    elif "default_reported" in rec:  # a non-stationary estimate: its own report, starred
        shown, gap = f"{rec['default_reported']:.3f}*", math.inf
    else:
        shown = "-"
    t = rec["times"]
    return (f"{case['id']:<46}{fmt_time(t.get('default')):>9}{fmt_time(t.get('R')):>9}"
            f"{fmt_time(t.get('statsmodels')):>9}{shown:>14}"
            f"{'-' if best is None else f'{best:.3f}':>14}"
            f"{'-' if gap is None else f'{gap:.4g}':>11}  {holder or '-'}{peers_reaching(rec)}")


def peers_reaching(rec):
    """The peers whose estimate is within TOL of the best."""
    _, best = best_of(rec)
    est = rec["estimates"]
    peers = [p for p in ("R", "statsmodels") if p in est and est[p]["loglike"] >= best - TOL]
    return f" (peers within tol: {', '.join(peers)})" if peers else ""


HEADER = (f"{'case':<46}{'ms def':>9}{'ms R':>9}{'ms sm':>9}{'default ll':>14}"
          f"{'best ll':>14}{'gap':>11}  best held by   (*: non-stationary estimate)")


def geomean(values):
    values = [v for v in values if v > 0]
    return math.exp(sum(map(math.log, values)) / len(values)) if values else float("nan")


def summary(records):
    gaps = []
    for rec in records:
        holder, best = best_of(rec)
        default = rec["estimates"].get("tembrel:default", {}).get("loglike")
        gaps.append((rec, holder, best, default,
                     float("inf") if default is None else best - default))
    print()
    print(f"cases: {len(records)}")
    miss3 = [g for g in gaps if g[4] > TOL]
    miss1 = [g for g in gaps if g[4] > 1.0]
    print(f"default misses the best known by > {TOL:g}: {len(miss3)}; by > 1: {len(miss1)}")
    deeper = []
    for rec in records:
        _, best = best_of(rec, with_search=True)
        default = rec["estimates"].get("tembrel:default", {}).get("loglike")
        if best is not None and (default is None or best - default > TOL):
            deeper.append(rec)
    print(f"default misses the best including the search by > {TOL:g}: {len(deeper)}")
    print("worst gaps:")
    for rec, holder, best, default, gap in sorted(miss3, key=lambda g: -g[4])[:15]:
        shown = (f"{default:.3f}" if default is not None else
                 f"not admissible (reports {rec['default_reported']:.3f})"
                 if "default_reported" in rec else "failed")
        print(f"  {rec['case']['id']:<46} default {shown}  best {best:.3f}  gap {gap:.4g}"
              f"  held by {holder}")
    for peer in ("R", "statsmodels"):
        got = [r for r in records if peer in r["times"] and "default" in r["times"]]
        if got:
            ratio = geomean([r["times"]["default"] / r["times"][peer] for r in got])
            print(f"time: geometric mean default / {peer} = {ratio:.4f} over {len(got)} cases"
                  f" (default {geomean([r['times']['default'] for r in got]) * 1e3:.2f} ms,"
                  f" {peer} {geomean([r['times'][peer] for r in got]) * 1e3:.2f} ms)")
    slower = sorted((r for r in records if "R" in r["times"] and "default" in r["times"]
                     and r["times"]["default"] > r["times"]["R"]),
                    key=lambda r: -r["times"]["default"] / r["times"]["R"])
    print(f"default slower than R in {len(slower)} cases" + (":" if slower else ""))
    for r in slower[:15]:
        print(f"  {r['case']['id']:<46} default {r['times']['default'] * 1e3:.1f} ms"
              f"  R {r['times']['R'] * 1e3:.1f} ms  ({r.get('default_method', '?')})")
    # Peers that disagree: both admissible, far apart under tembrel's likelihood.
    far = []
    for rec in records:
        est = rec["estimates"]
        if "R" in est and "statsmodels" in est:
            diff = est["R"]["loglike"] - est["statsmodels"]["loglike"]
            if abs(diff) > 1.0:
                far.append((rec["case"]["id"], diff))
    print(f"R and statsmodels more than 1 apart: {len(far)}")
    for cid, diff in sorted(far, key=lambda f: -abs(f[1]))[:15]:
        print(f"  {cid:<46} ll(R) - ll(statsmodels) = {diff:+.3f}")
    # R's own log-likelihood against tembrel's at R's estimate; they define the
    # same likelihood when the series is differenced first (or d + D = 0).
    off = []
    for rec in records:
        case = rec["case"]
        same_likelihood = case["sd"] or case["order"][1] + case["seasonal"][1] == 0
        if same_likelihood and "R" in rec["estimates"] and "R" in rec["peer_ll"]:
            d = rec["estimates"]["R"]["loglike"] - rec["peer_ll"]["R"]
            if abs(d) > 1e-4:
                off.append((case["id"], d))
    print(f"R's own log-likelihood differs from tembrel's at R's estimate (> 1e-4): {len(off)}")
    for cid, d in sorted(off, key=lambda f: -abs(f[1]))[:10]:
        print(f"  {cid:<46} tembrel - R = {d:+.6f}")
    sm_off = [abs(r["estimates"]["statsmodels"]["loglike"] - r["peer_ll"]["statsmodels"])
              for r in records if "statsmodels" in r["estimates"] and "statsmodels" in r["peer_ll"]
              and "statsmodels" not in r["adjusted"]]
    if sm_off:
        print(f"statsmodels' own log-likelihood against tembrel's at its estimate: largest"
              f" difference {max(sm_off):.2g} over {len(sm_off)} cases")
    failures = {}
    for rec in records:
        for source in rec["errors"]:
            failures[source] = failures.get(source, 0) + 1
    print("estimates missing (failed or not admissible): "
          + (", ".join(f"{k} {v}" for k, v in sorted(failures.items())) or "none"))
    adjusted = sum(len(r["adjusted"]) for r in records)
    print(f"estimates scored after moving AR roots off the unit circle or MA roots"
          f" outside it: {adjusted}")


def dense_loglike(case, y, params):
    """The exact Gaussian log-likelihood of the differenced series from its
    autocovariances (statsmodels' arma_acovf) by the Durbin-Levinson
    recursion: an O(n²) check that does not share the Kalman filter's code."""
    from statsmodels.tsa.arima_process import arma_acovf

    _, d, _ = case["order"]
    _, D, _, s = case["seasonal"]
    trend, ar, ma, sar, sma, sigma2 = split(case, params)
    z = np.diff(y, d) if d else np.array(y, float)
    if D:
        z = z[s:] - z[:-s]
    ar_poly = ar_poly_product(case, ar, sar)
    sma_poly = np.zeros(s * len(sma) + 1)
    sma_poly[0] = 1.0
    for i, a in enumerate(sma, 1):
        sma_poly[i * s] = a
    try:
        g = arma_acovf(ar_poly, np.convolve(np.r_[1.0, ma], sma_poly), nobs=len(z),
                       sigma2=sigma2[0])
    except (ValueError, np.linalg.LinAlgError):  # singular at the edge of stationarity
        return float("nan")
    e = z - (trend[0] / ar_poly.sum() if case["trend"] == "c" else 0.0)
    phi, v, ll = np.zeros(0), g[0], 0.0
    for t in range(len(z)):
        if not v > 0.0:  # the autocovariances of a near-unit-root model lost precision
            return float("nan")
        err = e[t] - (np.dot(phi, e[t - 1::-1][:t]) if t else 0.0)
        ll -= 0.5 * (math.log(2.0 * math.pi * v) + err * err / v)
        if t == len(z) - 1:
            break
        k = (g[t + 1] - np.dot(phi, g[t:0:-1])) / v
        phi = np.r_[phi - k * phi[::-1], k]
        v *= 1.0 - k * k
    return ll


def dense_check(records, series, max_n=1000):
    """The best known values against dense_loglike, for the cases with at
    most a constant trend and n <= max_n. With simple_differencing (or nothing
    to difference) the two are the same likelihood; with the differencing in
    the state they agree for ordinary estimates, and the report shows how far
    apart they are at the best known ones."""
    try:
        import statsmodels  # noqa: F401
    except ImportError:
        print("dense check skipped: statsmodels is not installed")
        return
    groups = {True: ([], [0]), False: ([], [0])}
    with np.errstate(all="ignore"):
        for rec in records:
            case = rec["case"]
            y = series[case["series"]][0]
            if case["trend"] not in ("n", "c") or len(y) > max_n:
                continue
            same = case["sd"] or case["order"][1] + case["seasonal"][1] == 0
            holder, best = best_of(rec)
            exact = dense_loglike(case, y, rec["estimates"][holder]["params"])
            diffs, skipped = groups[same]
            if math.isfinite(exact):
                diffs.append((abs(best - exact), case["id"], best - exact))
            else:
                skipped[0] += 1
    for same, label in ((True, "differenced first or undifferenced"),
                        (False, "differencing in the state")):
        diffs, skipped = groups[same]
        diffs.sort(reverse=True)
        print(f"best known values against the dense exact likelihood of the differenced series,"
              f" {label}: {sum(d[0] > 1e-4 for d in diffs)} of {len(diffs)} differ by > 1e-4"
              f" ({skipped[0]} too close to the unit circle to compute, n <= {max_n})")
        for _, cid, diff in diffs[:5]:
            print(f"  {cid:<46} sarimax_loglike - dense = {diff:+.2e}")


# --------------------------------------------------------------------------- reference

def r_version():
    if not r_available():
        return "not run"
    out = subprocess.run(["Rscript", "-e", "cat(R.version.string)"], capture_output=True, text=True)
    return out.stdout.strip()


def write_reference(records, provenance):
    header = [
        "# Best known maximum of the exact Gaussian log-likelihood of real series under everyday",
        "# SARIMA models. Written by bench/bench_fit_reference.py --write-reference on "
        f"{provenance['date']}.",
        "# Estimates from:",
        f"#   {provenance['r']}: stats::arima(method=\"ML\"), drift as the regressor 1..n",
        "#     (as forecast::Arima adds it);",
        f"#   statsmodels {provenance['sm']}: SARIMAX(...).fit(disp=False) with the row's trend and",
        "#     simple_differencing;",
        f"#   tembrel {provenance['tembrel']} (module built from commit {provenance['commit']}):"
        " the default sarimax_fit",
        "#     and each of its twelve methods;",
        f"#   search: scipy {provenance.get('scipy', '?')} L-BFGS-B and Nelder-Mead on tembrel's"
        " sarimax_loglike in",
        "#     stationary and invertible coordinates, from the best estimates above and from 12",
        "#     seeded random points.",
        "# Every estimate was put into tembrel's layout (trend | AR | MA | seasonal AR | seasonal",
        "# MA | sigma2; R's mean and drift times the AR polynomial at 1, statsmodels' constant",
        "# plus slope for trend ct) and scored by tembrel's sarimax_loglike with the row's",
        "# simple_differencing. Estimates with an AR root on or outside the unit circle were left",
        f"# out, AR roots within {EDGE:g} of it pulled in to that distance, non-invertible MA parts",
        "# replaced by their invertible twins.",
        f"# loglike: the highest score of R, statsmodels and tembrel's fits (of those within {TIE:g}",
        "# of it, the first in that order); source: the estimate that scored it; reached_by: every",
        "# source within the tolerance of it; params: that estimate, space-separated;",
        "# search_loglike, search_params: the search's estimate where it scored higher still",
        "# (beyond the tolerance), else empty.",
        *([f"# tembrel's fits made again by the module built from commit "
           f"{provenance['refitted']['commit']} on {provenance['refitted']['date']} "
           "(--load-json --refit-tembrel); the earlier modules' fits kept as "
           "'earlier tembrel:*' (of each method, the higher scoring)."]
          if "refitted" in provenance else []),
        *([f"# Every estimate scored again by the module built from commit "
           f"{provenance['rescored']['commit']} on {provenance['rescored']['date']} "
           "(--load-json --rescore)."] if "rescored" in provenance else []),
        "# Series: r_series.csv, statsmodels_series.csv, us_realgdp.csv (log of realgdp).",
        f"# Tolerance: a fit reaches the reference when its log-likelihood is >= loglike - {TOL:g};",
        "# sarimax_loglike at params gives loglike to 1e-6.",
    ]
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["id", "series", "order", "seasonal", "trend", "simple_differencing",
                     "loglike", "source", "reached_by", "params", "search_loglike",
                     "search_params"])
    count = 0
    for rec in records:
        case = rec["case"]
        holder, best = best_of(rec)
        if holder is None:
            continue
        reached = [k for k, v in rec["estimates"].items() if v["loglike"] >= best - TOL]
        search = rec["estimates"].get("search")
        beyond = search is not None and search["loglike"] > best + TOL
        writer.writerow([
            case["id"], case["series"], " ".join(map(str, case["order"])),
            " ".join(map(str, case["seasonal"])), case["trend"], case["sd"], repr(best),
            holder, " ".join(reached),
            " ".join(repr(float(v)) for v in rec["estimates"][holder]["params"]),
            repr(search["loglike"]) if beyond else "",
            " ".join(repr(float(v)) for v in search["params"]) if beyond else ""])
        count += 1
    REFERENCE.write_text("\n".join(header) + "\n" + out.getvalue())
    print(f"wrote {REFERENCE} ({count} cases)")


# --------------------------------------------------------------------------- main

def refit_tembrel(records, series):
    """tembrel's default and methods fitted again by the installed module; of
    each method's stored fit and its earlier one (EARLIER in front), the
    higher scoring is kept as the earlier one, so that no refit lowers a best
    known value."""
    for rec in records:
        y = series[rec["case"]["series"]][0]
        est = rec["estimates"]
        for key in TEMBREL_SOURCES:
            if key not in est:
                continue
            stored, earlier = est.pop(key), est.get(EARLIER + key)
            if earlier is None or not score_of(earlier) > score_of(stored):
                est[EARLIER + key] = stored
        add_tembrel_fits(rec, y)


def score_of(estimate):
    value = estimate.get("loglike")
    return value if value is not None and math.isfinite(value) else -math.inf


def rescore(records, series):
    """Every stored estimate scored again by the installed sarimax_loglike
    (the estimates were admitted, and adjusted, when they were stored)."""
    for rec in records:
        y = series[rec["case"]["series"]][0]
        for est in rec["estimates"].values():
            est["loglike"] = loglike(rec["case"], y, est["params"])


def git_commit():
    out = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                         capture_output=True, text=True)
    return out.stdout.strip() or "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--write-reference", action="store_true")
    ap.add_argument("--series", action="append")
    ap.add_argument("--no-r", action="store_true")
    ap.add_argument("--no-statsmodels", action="store_true")
    ap.add_argument("--no-search", action="store_true")
    ap.add_argument("--save-json")
    ap.add_argument("--load-json")
    ap.add_argument("--refit-tembrel", action="store_true",
                    help="with --load-json: fit every case again with the installed module's "
                         "default and methods; the stored tembrel fits stay as 'earlier tembrel:*'")
    ap.add_argument("--rescore", action="store_true",
                    help="with --load-json: score every stored estimate again with the "
                         "installed module (after a change to the likelihood itself)")
    ap.add_argument("--tembrel-commit", default=None,
                    help="commit the installed module was built from (default: this checkout's)")
    args = ap.parse_args()

    if args.load_json:
        saved = json.loads(Path(args.load_json).read_text())
        records, provenance = saved["records"], saved["provenance"]
        for rec in records:
            rec["case"]["order"] = tuple(rec["case"]["order"])
            rec["case"]["seasonal"] = tuple(rec["case"]["seasonal"])
        if args.rescore or args.refit_tembrel:
            rescore(records, load_series())
        if args.refit_tembrel:
            refit_tembrel(records, load_series())
            provenance["refitted"] = {"commit": args.tembrel_commit or git_commit(),
                                      "date": datetime.date.today().isoformat()}
        if args.rescore or args.refit_tembrel:
            provenance["rescored"] = {"commit": args.tembrel_commit or git_commit(),
                                      "date": datetime.date.today().isoformat()}
        if args.save_json:
            Path(args.save_json).write_text(json.dumps({"provenance": provenance,
                                                        "records": records}))
        print(HEADER)
        for rec in records:
            print(row(rec))
    else:
        records, provenance = run(args)
    summary(records)
    dense_check(records, load_series())
    if args.write_reference:
        if args.series or args.no_r or args.no_statsmodels or args.no_search:
            sys.exit("--write-reference needs the full run: every series, every source")
        write_reference(records, provenance)


def run(args):
    series = load_series()
    all_cases = cases(series)
    if args.series:
        unknown = set(args.series) - set(series)
        if unknown:
            sys.exit(f"unknown series: {sorted(unknown)}")
        all_cases = [c for c in all_cases if c["series"] in args.series]
    use_r = not args.no_r and r_available()
    if not args.no_r and not use_r:
        print("bench: R (Rscript with jsonlite) is not available; R's fits are skipped")
    use_sm = not args.no_statsmodels
    if use_sm:
        try:
            import statsmodels
        except ImportError:
            print("bench: statsmodels is not installed; its fits are skipped")
            use_sm = False
    so = Path(tembrel.__file__)
    stamp = so.stat().st_mtime
    provenance = {
        "date": datetime.date.today().isoformat(),
        "r": r_version() if use_r else "not run",
        "sm": __import__("statsmodels").__version__ if use_sm else "not run",
        "tembrel": tembrel.version(),
        "commit": args.tembrel_commit or git_commit(),
        "python": platform.python_version(),
        "scipy": __import__("scipy").__version__,
    }
    print(f"{len(all_cases)} cases; tembrel {provenance['tembrel']} ({so}), R: {provenance['r']},"
          f" statsmodels: {provenance['sm']}")
    if use_sm:  # the first statsmodels fit of a process pays for imports
        fit_statsmodels(make_case("Nile", (1, 0, 0), (0, 0, 0, 0), "c", False),
                        series["Nile"][0])
    print(HEADER)
    records = []
    for name in dict.fromkeys(c["series"] for c in all_cases):
        y = series[name][0]
        mine = [c for c in all_cases if c["series"] == name]
        r_results = fit_r(mine, y) if use_r else {}
        for case in mine:
            rec = run_case(case, y, r_results.get(r_key(case)) if use_r else None, use_sm,
                           not args.no_search)
            records.append(rec)
            print(row(rec), flush=True)
    if so.stat().st_mtime != stamp:
        print("bench: WARNING: the tembrel module was replaced during the run")
    if args.save_json:
        Path(args.save_json).write_text(json.dumps({"provenance": provenance,
                                                    "records": records}))
    return records, provenance


if __name__ == "__main__":
    main()
