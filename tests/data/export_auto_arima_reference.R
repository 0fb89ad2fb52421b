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

lines <- readLines("tests/data/r_series.csv")
meta <- grep("^# meta:", lines, value = TRUE)
rows <- read.csv(text = lines[!grepl("^#", lines)])
field <- function(m, key) sub(paste0(".*\\b", key, "=([^ ]+).*"), "\\1", m)

out <- list()
for (m in meta) {
  name <- field(m, "name")
  period <- as.integer(field(m, "period"))
  v <- rows[rows$series == name, ]
  y <- ts(v$value[order(v$index)], frequency = max(period, 1))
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
con <- file("tests/data/auto_arima_reference.csv", "w")
writeLines(header, con)
write.csv(res, con, row.names = FALSE, quote = FALSE)
close(con)
