"""Writes exact_diffuse_reference.json beside this script: the log-likelihood
of differenced SARIMA models under the approximate diffuse start (variance
1e6 on the differencing states, the ARMA block at its stationary
distribution, the first S = d + s·D periods left out), computed in 60-digit
arithmetic (mpmath), so that the stored values carry no rounding error.

    python tests/data/export_exact_diffuse_reference.py

Needs mpmath (not a dependency of tembrel). The filter here is the textbook
Kalman recursion on the same state layout as the library's (the differencing
states hold Δ^i y_{t-1} and the last s values of the d-times differenced
series; the ARMA block is in companion form with the MA coefficients in the
selection vector). The layout matters: a finite diffuse variance weights the
unknown initial values in that basis. The stationary covariance of the ARMA
block is summed by doubling, P = Σ_j T^j·R·Rᵀ·(T^j)ᵀ·σ², to 60 digits.

In double precision the diffuse start is where rounding hurts: with
P = 1e6·I on the differencing states, forming P − P·Z·Zᵀ·P/F leaves errors
of about 1e6·ε in P, which is of the size of the variances themselves when
σ² is small. These cases have small σ² (1e-4 to 1e-6) on purpose.
Tolerance: 1e-9 relative on the log-likelihood.
"""

import json
import math
import random
from pathlib import Path

import mpmath as mp

HERE = Path(__file__).resolve().parent
mp.mp.dps = 60
KAPPA = mp.mpf(10) ** 6


def read_long_csv(path, name):
    pairs = []
    for line in path.read_text().splitlines():
        if line and not line.startswith("#") and not line.startswith("series,"):
            series, index, value = line.split(",")
            if series == name:
                pairs.append((int(index), float(value)))
    return [v for _, v in sorted(pairs)]


def log_real_gdp():
    lines = [ln for ln in (HERE / "us_realgdp.csv").read_text().splitlines()
             if ln and not ln.startswith("#")]
    column = lines[0].split(",").index("realgdp")
    return [math.log(float(ln.split(",")[column])) for ln in lines[1:]]


def poly_mul(a, b):
    out = [mp.mpf(0)] * (len(a) + len(b) - 1)
    for i, x in enumerate(a):
        for j, y in enumerate(b):
            out[i + j] += x * y
    return out


def system(order, seasonal, params):
    """T, Z, R and P0 of the model, in the library's layout."""
    p, d, q = order
    P, D, Q, s = seasonal
    at = 0
    ar = [mp.mpf(v) for v in params[at:at + p]]; at += p
    ma = [mp.mpf(v) for v in params[at:at + q]]; at += q
    sar = [mp.mpf(v) for v in params[at:at + P]]; at += P
    sma = [mp.mpf(v) for v in params[at:at + Q]]; at += Q
    sigma2 = mp.mpf(params[at])
    ar_poly = poly_mul([1] + [-c for c in ar],
                       [1] + sum(([0] * (s - 1) + [-c] for c in sar), []))
    ma_poly = poly_mul([1] + ma, [1] + sum(([0] * (s - 1) + [c] for c in sma), []))
    k_order = max(len(ar_poly) - 1, len(ma_poly))
    k_diff = d + s * D
    k = k_diff + k_order
    T = mp.zeros(k, k)
    for j in range(d):
        for i in range(j + 1):
            T[i, j] = 1
    if D == 1:
        T[d, d + s - 1] = 1
        for j in range(s - 1):
            T[d + 1 + j, d + j] = 1
        for i in range(d):
            T[i, d + s - 1] = 1
    for i in range(d):
        T[i, k_diff] = 1
    if D == 1:
        T[d, k_diff] = 1
    for i in range(k_order - 1):
        T[k_diff + i, k_diff + i + 1] = 1
    for i in range(k_order):
        T[k_diff + i, k_diff] = -ar_poly[i + 1] if i + 1 < len(ar_poly) else 0
    Z = mp.zeros(1, k)
    for i in range(d):
        Z[0, i] = 1
    if D == 1:
        Z[0, d + s - 1] = 1
    Z[0, k_diff] = 1
    R = mp.zeros(k, 1)
    R[k_diff, 0] = 1
    for i in range(1, k_order):
        R[k_diff + i, 0] = ma_poly[i] if i < len(ma_poly) else 0
    # Stationary block by doubling: S ← S + A·S·Aᵀ, A ← A².
    Ta = T[k_diff:, k_diff:]
    Ra = R[k_diff:, :]
    S = Ra * Ra.T * sigma2
    A = Ta
    for _ in range(60):
        S = S + A * S * A.T
        A = A * A
    P0 = mp.zeros(k, k)
    for i in range(k_diff):
        P0[i, i] = KAPPA
    for i in range(k_order):
        for j in range(k_order):
            P0[k_diff + i, k_diff + j] = S[i, j]
    return T, Z, R * R.T * sigma2, P0, k_diff


