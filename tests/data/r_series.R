# Shared by the export scripts beside this file (source it, then call):
#
#   read_r_series(here)  every series of r_series.csv, as a ts whose frequency
#                        is the seasonal period of its meta line (1 without one)
#   seasonal_rw2()       a synthetic monthly series with two seasonal unit roots,
#                        so that a seasonal-differencing decision re-tests after
#                        one difference and takes a second

read_r_series <- function(here) {
  lines <- readLines(file.path(here, "r_series.csv"))
  meta <- regmatches(lines, regexpr("^# meta: name=\\S+ .*period=\\d+", lines))
  names <- sub("^# meta: name=(\\S+) .*$", "\\1", meta)
  periods <- as.integer(sub("^.*period=(\\d+)$", "\\1", meta))
  values <- read.csv(file.path(here, "r_series.csv"), comment.char = "#")
  series <- lapply(seq_along(names), function(i)
    ts(values$value[values$series == names[i]], frequency = periods[i]))
  setNames(series, names)
}

seasonal_rw2 <- function() {
  set.seed(20240601)
  ts(diffinv(diffinv(rnorm(120), lag = 12), lag = 12), frequency = 12)
}
