# Writes unit_root_reference.csv beside this script: KPSS, ADF and PP
# statistics from urca and the differencing orders forecast::ndiffs chooses, for every series of
# r_series.csv.
#
#   Rscript tests/data/export_unit_root_reference.R
#
# Columns, one row per series:
#   series, n            the series and its length
#   lag                  trunc(3 * sqrt(n) / 13), the Bartlett truncation lag
#                        ndiffs hands to urca::ur.kpss (found by tracing its
#                        calls: use.lag takes this value at every step)
#   kpss_level           ur.kpss(y, type = "mu", use.lag = lag)@teststat
#   kpss_trend           ur.kpss(y, type = "tau", use.lag = lag)@teststat
#   lag_diff1            the same rule at n - 1
#   kpss_level_diff1     ur.kpss(diff(y), type = "mu", use.lag = lag_diff1)@teststat
#   ndiffs_kpss          ndiffs(y) (KPSS, alpha = 0.05, max.d = 2)
#   ndiffs_kpss_a10      ndiffs(y, alpha = 0.10)
#   ndiffs_kpss_a025     ndiffs(y, alpha = 0.025)
#   ndiffs_kpss_maxd1    ndiffs(y, max.d = 1)
#   ndiffs_adf, ndiffs_pp  ndiffs(y, test = "adf"), ndiffs(y, test = "pp")
#   adf, adf_diff1       ur.df(y, type = "drift", lags = 1)@teststat[1] (the
#                        t statistic tau2) for y and diff(y): ndiffs' ADF call
#                        (found by tracing: type "drift", lags 1)
#   ndiffs_adf_a10       ndiffs(y, test = "adf", alpha = 0.10)
#   ndiffs_adf_a025      ndiffs(y, test = "adf", alpha = 0.025)
#   pp, pp_diff1         ur.pp(y, type = "Z-tau", model = "constant",
#                        lags = "short")@teststat for y and diff(y): ndiffs'
#                        PP call (found by tracing)
#   ndiffs_pp_a10        ndiffs(y, test = "pp", alpha = 0.10)
#   ndiffs_pp_a025       ndiffs(y, test = "pp", alpha = 0.025)
#
# Tolerances for the C++ tests: statistics 1e-10 relative; orders exactly.
# Statistics are written with 17 significant digits.

suppressMessages({library(forecast); library(urca)})

args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "."

data <- read.csv(file.path(here, "r_series.csv"), comment.char = "#")
kpss_lag <- function(n) trunc(3 * sqrt(n) / 13)
adf <- function(y) ur.df(y, type = "drift", lags = 1)@teststat[1]
pp <- function(y) ur.pp(y, type = "Z-tau", model = "constant", lags = "short")@teststat
kpss <- function(y, type) ur.kpss(y, type = type, use.lag = kpss_lag(length(y)))@teststat
g17 <- function(v) sprintf("%.17g", v)

rows <- character(0)
for (name in unique(data$series)) {
  y <- data$value[data$series == name]
  dy <- diff(y)
  rows <- c(rows, paste(
    name, length(y), kpss_lag(length(y)),
    g17(kpss(y, "mu")), g17(kpss(y, "tau")),
    kpss_lag(length(dy)), g17(kpss(dy, "mu")),
    ndiffs(y), ndiffs(y, alpha = 0.10), ndiffs(y, alpha = 0.025), ndiffs(y, max.d = 1),
    ndiffs(y, test = "adf"), ndiffs(y, test = "pp"),
    g17(adf(y)), g17(adf(dy)),
    ndiffs(y, test = "adf", alpha = 0.10), ndiffs(y, test = "adf", alpha = 0.025),
    g17(pp(y)), g17(pp(dy)),
    ndiffs(y, test = "pp", alpha = 0.10), ndiffs(y, test = "pp", alpha = 0.025),
    sep = ","))
}

header <- c(
  paste0("# KPSS, ADF and PP statistics and ndiffs decisions for the series of r_series.csv,",
         " exported by export_unit_root_reference.R"),
  paste0("# with ", R.version.string, ", forecast ", packageVersion("forecast"),
         ", urca ", packageVersion("urca"), " on ", format(Sys.Date()), "."),
  "# Tolerances: statistics 1e-10 relative; orders exactly.",
  paste0("series,n,lag,kpss_level,kpss_trend,lag_diff1,kpss_level_diff1,ndiffs_kpss,",
         "ndiffs_kpss_a10,ndiffs_kpss_a025,ndiffs_kpss_maxd1,ndiffs_adf,ndiffs_pp,",
         "adf,adf_diff1,ndiffs_adf_a10,ndiffs_adf_a025,pp,pp_diff1,ndiffs_pp_a10,",
         "ndiffs_pp_a025"))
out <- file.path(here, "unit_root_reference.csv")
writeLines(c(header, rows), out)
cat("wrote", out, "with", length(rows), "series\n")
