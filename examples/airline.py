"""The airline model on the classic airline passenger series.

Box and Jenkins' model (0,1,1)(0,1,1,12) for the logarithm of the monthly
international airline passenger totals, 1949-1960: the log-likelihood at the
published maximum-likelihood estimates, the model fitted by tembrel with its
standard errors and residual diagnostics, and a 24-month forecast with 95%
intervals, printed and plotted to airline_forecast.png beside this script;
then the model tembrel chooses on its own for the same series.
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


def print_automatic_choice(y):
    """The model chosen without being told: D by seasonal strength, d by KPSS,
    then the stepwise search over the ARMA orders and the constant."""
    start = time.perf_counter()
    auto = tembrel.sarimax_auto_fit(y, s=12)
    elapsed = time.perf_counter() - start
    d_stats = ", ".join(f"{st['statistic']:.3f}" for st in auto["d_test"]["steps"])
    print(f"automatic choice: SARIMA{auto['order']}x{auto['seasonal']} trend={auto['trend']}, "
          f"AICc {auto['ic_value']:.2f}, {len(auto['candidates'])} candidates "
          f"in {elapsed * 1e3:.0f} ms")
    print(f"  D={auto['D_test']['order']} (seasonal strength "
          f"{auto['D_test']['steps'][0]['statistic']:.3f} > 0.64), "
          f"d={auto['d_test']['order']} (KPSS statistics {d_stats})")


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

    # The fit with differencing states, examined and carried forward.
    params = np.array(fit["params"])
    print()
    print_inference(tembrel.sarimax_inference(y, order, seasonal, params), params)
    print()
    print_diagnostics(tembrel.sarimax_diagnostics(y, order, seasonal, params))
    print()
    forecast = tembrel.sarimax_forecast(y, order, seasonal, params, steps=24, alpha=0.05)
    future = next_months(months[-1], 24)
    print_forecast(future, forecast)
    plot_forecast(months, passengers, future, forecast, HERE / "airline_forecast.png")
    print()
    print_automatic_choice(y)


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


def print_inference(inference, params):
    print(f"standard errors ({inference['method']}, status {inference['status']}):")
    names = ["theta_1", "Theta_1", "sigma2"]
    print(f"  {'':<10}{'estimate':>11}{'std err':>11}{'z':>9}{'p':>9}{'95% interval':>24}")
    for i, name in enumerate(names):
        print(f"  {name:<10}{params[i]:>11.5f}{inference['std_err'][i]:>11.5f}"
              f"{inference['z_stat'][i]:>9.2f}{inference['p_value'][i]:>9.4f}"
              f"   [{inference['ci_lower'][i]:>9.5f}, {inference['ci_upper'][i]:>9.5f}]")
    if inference["message"]:
        print(f"  {inference['message']}")


def print_diagnostics(diagnostics):
    print("residual diagnostics (standardized one-step residuals):")
    print(f"  Ljung-Box, {diagnostics['ljung_box_df']} df:  statistic "
          f"{diagnostics['ljung_box_stat']:8.3f}   p-value {diagnostics['ljung_box_pvalue']:.4f}")
    print(f"  Jarque-Bera:          statistic {diagnostics['jarque_bera_stat']:8.3f}   "
          f"p-value {diagnostics['jarque_bera_pvalue']:.4f}")
    print(f"  heteroskedasticity:   statistic {diagnostics['het_stat']:8.3f}   "
          f"p-value {diagnostics['het_pvalue']:.4f}")


def next_months(last, count):
    year, month = (int(part) for part in last.split("-")[:2])
    out = []
    for _ in range(count):
        year, month = (year + 1, 1) if month == 12 else (year, month + 1)
        out.append(f"{year}-{month:02d}")
    return out


def print_forecast(future, forecast):
    # The model is for log passengers: exp of the mean is the median forecast,
    # and exp carries the interval bounds over exactly.
    print("forecast, thousands of passengers (median and 95% interval):")
    for month, mean, lo, hi in zip(future, forecast["mean"], forecast["ci_lower"],
                                   forecast["ci_upper"]):
        print(f"  {month}  {np.exp(mean):7.1f}   [{np.exp(lo):7.1f}, {np.exp(hi):7.1f}]")


def plot_forecast(months, passengers, future, forecast, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def years(labels):
        return [int(m[:4]) + (int(m[5:7]) - 1) / 12 for m in labels]

    fig, ax = plt.subplots(figsize=(9, 4.5))
    ax.plot(years(months), passengers, color="black", lw=1.2, label="observed")
    t = years(future)
    ax.fill_between(t, np.exp(forecast["ci_lower"]), np.exp(forecast["ci_upper"]),
                    color="tab:blue", alpha=0.25, label="95% interval")
    ax.plot(t, np.exp(forecast["mean"]), color="tab:blue", lw=1.5, label="forecast (median)")
    ax.set_title("Airline passengers: SARIMA(0,1,1)x(0,1,1,12) on logs, 24-month forecast")
    ax.set_xlabel("year")
    ax.set_ylabel("passengers (thousands)")
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"plot written to {path}")


if __name__ == "__main__":
    main()
