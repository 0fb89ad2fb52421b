# R's automatic fits for bench/bench_auto_fit.py.
#
#   Rscript bench/auto_arima_r.R cases.json results.json
#
# cases.json: a list of {name, y, period, h}. Each training series is fitted by
# forecast::auto.arima with its defaults (a ts of frequency `period`) and
# forecast h steps ahead. The fit is timed here, without R's start-up and the
# JSON round trip.
#
# results.json: a list of {name, order [p,d,q], seasonal [P,D,Q], constant,
# forecast, seconds, error}. Numbers travel as "%.17g" strings: jsonlite writes
# at most 15 significant digits.

suppressPackageStartupMessages({library(jsonlite); library(forecast)})

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 2)
cases <- fromJSON(args[1], simplifyVector = TRUE, simplifyDataFrame = FALSE)

results <- lapply(cases, function(cs) {
  y <- ts(as.numeric(cs$y), frequency = max(as.integer(cs$period), 1))
  t0 <- proc.time()[["elapsed"]]
  fit <- tryCatch(auto.arima(y), error = function(e) e)
  seconds <- proc.time()[["elapsed"]] - t0
  if (inherits(fit, "error")) {
    return(list(name = cs$name, error = conditionMessage(fit), seconds = seconds))
  }
  a <- fit$arma
  fc <- as.numeric(forecast(fit, h = as.integer(cs$h))$mean)
  list(name = cs$name, order = a[c(1, 6, 2)], seasonal = a[c(3, 7, 4)],
       constant = any(c("intercept", "drift") %in% names(coef(fit))),
       forecast = sprintf("%.17g", fc), seconds = seconds)
})
writeLines(toJSON(results, auto_unbox = TRUE, digits = NA), args[2])
