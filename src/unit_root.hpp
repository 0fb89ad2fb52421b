#pragma once
// Unit-root tests and the choice of the number of non-seasonal differences d.
//
// The default test is KPSS (Kwiatkowski, Phillips, Schmidt & Shin 1992), whose
// null hypothesis is level stationarity: the series is differenced while the
// test rejects, which reproduces the orders forecast::ndiffs chooses. ADF
// (Dickey & Fuller 1979) and PP (Phillips & Perron 1988) have a unit root as
// their null: the series is differenced while they do not reject.
//
// The seasonal unit-root test of Osborn, Chui, Smith & Birchenhall (1988,
// "Seasonality and the order of integration for consumption", Oxford Bulletin
// of Economics and Statistics 50(4)) lives here too; the choice of seasonal
// differences built on it is in decompose.hpp.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"

namespace tembrel {

/// The unit-root test that decides whether a series needs another difference.
enum class UnitRootTest { kpss, adf, pp };

/// The KPSS statistic of y: level (trend = false) or trend stationarity, with a
/// Bartlett-window long-run variance over `lags` lags.
///
/// With e the residuals of y on a constant (and a linear trend t = 1..n when
/// `trend`), S_t = e_1 + … + e_t and γ_j = (1/n) Σ_{t>j} e_t e_{t−j}:
///     η = Σ S_t² / (n² s²),   s² = γ_0 + 2 Σ_{j=1..lags} (1 − j/(lags+1)) γ_j.
/// A series whose residuals are all zero (a constant, or a straight line under
/// `trend`) gives 0. Errors: `Data` when y holds a non-finite value or fewer
/// than 2 values (3 with `trend`); `InvalidInput` when lags ≥ n.
[[nodiscard]] Result<double> kpss_statistic(std::span<const double> y, bool trend,
                                            std::size_t lags);

/// One test made while choosing a differencing order (d here, D in
/// `choose_seasonal_differences`): the number of differences already taken,
/// the test's statistic, its p-value where the test has one, and its verdict
/// that the series needs another difference (KPSS: p < alpha; ADF and PP:
/// p > alpha).
struct DifferencingStep {
    std::size_t differences;
    double statistic;
    std::optional<double> p_value;
    bool difference_more;
};

/// The chosen number of differences and every test made on the way.
struct DifferencingChoice {
    std::size_t order;
    std::vector<DifferencingStep> steps;
};

/// The number of differences d in [0, max_d] that forecast's ndiffs(x, alpha, test, max.d) chooses,
/// with the statistic and p-value of every test made on the way.
///
/// KPSS (level) with the truncation lag ⌊3√m/13⌋ for a series of m values and
/// the p-value interpolated linearly in the table of KPSS (1992), clamped to
/// [0.01, 0.1]; or ADF with a constant and one lagged difference, its p-value
/// interpolated in the Dickey–Fuller table; or PP (Z_τ with a constant, see
/// `detail::pp_statistic`), its p-value interpolated in MacKinnon's (1991)
/// critical values. alpha is clamped to [0.01, 0.1] as ndiffs does. The series is
/// tested, and while the test asks for another difference and d < max_d, it
/// is differenced and tested again; the last test is made (and recorded) even
/// when d has reached max_d. A series that is constant (to a relative 1.5e-8,
/// see `detail::is_nearly_constant`) is not tested: the search stops at the
/// differences taken so far, and a constant input gives d = 0 with no step.
/// A series the test cannot be made on (ADF: fewer than 6 values; PP: fewer
/// than 4; either: a regression that is singular or fits exactly) is not
/// tested either, and d is then one less than the differences taken (at
/// least 0).
/// Errors: `InvalidInput` when alpha is outside (0, 1); `Data` when y is
/// empty or holds a non-finite value.
[[nodiscard]] Result<DifferencingChoice> choose_differences(std::span<const double> y,
                                                            UnitRootTest test, double alpha,
                                                            std::size_t max_d);

/// The largest number of lagged seasonal-and-ordinary differences the OCSB
/// lag search considers, as forecast::nsdiffs sets it.
inline constexpr std::size_t OCSB_MAX_LAG = 3;

/// The outcome of an OCSB test: the t statistic of the seasonal unit-root
/// coefficient, the 5 % critical value for the period (a seasonal unit root
/// is rejected when statistic < critical_value), and the number of lagged
/// terms the regression used.
struct OcsbTest {
    double statistic;
    double critical_value;
    std::size_t lag_order;
};

/// The OCSB test of Osborn, Chui, Smith & Birchenhall (1988) on y with a
/// cycle of `period`, as forecast's ocsb.test(x, lag.method = "AIC",
/// maxlag = max_lag) makes it. With w = Δ₁Δ_m y, the regression
///     w_t = Σ_{i=1..p} φ_i w_{t−i} + β₁ Z4_t + β₂ Z5_t + ε_t
/// is fitted by least squares without a constant (see `detail::ocsb_statistic`
/// for Z4 and Z5), and the statistic is the t ratio of β₂. The number of lags
/// p comes from comparing the AIC of the regressions with 1 … max_lag lags on
/// a common sample: when the one with k lags is best, p = k − 1 (forecast's
/// choice, which we follow so that the decisions agree); max_lag = 0 gives
/// p = 0. Every candidate regression needs a residual degree of freedom, so
/// y must hold at least period + 2·max_lag + 4 values.
/// Errors: `InvalidInput` for period < 2; `Data` for a series shorter than
/// that, a non-finite value, or a regression that is singular or fits
/// exactly (for instance a seasonal pattern plus a straight line).
[[nodiscard]] Result<OcsbTest> ocsb_test(std::span<const double> y, std::size_t period,
                                         std::size_t max_lag = OCSB_MAX_LAG);

namespace detail {

/// The Bartlett truncation lag ⌊3√n/13⌋ used by the KPSS step of
/// `choose_differences` for a series of n values.
std::size_t kpss_lag(std::size_t n);

/// The p-value of a KPSS statistic: linear interpolation in the table of
/// critical values of Kwiatkowski et al. (1992, Table 1) at 10, 5, 2.5 and
/// 1 %, clamped to [0.01, 0.1] outside the table.
double kpss_p_value(double statistic, bool trend);

/// The augmented Dickey–Fuller t statistic of γ in the regression
/// Δy_t = μ + γ y_{t−1} + β Δy_{t−1} + u_t over t = 3..n (constant, one lagged
/// difference). Errors: `Data` when y holds fewer than 6 values or a
/// non-finite value, or the regression is singular or fits exactly.
[[nodiscard]] Result<double> adf_statistic(std::span<const double> y);

/// The p-value of an ADF statistic for a series of n values: linear
/// interpolation in the Dickey–Fuller τ_μ critical values at 1, 5 and 10 %
/// for its sample size, clamped to [0.01, 0.1].
double adf_p_value(double statistic, std::size_t n);

/// The Phillips–Perron Z_τ statistic of y with a constant (Phillips & Perron
/// 1988, "Testing for a unit root in time series regression", Biometrika
/// 75(2)). From the regression y_t = μ + α y_{t−1} + e_t over t = 2..n
/// (T = n − 1 rows) with t_α = (α̂ − 1)/se(α̂),
///     Z_τ = √(γ₀/λ²) t_α − ½ (λ² − γ₀)/λ · T / √(Σ_{t=2..n} (y_t − ȳ)²),
/// ȳ the mean of y_2..y_n, γ₀ = Σ e_t²/T and λ² the Bartlett long-run
/// variance of e over `pp_lag(n)` lags. Errors: `Data` when y holds fewer
/// than 4 values or a non-finite value, or the regression is singular or fits
/// exactly.
[[nodiscard]] Result<double> pp_statistic(std::span<const double> y);

/// The Bartlett truncation lag ⌊4 (T/100)^{1/4}⌋ with T = n − 1, the short
/// lag of the PP step of `choose_differences` for a series of n ≥ 2 values.
std::size_t pp_lag(std::size_t n);

/// The p-value of a PP Z_τ statistic for a series of n ≥ 2 values: linear
/// interpolation in the critical values of MacKinnon (1991, "Critical values
/// for cointegration tests", no trend, one variable) at 1, 5 and 10 % for
/// T = n − 1, c(T) = c_∞ + c₁/T + c₂/T², clamped to [0.01, 0.1].
double pp_p_value(double statistic, std::size_t n);

/// The OCSB statistic with a fixed number `lags` of lagged terms, as
/// ocsb.test(x, lag.method = "fixed", maxlag = lags) gives it. With
/// w = Δ₁Δ_m y and φ̂ the least-squares AR(lags) coefficients of w without a
/// constant, the regressors are filtered by φ̂(L) = 1 − Σ φ̂_i L^i:
///     Z4_t = φ̂(L) Δ_m y_{t−1},   Z5_t = φ̂(L) Δ₁ y_{t−m},
/// and the statistic is the t ratio of Z5's coefficient in the regression
/// of w_t on w_{t−1..t−lags}, Z4_t and Z5_t over every t where all exist.
/// Errors: as `ocsb_test`, with `lags` in place of max_lag.
[[nodiscard]] Result<double> ocsb_statistic(std::span<const double> y, std::size_t period,
                                            std::size_t lags);

/// The 5 % critical value of the OCSB statistic for a cycle of m ≥ 2, a
/// smooth function of log m fitted to simulated quantiles (forecast's
/// ocsb.test; the same for every series length):
///     c(m) = −0.2937411 e^{−0.2850853 u − 0.05983644 u²} − 1.652202,
///     u = log m − 0.7656451.
double ocsb_critical_value(std::size_t period);

/// True when x is constant in the sense of R's all.equal(x, rep(x[1], n)):
/// over the values that differ from x[0], the mean |x_i − x_0| relative to
/// the mean |x_i| (or absolute, when that mean is at most the tolerance) is at
/// most 1.5e-8. An empty or one-value series is constant.
bool is_nearly_constant(std::span<const double> x);

}  // namespace detail

}  // namespace tembrel
