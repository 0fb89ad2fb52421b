# R's maximum-likelihood fits for bench/bench_fit_reference.py.
#
#   Rscript bench/fit_reference_r.R cases.json results.json
#
# cases.json: a list of {id, y, order [p,d,q], seasonal [P,D,Q], period,
# include_mean, time_reg}. time_reg adds the regressor 1..n (forecast::Arima's
# drift; with include_mean and d = 0 a linear trend). Each case is fitted with
# stats::arima(method = "ML") and timed here, so that R's start-up and the JSON
# round trip are not counted: the first fit is timed alone, then loops of k
# fits (k chosen so that a loop lasts about 50 ms) three times, and the median
# loop time per fit is reported.
#
# results.json: a list of {id, coef (named), sigma2, loglik, code, seconds,
# error}; a case R cannot fit has its error message and no coefficients.
# Numbers travel as "%.17g" strings: jsonlite writes at most 15 significant
# digits, which would not give back R's doubles.

suppressPackageStartupMessages(library(jsonlite))

args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 2)
cases <- fromJSON(args[1], simplifyVector = TRUE, simplifyDataFrame = FALSE)

fit_one <- function(cs) {
  y <- as.numeric(cs$y)
  xreg <- if (isTRUE(cs$time_reg)) matrix(seq_along(y), ncol = 1, dimnames = list(NULL, "drift")) else NULL
  arima(y, order = as.integer(cs$order),
        seasonal = list(order = as.integer(cs$seasonal), period = as.integer(cs$period)),
        xreg = xreg, include.mean = isTRUE(cs$include_mean), method = "ML")
}

elapsed <- function(expr_fn) {
  t0 <- proc.time()[["elapsed"]]
  expr_fn()
  proc.time()[["elapsed"]] - t0
}

results <- lapply(cases, function(cs) {
  fit <- NULL
  err <- NULL
  first <- elapsed(function() {
    fit <<- tryCatch(fit_one(cs), error = function(e) { err <<- conditionMessage(e); NULL })
  })
  if (is.null(fit)) {
    return(list(id = cs$id, error = err))
  }
  seconds <- first
  if (first < 1) {
    k <- max(1L, min(50L, as.integer(ceiling(0.05 / max(first, 1e-3)))))
    loops <- vapply(1:3, function(i) elapsed(function() for (j in seq_len(k)) fit_one(cs)), 0)
    seconds <- stats::median(loops) / k
  }
  exact <- function(v) sprintf("%.17g", v)
  list(id = cs$id, coef = as.list(exact(fit$coef)) |> setNames(names(fit$coef)),
       sigma2 = exact(fit$sigma2), loglik = exact(fit$loglik), code = fit$code,
       seconds = exact(seconds))
})

writeLines(toJSON(results, auto_unbox = TRUE, null = "null"), args[2])
