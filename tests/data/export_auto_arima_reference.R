# Writes auto_arima_reference.csv beside this script: the model R's
# forecast::auto.arima chooses, with its defaults, for every series of
# r_series.csv (read from that file, so both sides see the same values).
#
#   Rscript tests/data/export_auto_arima_reference.R
#
# Columns, one row per series:
#   series, period       the series and the season length it is fitted with
#   p, d, q, P, D, Q     the chosen orders (P, D, Q are 0 without a season)
#   constant             1 when the model has a mean (d + D = 0) or a drift
#                        (d + D = 1), else 0
#   aicc                 R's AICc of the chosen model (R's likelihood, which is
#                        not tembrel's near the unit circle: for reading only)
#
# The tembrel tests refit these models with tembrel and compare criteria
# computed by tembrel on both sides. Orders are exact.

suppressMessages(library(forecast))

args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "."
source(file.path(here, "r_series.R"))

out <- list()
for (name in names(series <- read_r_series(here))) {
  y <- series[[name]]
  period <- frequency(y)
  fit <- auto.arima(y)
  a <- fit$arma  # p, q, P, Q, m, d, D
  constant <- as.integer(any(c("intercept", "drift") %in% names(coef(fit))))
  out[[length(out) + 1]] <- data.frame(
    series = name, period = period, p = a[1], d = a[6], q = a[2],
    P = a[3], D = a[7], Q = a[4], constant = constant,
    aicc = trimws(formatC(fit$aicc, digits = 17, format = "g")))
}
res <- do.call(rbind, out)
header <- c(
  "# The model forecast::auto.arima chooses with its defaults for each series of r_series.csv.",
  sprintf("# Written by tests/data/export_auto_arima_reference.R on %s with %s, forecast %s.",
          Sys.Date(), R.version.string, packageVersion("forecast")),
  "# aicc is R's own value, for reading only; orders are compared exactly.")
con <- file(file.path(here, "auto_arima_reference.csv"), "w")
writeLines(header, con)
write.csv(res, con, row.names = FALSE, quote = FALSE)
close(con)
