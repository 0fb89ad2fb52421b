# Writes missing_fit_reference.csv beside this script: R's maximum-likelihood
# fits of everyday models to real series with missing values.
#
#   Rscript tests/data/export_missing_fit_reference.R
#
# Series: `presidents` (quarterly approval ratings, with six missing values of
# its own) and series of r_series.csv with values knocked out at fixed
# positions (1-based, as listed in the `gaps` column): a few single gaps, a
# run of 8 to 12, or the first and last values. Each case is fitted with
# stats::arima(method = "ML"); a drift is the regressor 1..n, as
# forecast::Arima adds it. R's Kalman filter skips a missing observation (no
# update, no likelihood term), as tembrel's does.
#
# Columns, one row per case:
#   id                   series-gaps-(p,d,q)[(P,D,Q,s)]-trend
#   series, transform    the source series and the transform applied in R
#   gaps                 the knocked-out positions ("none" for presidents)
#   order, seasonal      "p d q" and "P D Q s"
#   trend                tembrel's trend: c (a mean, or with d = 1 a drift), n
#   r_coef               R's coefficients as name=value (ar1 ma1 sar1 sma1
#                        intercept drift), space separated
#   r_sigma2, r_loglik   R's σ² and log-likelihood (R's own, for information:
#                        the test scores R's estimate by tembrel's likelihood)
#   r_code               the optimiser's convergence code (0: converged)
#   r_seconds            R's time per fit: the median of three loops of k fits
#                        (a loop about 50 ms), start-up not counted
#   y                    the series, space separated, NA for a missing value
#
# Numbers are written with 17 significant digits, so they read back as R's
# doubles. Tolerance for the test: tembrel's default fit must reach R's
# estimate's exact log-likelihood (by tembrel's sarimax_loglike) minus 1e-3.

args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "."
source(file.path(here, "r_series.R"))
r_series <- read_r_series(here)

knock_out <- function(y, at) {
  y[at] <- NA
  y
}

# Gap patterns by series length: a few single gaps, one run, both ends.
patterns <- list(
  Nile = list(single = c(10, 45, 80), run = 41:50),
  LakeHuron = list(single = c(12, 50, 77), ends = c(1:3, 97:98)),
  lynx = list(single = c(20, 60, 100), ends = c(1:2, 114)),
  AirPassengers = list(single = c(20, 67, 110), run = 61:72, ends = c(1, 144)),
  UKgas = list(single = c(15, 50, 90), run = 40:47)
)

models <- list(
  ar1 = list(order = c(1, 0, 0), seasonal = c(0, 0, 0), trend = "c"),
  ar2 = list(order = c(2, 0, 0), seasonal = c(0, 0, 0), trend = "c"),
  arma11 = list(order = c(1, 0, 1), seasonal = c(0, 0, 0), trend = "c"),
  ima = list(order = c(0, 1, 1), seasonal = c(0, 0, 0), trend = "n"),
  arima111_drift = list(order = c(1, 1, 1), seasonal = c(0, 0, 0), trend = "c"),
  airline = list(order = c(0, 1, 1), seasonal = c(0, 1, 1), trend = "n")
)

# (series, pattern, model) triples.
plan <- list(
  c("presidents", "none", "ar1"), c("presidents", "none", "ar2"),
  c("presidents", "none", "arma11"),
  c("Nile", "single", "ar1"), c("Nile", "single", "arma11"), c("Nile", "single", "ima"),
  c("Nile", "run", "arma11"), c("Nile", "run", "ima"),
  c("LakeHuron", "single", "ar2"), c("LakeHuron", "ends", "ar2"),
  c("LakeHuron", "single", "arima111_drift"), c("LakeHuron", "ends", "arima111_drift"),
  c("lynx", "single", "ar2"), c("lynx", "single", "arma11"), c("lynx", "ends", "ar2"),
  c("AirPassengers", "single", "airline"), c("AirPassengers", "run", "airline"),
  c("AirPassengers", "ends", "airline"), c("AirPassengers", "single", "arima111_drift"),
  c("UKgas", "single", "airline"), c("UKgas", "run", "airline")
)

