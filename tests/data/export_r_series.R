# Writes r_series.csv beside this script: the real series of R's datasets
# package that the fit reference (fit_reference.csv) is built on.
#
#   Rscript tests/data/export_r_series.R
#
# Long format, one row per observation: series,index,value (index counts from
# 1 in time order). Each series has a "# meta:" header line with R's start and
# frequency, the seasonal period the reference models use, the length and the
# transform applied before writing. A value is written with the fewest
# significant digits (15 to 17) that read back as the same double, so the file
# holds the exact series that R's fits saw.

series <- list(
  list("LakeHuron", datasets::LakeHuron, "none"),
  list("Nile", datasets::Nile, "none"),
  list("lynx", datasets::lynx, "log"),
  list("AirPassengers", datasets::AirPassengers, "log"),
  list("co2", datasets::co2, "none"),
  list("austres", datasets::austres, "none"),
  list("fdeaths", datasets::fdeaths, "none"),
  list("mdeaths", datasets::mdeaths, "none"),
  list("ldeaths", datasets::ldeaths, "none"),
  list("treering", datasets::treering, "none"),
  list("nhtemp", datasets::nhtemp, "none"),
  list("UKDriverDeaths", datasets::UKDriverDeaths, "log"),
  list("DAX", datasets::EuStockMarkets[, "DAX"], "log"),
  list("sunspot.year", datasets::sunspot.year, "none"),
  list("WWWusage", datasets::WWWusage, "none"),
  list("uspop", datasets::uspop, "none"),
  list("JohnsonJohnson", datasets::JohnsonJohnson, "log"),
  list("nottem", datasets::nottem, "none"),
  list("UKgas", datasets::UKgas, "log"),
  list("USAccDeaths", datasets::USAccDeaths, "none"),
  list("airmiles", datasets::airmiles, "none"),
  list("discoveries", datasets::discoveries, "none"),
  list("BJsales", datasets::BJsales, "none"),
  list("lh", datasets::lh, "none"),
  list("Seatbelts.drivers", datasets::Seatbelts[, "drivers"], "none"),
  list("freeny.y", datasets::freeny.y, "none")
)

# Seasonal models need a whole number of observations per cycle of a plausible
# length: monthly and quarterly series get s = 12 and 4. The DAX's frequency
# of 260 counts trading days, not a seasonal cycle, and uspop's 0.1 is one
# census per decade: both are modelled without a seasonal part.
period_of <- function(freq) if (freq %in% c(4, 12)) as.integer(freq) else 1L

shortest <- function(v) {
  vapply(v, function(x) {
    for (digits in 15:17) {
      s <- sprintf(paste0("%.", digits, "g"), x)
      if (as.numeric(s) == x) return(s)
    }
    s
  }, "")
}

args <- commandArgs(trailingOnly = FALSE)
file_arg <- sub("^--file=", "", args[grep("^--file=", args)])
here <- if (length(file_arg)) dirname(normalizePath(file_arg)) else "."
out <- file.path(here, "r_series.csv")

header <- c(
  paste0("# Real series from R's datasets package, exported by export_r_series.R with ",
         R.version.string, " on ", format(Sys.Date()), "."),
  "# Values are written so that they read back as the exact doubles R used",
  "# (transform applied in R, then the shortest round-trip decimal).",
  "# meta lines: name, R's start (tsp) and frequency, the seasonal period the",
  "# reference models use (1: none), length, transform, R object."
)
rows <- character(0)
for (item in series) {
  name <- item[[1]]; x <- item[[2]]; transform <- item[[3]]
  stopifnot(!anyNA(x))
  freq <- frequency(x)
  v <- as.numeric(x)
  if (transform == "log") v <- log(v)
  header <- c(header, sprintf(
    "# meta: name=%s start=%s frequency=%s period=%d n=%d transform=%s source=%s",
    name, format(tsp(x)[1], digits = 10), format(freq), period_of(freq), length(v),
    transform, if (name == "DAX") "datasets::EuStockMarkets[,\"DAX\"]"
                else if (name == "Seatbelts.drivers") "datasets::Seatbelts[,\"drivers\"]"
                else paste0("datasets::", name)))
  rows <- c(rows, paste(name, seq_along(v), shortest(v), sep = ","))
}
writeLines(c(header, "series,index,value", rows), out)
cat("wrote", out, "with", length(series), "series\n")