def loglike(y, order, seasonal, params):
    T, Z, RQR, P, burn = system(order, seasonal, params)
    k = T.rows
    a = mp.zeros(k, 1)
    total = mp.mpf(0)
    for t, value in enumerate(y):
        if value is not None:
            pz = P * Z.T
            f = (Z * pz)[0, 0]
            v = mp.mpf(value) - (Z * a)[0, 0]
            if t >= burn:
                total += -(mp.log(2 * mp.pi * f) + v * v / f) / 2
            a = a + pz * (v / f)
            P = P - pz * pz.T / f
        a = T * a
        P = T * P * T.T + RQR
    return total


def simulated(n, seed, gaps):
    """A twice-integrated random walk (scaled by 0.01) plus white noise, with
    missing values at `gaps`: a series whose diffuse start is resolved late
    when a gap falls among its first values."""
    rng = random.Random(seed)
    level = slope = 0.0
    out = []
    for _ in range(n):
        slope += rng.gauss(0.0, 1.0)
        level += slope
        out.append(0.01 * level + rng.gauss(0.0, 1.0))
    for t in gaps:
        out[t] = None
    return out


def main():
    gdp = log_real_gdp()
    air = [math.log(v) for v in read_long_csv(HERE / "r_series.csv", "AirPassengers")]
    freeny = read_long_csv(HERE / "r_series.csv", "freeny.y")
    co2 = [math.log(v) for v in read_long_csv(HERE / "statsmodels_series.csv", "co2.monthly")]
    gapped = list(gdp)
    for i in (1, 100, 101):
        gapped[i] = None
    cases = [
        # Maximum-likelihood estimates stored in fit_reference.csv, where the
        # double-precision recursion on κ·I + P was off by up to 2e-5, and the
        # airline model at a small variance.
        ("log real GDP (0,1,1)", gdp, (0, 1, 1), (0, 0, 0, 0), [0.39145417579845365, 0.00010669628832888867]),
        ("log real GDP (2,1,0)(0,1,1,4)", gdp, (2, 1, 0), (0, 1, 1, 4),
         [0.2710177732710264, 0.15987418572390985, -0.9245894697260426,
          6.938252662179085e-05]),
        ("freeny.y (0,1,1)(0,1,1,4)", freeny, (0, 1, 1), (0, 1, 1, 4),
         [-0.28315555544229065, -0.6464964163328102, 0.00030726071540607965]),
        ("log AirPassengers airline, small variance", air, (0, 1, 1), (0, 1, 1, 12),
         [-0.35, -0.65, 8.2e-7]),
        ("log CO2 airline", co2, (0, 1, 1), (0, 1, 1, 12), [-0.3527, -0.6459, 8.212e-7]),
        # Gaps among the first values keep diffuse directions open past the
        # burn-in; the double-precision recursion on κ·I + P was off by 1e-2
        # and 2.4 here.
        ("simulated (1,1,2)(2,1,0,7), gaps at 0, 7, 59, 68, 130",
         simulated(132, 26, (0, 7, 59, 68, 130)), (1, 1, 2), (2, 1, 0, 7),
         [-0.2594, -0.0603, 0.2213, -0.199, -0.0988, 0.6205]),
        ("simulated (2,2,2)(1,1,2,12), gaps at 11, 25, 50, 118, 159",
         simulated(254, 32, (11, 25, 50, 118, 159)), (2, 2, 2), (1, 1, 2, 12),
         [0.1048, 0.0578, 0.0408, -0.1936, 0.0039, 0.2114, 0.0606, 1.014]),
        # A gap while the steady test is still counting: its change reaches P·Z
        # only a season later, so the count must start again at the gap.
        ("simulated (0,0,0)(0,1,0,12), a gap at 30", simulated(120, 30, (30,)), (0, 0, 0),
         (0, 1, 0, 12), [1.38]),
        ("log real GDP (0,1,1), gaps at 1, 100, 101", gapped, (0, 1, 1), (0, 0, 0, 0),
         [0.3915, 1.067e-4]),
    ]
    out = {
        "provenance": ("tests/data/export_exact_diffuse_reference.py, mpmath "
                       f"{mp.__version__} at {mp.mp.dps} digits; series from r_series.csv, "
                       "statsmodels_series.csv and us_realgdp.csv"),
        "tolerance": {"loglike_relative": 1e-9},
        "cases": [],
    }
    for name, y, order, seasonal, params in cases:
        ll = loglike(y, order, seasonal, params)
        print(f"{name}: {mp.nstr(ll, 20)}")
        out["cases"].append({"name": name, "y": y, "order": list(order),
                             "seasonal": list(seasonal), "params": params,
                             "loglike": float(ll)})
    (HERE / "exact_diffuse_reference.json").write_text(json.dumps(out, indent=1) + "\n")


if __name__ == "__main__":
    main()
