"""The airline model on the classic airline passenger series.

Box and Jenkins' model (0,1,1)(0,1,1,12) for the logarithm of the monthly
international airline passenger totals, 1949-1960: the log-likelihood at the
published maximum-likelihood estimates, then the model fitted by tembrel.
"""

import time
from pathlib import Path

import numpy as np

import tembrel

HERE = Path(__file__).resolve().parent


def load_airline():
    rows = [ln.split(",") for ln in (HERE / "data" / "airline.csv").read_text().splitlines()
            if ln[:1].isdigit()]
    return [r[0] for r in rows], np.array([float(r[1]) for r in rows])


def main():
    months, passengers = load_airline()
    y = np.log(passengers)
    order, seasonal = (0, 1, 1), (0, 1, 1, 12)
    # theta_1, Theta_1, sigma^2 as published for the differenced series.
    params = np.array([-0.4018, -0.5569, 0.03672 ** 2])

    print(f"tembrel {tembrel.version()}")
    print(f"airline passengers, {months[0]} to {months[-1]}: {len(y)} monthly values (log)")
    print(f"model: SARIMA{order}x{seasonal}, params theta={params[0]}, Theta={params[1]}, "
          f"sigma2={params[2]:.6g}")
    ll_diff = tembrel.sarimax_loglike(y, order, seasonal, params, simple_differencing=True)
    ll_states = tembrel.sarimax_loglike(y, order, seasonal, params)
    print(f"log-likelihood, series differenced first (131 terms):    {ll_diff:.4f}")
    print(f"log-likelihood, differencing states burnt in (131 terms): {ll_states:.4f}")
    print()
    for simple_differencing in (True, False):
        start = time.perf_counter()
        fit = tembrel.sarimax_fit(y, order, seasonal, simple_differencing=simple_differencing)
        elapsed = time.perf_counter() - start
        print_fit(fit, elapsed, simple_differencing)


def print_fit(fit, elapsed, simple_differencing):
    how = "series differenced first" if simple_differencing else "differencing states"
    print(f"fit ({how}): method {fit['method']}, {fit['n_iter']} evaluations, "
          f"converged {fit['converged']}, {elapsed * 1e3:.1f} ms")
    theta, big_theta, sigma2 = fit["params"]
    print(f"  {'theta_1 (ma.L1)':<22}{theta:>10.4f}   published -0.4018")
    print(f"  {'Theta_1 (ma.S.L12)':<22}{big_theta:>10.4f}   published -0.5569")
    print(f"  {'sigma':<22}{sigma2 ** 0.5:>10.5f}   published 0.03672")
    print(f"  {'log-likelihood':<22}{fit['loglike']:>10.3f}   "
          f"({fit['n_obs']} observations, {fit['n_params']} parameters)")
    print(f"  {'AIC':<22}{fit['aic']:>10.3f}")
    print(f"  {'BIC':<22}{fit['bic']:>10.3f}")
    for warning in fit["warnings"]:
        print(f"  warning: {warning}")


if __name__ == "__main__":
    main()