series_of <- function(name, pattern) {
  if (name == "presidents") {
    return(list(y = as.numeric(datasets::presidents), period = 4L, transform = "none", at = NULL))
  }
  y <- r_series[[name]]
  at <- patterns[[name]][[pattern]]
  transform <- if (name %in% c("lynx", "AirPassengers", "UKgas")) "log" else "none"
  list(y = knock_out(as.numeric(y), at), period = as.integer(frequency(y)),
       transform = transform, at = at)
}

fit_one <- function(y, model, period) {
  drift <- model$trend == "c" && model$order[2] > 0
  xreg <- if (drift) matrix(seq_along(y), ncol = 1, dimnames = list(NULL, "drift")) else NULL
  arima(y, order = model$order, seasonal = list(order = model$seasonal, period = period),
        xreg = xreg, include.mean = model$trend == "c" && !drift, method = "ML")
}

elapsed <- function(fn) {
  t0 <- proc.time()[["elapsed"]]
  fn()
  proc.time()[["elapsed"]] - t0
}

per_fit_seconds <- function(fn) {
  first <- elapsed(fn)
  if (first >= 1) return(first)
  k <- max(1L, min(50L, as.integer(ceiling(0.05 / max(first, 1e-3)))))
  stats::median(vapply(1:3, function(i) elapsed(function() for (j in seq_len(k)) fn()), 0)) / k
}

exact <- function(v) sprintf("%.17g", v)

rows <- lapply(plan, function(item) {
  s <- series_of(item[1], item[2])
  model <- models[[item[3]]]
  seasonal_period <- if (any(model$seasonal > 0)) s$period else 0L
  fit <- fit_one(s$y, model, max(seasonal_period, 1L))
  seconds <- per_fit_seconds(function() fit_one(s$y, model, max(seasonal_period, 1L)))
  id <- sprintf("%s-%s-(%s)", item[1], item[2], paste(model$order, collapse = ","))
  if (seasonal_period > 0)
    id <- sprintf("%s(%s,%d)", id, paste(model$seasonal, collapse = ","), seasonal_period)
  id <- paste0(id, "-", model$trend)
  data.frame(
    id = id, series = item[1], transform = s$transform,
    gaps = if (is.null(s$at)) "none" else paste(s$at, collapse = " "),
    order = paste(model$order, collapse = " "),
    seasonal = paste(c(model$seasonal, seasonal_period), collapse = " "),
    trend = model$trend,
    r_coef = paste(names(fit$coef), exact(fit$coef), sep = "=", collapse = " "),
    r_sigma2 = exact(fit$sigma2), r_loglik = exact(fit$loglik), r_code = fit$code,
    r_seconds = exact(seconds),
    y = paste(ifelse(is.na(s$y), "NA", exact(s$y)), collapse = " "),
    stringsAsFactors = FALSE)
})

out <- file.path(here, "missing_fit_reference.csv")
header <- c(
  "# R's maximum-likelihood fits of everyday models to real series with missing values,",
  sprintf("# exported by export_missing_fit_reference.R with %s on %s.",
          R.version.string, format(Sys.Date())),
  "# stats::arima(method = \"ML\"); drift = the regressor 1..n; presidents has its own NAs,",
  "# the other series (from r_series.csv) have NA at the positions of `gaps` (1-based).",
  "# Tolerance: tembrel's default fit reaches tembrel's exact log-likelihood at R's",
  "# estimate minus 1e-3. r_seconds is R's time per fit on the exporting machine.")
writeLines(header, out)
suppressWarnings(write.table(do.call(rbind, rows), out, sep = ",", row.names = FALSE,
                             quote = TRUE, append = TRUE))
