# Writes stl_reference.csv beside this script: R's STL components, the
# seasonal strength of forecast's seasonal-differencing heuristic and its
# decisions, for the seasonal series of r_series.csv.
#
#   Rscript tests/data/export_stl_reference.R
#
# Long format, one row per number: series,quantity,setting,index,value.
#   quantity seasonal / trend / remainder: stats::stl components (index 1..n)
#     under the named setting (the table `stl_settings` below);
#   quantity strength: max(0, 1 - var(R)/var(S + R)) from forecast::mstl on
#     the series after D seasonal differences (setting "D=0", "D=1", ...);
#   quantity nsdiffs: forecast::nsdiffs(x, test = "seas", max.D = k)
#     (setting "max_D=k");
#   quantity data: the values of the synthetic series (setting "period=12"),
#     which no other file holds.
#
# For one seasonal period with its defaults, mstl's seasonal, trend and
# remainder are exactly stl(x, s.window = 11) with stl's own defaults (the
# first of mstl's s.window = 7 + 4 * seq(6); not robust): the script stops
# unless they agree to the last bit on every series.

suppressMessages(library(forecast))

args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "."

# --- the series ------------------------------------------------------------
source(file.path(here, "r_series.R"))
series <- read_r_series(here)
seasonal_names <- names(series)[vapply(series, frequency, 1) > 1]
series_of <- function(name) series[[name]]
rw2 <- seasonal_rw2()

# --- STL settings (names shared with decompose_test.cpp) -------------------
stl_settings <- list(
  s11 = function(x) stl(x, s.window = 11),
  s7 = function(x) stl(x, s.window = 7),
  s7_robust = function(x) stl(x, s.window = 7, robust = TRUE),
  s35 = function(x) stl(x, s.window = 35),
  periodic = function(x) stl(x, s.window = "periodic"),
  custom = function(x) stl(x, s.window = 13, s.degree = 1, t.window = 15, l.window = 9,
                           l.degree = 0, s.jump = 1, t.jump = 4, l.jump = 1, inner = 3,
                           outer = 2)
)
stl_cases <- list(
  c("AirPassengers", "s11"), c("AirPassengers", "s7"), c("co2", "s7_robust"),
  c("UKgas", "s11"), c("nottem", "periodic"), c("JohnsonJohnson", "s35"),
  c("austres", "custom"), c("UKDriverDeaths", "s11")
)

# The robustness weights are bisquare weights of |R| / (6 median|R|). For an
# even number of remainders R's partial sort does not always return the lower
# of the two middle values, so its "median" can differ from the true one and
# robust fits of even-length series with it (tembrel takes the true median).
# co2 (n = 468) is kept as a robust case because there every one of its 15
# robustness steps used the true median, which this checks; austres has odd n.
true_median_weights <- function(x, fit) {
  r <- abs(as.numeric(x) - fit$time.series[, "seasonal"] - fit$time.series[, "trend"])
  h <- 6 * median(r)
  ifelse(r <= 0.001 * h, 1, ifelse(r <= 0.999 * h, (1 - (r / h)^2)^2, 0))
}
co2_fit <- function(outer) stl(series_of("co2"), s.window = 7, robust = TRUE, outer = outer)
for (k in 1:15)
  stopifnot(max(abs(co2_fit(k)$weights - true_median_weights(series_of("co2"), co2_fit(k - 1)))) < 1e-12)

strength <- function(x) {
  fit <- mstl(x)
  rem <- fit[, "Remainder"]
  seas <- fit[, grep("^Seasonal", colnames(fit))]
  max(0, 1 - var(rem) / var(seas + rem))
}

fmt <- function(v) sprintf("%.17g", v)
rows <- character(0)
add <- function(series, quantity, setting, index, value) {
  rows <<- c(rows, paste(series, quantity, setting, index, fmt(value), sep = ","))
}

for (case in stl_cases) {
  x <- series_of(case[1])
  comp <- stl_settings[[case[2]]](x)$time.series
  for (q in c("seasonal", "trend", "remainder"))
    add(case[1], q, case[2], seq_along(x), as.numeric(comp[, q]))
}

all_series <- c(setNames(lapply(seasonal_names, series_of), seasonal_names),
                list(seasonal_rw2 = rw2))
add("seasonal_rw2", "data", "period=12", seq_along(rw2), as.numeric(rw2))
for (name in names(all_series)) {
  x <- all_series[[name]]
  m <- frequency(x)
  ref <- stl(x, s.window = 11)$time.series
  fit <- mstl(x)
  stopifnot(identical(as.numeric(fit[, "Trend"]), as.numeric(ref[, "trend"])),
            identical(as.numeric(fit[, grep("^Seasonal", colnames(fit))]),
                      as.numeric(ref[, "seasonal"])),
            identical(as.numeric(fit[, "Remainder"]), as.numeric(ref[, "remainder"])))
  max_D <- if (name == "seasonal_rw2") 3 else 2
  for (D in 0:(max_D - 1)) {
    xd <- if (D == 0) x else diff(x, lag = m, differences = D)
    if (length(xd) > 2 * m) add(name, "strength", paste0("D=", D), 0, strength(xd))
  }
  for (k in 1:max_D)
    add(name, "nsdiffs", paste0("max_D=", k), 0, nsdiffs(x, test = "seas", max.D = k))
}

header <- c(
  paste0("# STL components, seasonal strengths and seasonal-difference decisions from ",
         R.version.string, " (stats::stl) and forecast ", packageVersion("forecast"),
         " (mstl, nsdiffs), exported by export_stl_reference.R on ", format(Sys.Date()), "."),
  "# Inputs: the seasonal series of r_series.csv (periods from its meta lines) and the",
  "# synthetic seasonal_rw2 stored here as quantity 'data'. Values: 17 significant digits.",
  "# Robust fits use the true median of |remainder|; R's differs for some even-length",
  "# series (see the script), so robust cases are co2 (checked to use it) and austres (odd n).",
  "# Tolerances in decompose_test.cpp: components within 1e-10 of max|y| of the series;",
  "# strengths within 1e-10 absolute; nsdiffs decisions exact."
)
out <- file.path(here, "stl_reference.csv")
writeLines(c(header, "series,quantity,setting,index,value", rows), out)
cat("wrote", out, "with", length(rows), "rows\n")
