"""Writes statsmodels_series.csv beside this script: real series shipped with
statsmodels' datasets, in the long format of r_series.csv (series,index,value,
with a "# meta:" header line per series).

    python tests/data/export_statsmodels_series.py

Needs statsmodels (a benchmark extra, not a dependency of tembrel). Series:

- elnino: monthly sea surface temperature of the El Nino 1+2 region, one row
  per year in the dataset, flattened in time order (January 1950 onwards);
- sunspots: yearly sunspot activity, 1700 onwards;
- co2.monthly: the weekly Mauna Loa CO2 dataset averaged by calendar month
  (the mean of the weeks present in that month), over the longest run of
  consecutive months that all have at least one observation.

Log real GDP, the fourth statsmodels series of the reference, is read from
us_realgdp.csv (written earlier from the macrodata dataset).
"""

import datetime
from pathlib import Path

import numpy as np
import statsmodels
import statsmodels.api as sm

HERE = Path(__file__).resolve().parent


def elnino():
    data = sm.datasets.elnino.load_pandas().data
    years = data["YEAR"].to_numpy()
    assert np.all(np.diff(years) == 1)
    values = data.drop(columns="YEAR").to_numpy(float).ravel()  # row-major: time order
    return values, f"{int(years[0])}", 12


def sunspots():
    data = sm.datasets.sunspots.load_pandas().data
    assert np.all(np.diff(data["YEAR"].to_numpy()) == 1)
    return data["SUNACTIVITY"].to_numpy(float), f"{int(data['YEAR'].iloc[0])}", 1


def co2_monthly():
    weekly = sm.datasets.co2.load_pandas().data["co2"]
    monthly = weekly.resample("MS").mean()  # NaN for a month without any week
    ok = monthly.notna().to_numpy()
    best, start, run_start = 0, 0, None
    for i, good in enumerate(np.append(ok, False)):
        if good and run_start is None:
            run_start = i
        elif not good and run_start is not None:
            if i - run_start > best:
                best, start = i - run_start, run_start
            run_start = None
    span = monthly.iloc[start:start + best]
    return span.to_numpy(float), span.index[0].strftime("%Y-%m"), 12


SERIES = [
    ("elnino", elnino, "statsmodels.datasets.elnino (monthly columns, flattened by year)"),
    ("sunspots", sunspots, "statsmodels.datasets.sunspots (SUNACTIVITY)"),
    ("co2.monthly", co2_monthly,
     "statsmodels.datasets.co2 (weekly) averaged by month, longest span without a missing month"),
]


def main():
    header = [
        f"# Real series from statsmodels {statsmodels.__version__} datasets, exported by "
        f"export_statsmodels_series.py on {datetime.date.today().isoformat()}.",
        "# Values are the shortest decimals that read back as the exact doubles (Python repr).",
        "# meta lines: name, first period, frequency, the seasonal period the reference",
        "# models use (1: none), length, transform, origin.",
    ]
    rows = []
    for name, load, origin in SERIES:
        values, start, freq = load()
        assert np.all(np.isfinite(values))
        header.append(f"# meta: name={name} start={start} frequency={freq} period={freq} "
                      f"n={len(values)} transform=none source={origin}")
        rows += [f"{name},{i},{float(v)!r}" for i, v in enumerate(values, 1)]
    out = HERE / "statsmodels_series.csv"
    out.write_text("\n".join(header + ["series,index,value"] + rows) + "\n")
    print("wrote", out, "with", len(SERIES), "series")


if __name__ == "__main__":
    main()
