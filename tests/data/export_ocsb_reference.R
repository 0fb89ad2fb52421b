# Writes ocsb_reference.csv beside this script: the OCSB seasonal unit-root
# statistics of forecast::ocsb.test and the seasonal-difference decisions of
# forecast::nsdiffs(test = "ocsb") for the seasonal series of r_series.csv and
# the synthetic seasonal_rw2 of stl_reference.csv.
#
#   Rscript tests/data/export_ocsb_reference.R
#
# Columns, one row per series:
#   series, period, n      the series, its seasonal period and length
#   critical               ocsb.test(x)$critical (depends on the period only)
#   lag_order, statistic   ocsb.test(x, lag.method = "AIC", maxlag = 3): the
#                          call nsdiffs makes (found by tracing its calls)
#   statistic_lag0..3      ocsb.test(x, lag.method = "fixed", maxlag = p)
#   lag_order_diff1,       the AIC call on diff(x, lag = period), the series
#   statistic_diff1        nsdiffs tests after one seasonal difference
#   nsdiffs_max_D1..3      nsdiffs(x, test = "ocsb", max.D = k)
#
# Tolerances for the C++ tests: statistics and critical values 1e-10
# relative; lag orders and decisions exactly. Values with 17 significant digits.

suppressMessages(library(forecast))

args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "."

source(file.path(here, "r_series.R"))
series <- read_r_series(here)
all_series <- series[vapply(series, frequency, 1) > 1]

# The synthetic series with two seasonal unit roots, as export_stl_reference.R
# makes it; the script stops unless stl_reference.csv holds the same values.
rw2 <- seasonal_rw2()
stl_ref <- read.csv(file.path(here, "stl_reference.csv"), comment.char = "#")
stopifnot(identical(stl_ref$value[stl_ref$series == "seasonal_rw2" & stl_ref$quantity == "data"],
                    as.numeric(rw2)))
all_series$seasonal_rw2 <- rw2

g17 <- function(v) sprintf("%.17g", v)
aic_test <- function(x) ocsb.test(x, lag.method = "AIC", maxlag = 3)
fixed <- function(x, p) ocsb.test(x, lag.method = "fixed", maxlag = p)$statistics

rows <- character(0)
for (name in names(all_series)) {
  x <- all_series[[name]]
  m <- frequency(x)
  dx <- diff(x, lag = m)
  t0 <- aic_test(x)
  t1 <- aic_test(dx)
  rows <- c(rows, paste(
    name, m, length(x), g17(t0$critical), t0$lag.order, g17(t0$statistics),
    g17(fixed(x, 0)), g17(fixed(x, 1)), g17(fixed(x, 2)), g17(fixed(x, 3)),
    t1$lag.order, g17(t1$statistics),
    nsdiffs(x, test = "ocsb", max.D = 1), nsdiffs(x, test = "ocsb", max.D = 2),
    nsdiffs(x, test = "ocsb", max.D = 3),
    sep = ","))
}

header <- c(
  paste0("# OCSB statistics and nsdiffs(test = \"ocsb\") decisions, exported by",
         " export_ocsb_reference.R"),
  paste0("# with ", R.version.string, ", forecast ", packageVersion("forecast"),
         " on ", format(Sys.Date()), "."),
  "# Tolerances: statistics and critical values 1e-10 relative; lag orders and decisions exactly.",
  paste0("series,period,n,critical,lag_order,statistic,statistic_lag0,statistic_lag1,",
         "statistic_lag2,statistic_lag3,lag_order_diff1,statistic_diff1,nsdiffs_max_D1,",
         "nsdiffs_max_D2,nsdiffs_max_D3"))
out <- file.path(here, "ocsb_reference.csv")
writeLines(c(header, rows), out)
cat("wrote", out, "with", length(rows), "series\n")
