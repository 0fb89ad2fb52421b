#pragma once
// Unit-root tests and the choice of the number of non-seasonal differences d.
//
// The default test is KPSS (Kwiatkowski, Phillips, Schmidt & Shin 1992), whose
// null hypothesis is level stationarity: the series is differenced while the
// test rejects, which reproduces the orders forecast::ndiffs chooses.

#include <cstddef>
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

/// One test made while choosing d: the number of differences already taken,
/// the test's statistic and p-value, and its verdict that the series needs
/// another difference (KPSS: p < alpha; ADF: p > alpha).
struct UnitRootStep {
    std::size_t differences;
    double statistic;
    double p_value;
    bool difference_more;
};

/// The chosen number of differences and every test made on the way.
struct DifferencingChoice {
    std::size_t order;
    std::vector<UnitRootStep> steps;
};

/// The number of differences d in [0, max_d] that forecast's ndiffs(x, alpha, test, max.d) chooses,
/// with the statistic and p-value of every test made on the way.
///
/// KPSS (level) with the truncation lag ⌊3√m/13⌋ for a series of m values and
/// the p-value interpolated linearly in the table of KPSS (1992), clamped to
/// [0.01, 0.1]; or ADF with a constant and one lagged difference, its p-value
/// interpolated in the Dickey–Fuller table. PP is not available yet.
/// alpha is clamped to [0.01, 0.1] as ndiffs does. The series is
/// tested, and while the test asks for another difference and d < max_d, it
/// is differenced and tested again; the last test is made (and recorded) even
/// when d has reached max_d. A series that is constant (to a relative 1.5e-8,
/// see `detail::is_nearly_constant`) is not tested: the search stops at the
/// differences taken so far, and a constant input gives d = 0 with no step.
/// A series too short for the test (ADF: fewer than 6 values) is not tested
/// either, and d is then one less than the differences taken (at least 0).
/// Errors: `InvalidInput` when alpha is outside (0, 1) or the test is not
/// available; `Data` when y is empty or holds a non-finite value.
[[nodiscard]] Result<DifferencingChoice> choose_differences(std::span<const double> y,
                                                            UnitRootTest test, double alpha,
                                                            std::size_t max_d);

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

/// True when x is constant in the sense of R's all.equal(x, rep(x[1], n)):
/// over the values that differ from x[0], the mean |x_i − x_0| relative to
/// the mean |x_i| (or absolute, when that mean is at most the tolerance) is at
/// most 1.5e-8. An empty or one-value series is constant.
bool is_nearly_constant(std::span<const double> x);

}  // namespace detail

}  // namespace tembrel
