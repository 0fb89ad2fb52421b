"""sarimax_auto_fit and sarimax_batch_auto_fit: the orders chosen on R's series
against forecast::auto.arima, the result's shape, reproducibility, the batch
form and the refusals."""

import csv
import re
import warnings
from pathlib import Path

import numpy as np
import pytest

import tembrel

DATA = Path(__file__).resolve().parents[1] / "data"


def read_series():
    """name -> (values, period) from r_series.csv."""
    values, periods = {}, {}
    for line in (DATA / "r_series.csv").read_text().splitlines():
        if line.startswith("# meta:"):
            fields = dict(f.split("=", 1) for f in line[7:].split(" source=")[0].split())
            periods[fields["name"]] = int(fields["period"])
        elif line and not line.startswith("#") and not line.startswith("series,"):
            name, index, value = line.split(",")
            values.setdefault(name, []).append((int(index), float(value)))
    return {n: (np.array([v for _, v in sorted(values[n])]), periods[n]) for n in values}


def read_csv(name):
    lines = [ln for ln in (DATA / name).read_text().splitlines() if not ln.startswith("#")]
    return list(csv.DictReader(lines))


SERIES = read_series()
AUTO_ARIMA = read_csv("auto_arima_reference.csv")
UNIT_ROOT = {row["series"]: row for row in read_csv("unit_root_reference.csv")}


def aicc(fit, n_effective):
    k = fit["n_params"]
    return -2.0 * fit["loglike"] + 2.0 * k + 2.0 * k * (k + 1) / (n_effective - k - 1)


def auto(y, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return tembrel.sarimax_auto_fit(y, **kwargs)


# The model auto.arima chooses (R 4.2.2, forecast 8.20, stored with its
# export script) is in the search space of every series; refitted by tembrel,
# its AICc may not beat the chosen model's, and the differencing orders, which
# both take from the same tests, must agree.
# Where the stepwise path misses auto.arima's model today (none; a case that
# regresses for a known reason goes here with it).
KNOWN_MISSES = set()


@pytest.mark.parametrize("row", [
    pytest.param(r, marks=pytest.mark.xfail(strict=True, reason="stepwise path"))
    if r["series"] in KNOWN_MISSES else r for r in AUTO_ARIMA],
    ids=[r["series"] for r in AUTO_ARIMA])
def test_choice_is_never_worse_than_auto_arima(row):
    y, period = SERIES[row["series"]]
    s = period if period > 1 else 0
    fit = auto(y, s=s)
    order = (int(row["p"]), int(row["d"]), int(row["q"]))
    seasonal = (int(row["P"]), int(row["D"]), int(row["Q"]), s)
    assert fit["order"][1] == order[1] and fit["seasonal"][1] == seasonal[1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = tembrel.sarimax_fit(y, order, seasonal, trend="c" if row["constant"] == "1" else "n",
                                     simple_differencing=True)
    assert fit["ic_value"] <= aicc(theirs, len(y) - order[1] - seasonal[1] * s) + 1e-6


def test_result_describes_the_choice_and_feeds_the_forecast():
    y, _ = SERIES["AirPassengers"]
    fit = auto(y, s=12)
    assert (fit["order"], fit["seasonal"], fit["trend"], fit["ic"]) == \
        ((0, 1, 1), (0, 1, 1, 12), "n", "aicc")
    # d is tested after the seasonal difference, which the seasonal strength asked for.
    assert fit["d_test"]["test"] == "kpss" and fit["d_test"]["order"] == 1
    assert fit["D_test"]["test"] == "seas" and fit["D_test"]["order"] == 1
    assert fit["D_test"]["steps"][0]["statistic"] > 0.64
    # Every candidate once; the chosen one has the least criterion.
    keys = [(c["order"], c["seasonal"], c["trend"]) for c in fit["candidates"]]
    assert len(set(keys)) == len(keys)
    ranked = [c["ic_value"] for c in fit["candidates"] if c["ic_value"] is not None]
    assert min(ranked) == fit["ic_value"]
    assert fit["aic"] == pytest.approx(-2 * fit["loglike"] + 2 * fit["n_params"])
    assert fit["simple_differencing"]
    forecast = tembrel.sarimax_forecast(y, fit["order"], fit["seasonal"], np.array(fit["params"]),
                                        steps=12, trend=fit["trend"], simple_differencing=True)
    assert len(forecast["mean"]) == 12 and np.all(np.isfinite(forecast["mean"]))
    # The same call gives the same dictionary.
    assert auto(y, s=12) == fit


def test_unit_root_steps_are_urcas_statistics():
    y, _ = SERIES["Nile"]
    steps = auto(y)["d_test"]["steps"]
    reference = UNIT_ROOT["Nile"]
    assert [(st["differences"], st["difference_more"]) for st in steps] == [(0, True), (1, False)]
    assert steps[0]["statistic"] == pytest.approx(float(reference["kpss_level"]), rel=1e-10)
    assert steps[1]["statistic"] == pytest.approx(float(reference["kpss_level_diff1"]), rel=1e-10)


@pytest.mark.parametrize(
    "kwargs, check",
    [
        ({"d": 1, "D": 0}, lambda f: f["order"][1] == 1 and f["d_test"] is None
         and f["D_test"] is None),
        ({"ic": "bic"}, lambda f: f["ic"] == "bic"),
        ({"max_p": 1, "max_q": 1, "max_P": 0, "max_Q": 0},
         lambda f: all(c["order"][0] <= 1 and c["order"][2] <= 1 and c["seasonal"][0] == 0
                       and c["seasonal"][2] == 0 for c in f["candidates"])),
        ({"max_models": 3}, lambda f: len(f["candidates"]) <= 3),
    ],
    ids=["fixed d and D", "bic", "order limits", "model budget"],
)
def test_options_shape_the_search(kwargs, check):
    y, _ = SERIES["USAccDeaths"]
    assert check(auto(y, s=12, **kwargs))


def test_regressors_enter_every_candidate():
    rng = np.random.default_rng(4)
    x = np.cumsum(rng.normal(size=(150, 1)), axis=0)
    noise = np.zeros(150)
    for t in range(1, 150):
        noise[t] = 0.6 * noise[t - 1] + rng.normal()
    y = 3.0 + 2.0 * x[:, 0] + noise
    fit = auto(y, exog=x)
    k_trend = 1 if fit["trend"] == "c" else 0
    assert fit["params"][k_trend] == pytest.approx(2.0, abs=0.15)
    assert fit["order"][1] == 0  # the tests see the regression's residuals


def test_batch_items_equal_single_calls():
    names = ["lh", "USAccDeaths", "WWWusage"]
    series = [SERIES[n][0] for n in names] + [np.full(40, 2.5)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        batch = tembrel.sarimax_batch_auto_fit(series, s=0, max_p=3, max_q=3)
    for y, item in zip(series[:3], batch[:3]):
        assert item == auto(y, s=0, max_p=3, max_q=3)
    assert batch[3] == {"error": "data error: the series is constant: there is no model to select"}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((np.full(30, 1.0),), {}, ValueError, "the series is constant: there is no model to select"),
        ((np.arange(20.0) ** 1.5,), {"s": 12}, ValueError,
         "season length s=12 needs at least 24 observations (two seasons); the series has 20"),
        ((np.arange(50.0) ** 1.5,), {"ic": "hqic"}, ValueError,
         'ic must be one of "aicc", "aic", "bic", got "hqic"'),
        ((np.arange(50.0) ** 1.5,), {"d": 3}, ValueError, "d=3 exceeds max_d=2"),
        ((np.arange(50.0) ** 1.5,), {"D": 1}, ValueError, "D=1 needs a season length s >= 2"),
        ((np.arange(50.0) ** 1.5,), {"max_p": 21}, ValueError, "max_p=21 exceeds its maximum 20"),
        ((np.arange(50.0) ** 1.5,), {"max_models": 0}, ValueError,
         "max_models must be at least 1"),
        ((np.array([1.0, np.inf, 3.0]),), {}, ValueError, "Inf values; a missing value is NaN"),
        (([1.0, 2.0, 3.0],), {}, TypeError, "ndarray"),
    ],
    ids=["constant", "short season", "criterion", "d above max",
         "D without season", "limit", "budget", "inf", "list"],
)
def test_refusals(args, kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        tembrel.sarimax_auto_fit(*args, **kwargs)
