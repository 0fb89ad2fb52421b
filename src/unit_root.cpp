#include "unit_root.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "linalg.hpp"

namespace tembrel {

namespace {

/// A table of critical values: the statistic at which the test rejects at
/// each significance level, levels decreasing.
struct CriticalValues {
    std::array<double, 4> statistic;
    std::array<double, 4> level;
};

// Kwiatkowski, Phillips, Schmidt & Shin (1992), Table 1: upper-tail critical
// values of η_μ (level) and η_τ (trend) at 10, 5, 2.5 and 1 %.
constexpr CriticalValues KPSS_LEVEL_TABLE{{0.347, 0.463, 0.574, 0.739}, {0.10, 0.05, 0.025, 0.01}};
constexpr CriticalValues KPSS_TREND_TABLE{{0.119, 0.146, 0.176, 0.216}, {0.10, 0.05, 0.025, 0.01}};

// Critical values of the Dickey–Fuller t statistic with a constant (τ_μ) at
// 1, 5 and 10 %, by sample size: Fuller (1976), Table 8.5.2, as tabulated in
// Hamilton (1994), Table B.6, case 2. A series of n values uses the first row
// whose size is at least n; longer series use the asymptotic row.
struct DickeyFullerRow {
    std::size_t max_n;
    std::array<double, 3> statistic;
};
constexpr std::array<DickeyFullerRow, 6> DICKEY_FULLER_TAU_MU{{
    {25, {-3.75, -3.00, -2.63}},
    {50, {-3.58, -2.93, -2.60}},
    {100, {-3.51, -2.89, -2.58}},
    {250, {-3.46, -2.88, -2.57}},
    {500, {-3.44, -2.87, -2.57}},
    {std::numeric_limits<std::size_t>::max(), {-3.43, -2.86, -2.57}},
}};
constexpr std::array<double, 3> DICKEY_FULLER_LEVELS{0.01, 0.05, 0.10};

// ndiffs only accepts significance levels the KPSS table covers.
constexpr double MIN_ALPHA = 0.01;
constexpr double MAX_ALPHA = 0.10;

// R's all.equal tolerance, sqrt(machine epsilon).
const double CONSTANT_TOLERANCE = std::sqrt(std::numeric_limits<double>::epsilon());

[[nodiscard]] Result<void> check_finite(std::span<const double> y) {
    const auto bad = std::ranges::find_if(y, [](double v) { return !std::isfinite(v); });
    if (bad == y.end()) return {};
    return fail(SarimaxError::data("the series holds a non-finite value at index " +
                                   std::to_string(bad - y.begin())));
}

double mean_of(std::span<const double> y) {
    double sum = 0.0;
    for (double v : y) sum += v;
    const double n = static_cast<double>(y.size());
    // A second pass removes most of the rounding error of the first.
    const double first = sum / n;
    double correction = 0.0;
    for (double v : y) correction += v - first;
    return first + correction / n;
}

// Residuals of y on a constant, or on a constant and the trend t = 1..n. With
// centred variables ỹ = y − ȳ and t̃ = t − t̄ the least-squares slope is
// β = Σ t̃ ỹ / Σ t̃², and e = ỹ − β t̃.
std::vector<double> kpss_residuals(std::span<const double> y, bool trend) {
    const double y_bar = mean_of(y);
    std::vector<double> e(y.size());
    for (std::size_t t = 0; t < y.size(); ++t) e[t] = y[t] - y_bar;
    if (!trend) return e;
    const double t_bar = (static_cast<double>(y.size()) + 1.0) / 2.0;
    double cross = 0.0, t_square = 0.0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const double tc = static_cast<double>(t + 1) - t_bar;
        cross += tc * e[t];
        t_square += tc * tc;
    }
    const double slope = cross / t_square;
    for (std::size_t t = 0; t < y.size(); ++t) e[t] -= slope * (static_cast<double>(t + 1) - t_bar);
    return e;
}

// Residuals that are rounding noise (a constant series, or a straight line
// under a trend): their sum of squares is within a few ulps of the data's.
bool residuals_vanish(std::span<const double> e, std::span<const double> y) {
    double e_square = 0.0, y_square = 0.0;
    for (double v : e) e_square += v * v;
    for (double v : y) y_square += v * v;
    const double bound = 4.0 * static_cast<double>(y.size()) * std::numeric_limits<double>::epsilon();
    return e_square <= bound * bound * y_square;
}

// The Newey–West long-run variance with Bartlett weights:
//     s² = γ_0 + 2 Σ_{j=1..l} (1 − j/(l+1)) γ_j,   γ_j = (1/n) Σ_{t=j+1..n} e_t e_{t−j}.
// The weights keep s² ≥ 0 (Newey & West 1987).
double bartlett_long_run_variance(std::span<const double> e, std::size_t lags) {
    const std::size_t n = e.size();
    auto autocovariance = [&](std::size_t j) {
        double sum = 0.0;
        for (std::size_t t = j; t < n; ++t) sum += e[t] * e[t - j];
        return sum / static_cast<double>(n);
    };
    double s2 = autocovariance(0);
    for (std::size_t j = 1; j <= lags; ++j) {
        const double weight = 1.0 - static_cast<double>(j) / static_cast<double>(lags + 1);
        s2 += 2.0 * weight * autocovariance(j);
    }
    return s2;
}

// Σ S_t² / n² with S_t the partial sums of the residuals.
double scaled_partial_sum_energy(std::span<const double> e) {
    double partial = 0.0, energy = 0.0;
    for (double v : e) {
        partial += v;
        energy += partial * partial;
    }
    const double n = static_cast<double>(e.size());
    return energy / (n * n);
}

// One KPSS test of the (possibly differenced) series x at the lag ndiffs uses.
// The null is level stationarity, so a p-value below alpha asks for another
// difference.
Result<UnitRootStep> kpss_step(std::span<const double> x, std::size_t differences, double alpha) {
    auto statistic = kpss_statistic(x, false, detail::kpss_lag(x.size()));
    if (!statistic) return fail(std::move(statistic.error()));
    const double p = detail::kpss_p_value(*statistic, false);
    return UnitRootStep{differences, *statistic, p, p < alpha};
}

// One ADF test (constant, one lagged difference). The null is a unit root,
// so a p-value above alpha asks for another difference. A series too short
// for the regression is reported as `Data`.
Result<UnitRootStep> adf_step(std::span<const double> x, std::size_t differences, double alpha) {
    auto statistic = detail::adf_statistic(x);
    if (!statistic) return fail(std::move(statistic.error()));
    const double p = detail::adf_p_value(*statistic, x.size());
    return UnitRootStep{differences, *statistic, p, p > alpha};
}

Result<UnitRootStep> run_test(UnitRootTest test, std::span<const double> x,
                              std::size_t differences, double alpha) {
    switch (test) {
        case UnitRootTest::kpss:
            return kpss_step(x, differences, alpha);
        case UnitRootTest::adf:
            return adf_step(x, differences, alpha);
        case UnitRootTest::pp:
            break;
    }
    TEMBREL_ENSURE(false);
    return fail(SarimaxError::invalid_input("unknown unit-root test"));
}

[[nodiscard]] Result<void> check_test_available(UnitRootTest test) {
    switch (test) {
        case UnitRootTest::kpss:
        case UnitRootTest::adf:
            return {};
        case UnitRootTest::pp:
            return fail(SarimaxError::invalid_input("unit-root test \"pp\" is not available"));
    }
    return fail(SarimaxError::invalid_input("unknown unit-root test"));
}

// x ← Δx, in place: x_t ← x_{t+1} − x_t, one value shorter.
void difference_in_place(std::vector<double>& x) {
    for (std::size_t t = 0; t + 1 < x.size(); ++t) x[t] = x[t + 1] - x[t];
    x.pop_back();
}

}  // namespace

Result<double> kpss_statistic(std::span<const double> y, bool trend, std::size_t lags) {
    const std::size_t needed = trend ? 3 : 2;
    if (y.size() < needed) {
        return fail(SarimaxError::data(std::string("the KPSS ") + (trend ? "trend" : "level") +
                                       " test needs at least " + std::to_string(needed) +
                                       " values, the series has " + std::to_string(y.size())));
    }
    if (auto finite = check_finite(y); !finite) return fail(std::move(finite.error()));
    if (lags >= y.size()) {
        return fail(SarimaxError::invalid_input(
            "the KPSS lag truncation must be below the series length " + std::to_string(y.size()) +
            ", got " + std::to_string(lags)));
    }
    // η is invariant to the scale of y; multiplying by a power of two near
    // 1 / max |y| is exact and keeps the sums of squares clear of overflow.
    double max_abs = 0.0;
    for (double v : y) max_abs = std::max(max_abs, std::abs(v));
    if (max_abs == 0.0) return 0.0;
    int exponent = 0;
    std::frexp(max_abs, &exponent);
    const double factor = std::ldexp(1.0, -exponent);
    std::vector<double> z(y.size());
    std::ranges::transform(y, z.begin(), [factor](double v) { return v * factor; });
    const std::vector<double> e = kpss_residuals(z, trend);
    if (residuals_vanish(e, z)) return 0.0;
    const double s2 = bartlett_long_run_variance(e, lags);
    if (!(s2 > 0.0)) return 0.0;
    return scaled_partial_sum_energy(e) / s2;
}

Result<DifferencingChoice> choose_differences(std::span<const double> y, UnitRootTest test,
                                              double alpha, std::size_t max_d) {
    if (!(alpha > 0.0 && alpha < 1.0)) {
        return fail(SarimaxError::invalid_input("alpha must lie in (0, 1), got " +
                                                format_double(alpha)));
    }
    if (auto available = check_test_available(test); !available) {
        return fail(std::move(available.error()));
    }
    if (y.empty()) {
        return fail(SarimaxError::data("choosing the differences needs at least 1 value, the "
                                       "series has 0"));
    }
    if (auto finite = check_finite(y); !finite) return fail(std::move(finite.error()));
    alpha = std::clamp(alpha, MIN_ALPHA, MAX_ALPHA);

    DifferencingChoice choice{0, {}};
    std::vector<double> x(y.begin(), y.end());
    if (detail::is_nearly_constant(x)) return choice;
    // Test, and while the test asks for it and d < max_d, difference and test
    // again. A series that has become constant is stationary at every order
    // from here on and is not tested.
    for (;;) {
        auto step = run_test(test, x, choice.order, alpha);
        if (!step) {
            // Too short to test: ndiffs then settles on one difference fewer
            // than the series it could not test.
            if (choice.order > 0) --choice.order;
            return choice;
        }
        choice.steps.push_back(*step);
        if (!step->difference_more || choice.order >= max_d) return choice;
        difference_in_place(x);
        ++choice.order;
        if (detail::is_nearly_constant(x)) return choice;
    }
}

namespace detail {

std::size_t kpss_lag(std::size_t n) {
    return static_cast<std::size_t>(std::trunc(3.0 * std::sqrt(static_cast<double>(n)) / 13.0));
}

double kpss_p_value(double statistic, bool trend) {
    const CriticalValues& table = trend ? KPSS_TREND_TABLE : KPSS_LEVEL_TABLE;
    const auto& s = table.statistic;
    const auto& p = table.level;
    if (statistic <= s.front()) return p.front();
    if (statistic >= s.back()) return p.back();
    std::size_t i = 1;
    while (statistic > s[i]) ++i;
    const double w = (statistic - s[i - 1]) / (s[i] - s[i - 1]);
    return p[i - 1] + w * (p[i] - p[i - 1]);
}

// The regression of Dickey & Fuller (1979) augmented by Said & Dickey (1984)
// with one lagged difference, over t = 3..n:
//     Δy_t = μ + γ y_{t−1} + β Δy_{t−1} + u_t,
// and the t statistic γ̂ / se(γ̂) with se² = σ̂² [(XᵀX)⁻¹]_γγ, σ̂² = RSS/(m − 3)
// for m = n − 2 rows. With X = QR, (XᵀX)⁻¹ = R⁻¹R⁻ᵀ.
Result<double> adf_statistic(std::span<const double> y) {
    constexpr std::size_t k_regressors = 3;
    if (y.size() < k_regressors + 3) {
        return fail(SarimaxError::data("the ADF test needs at least 6 values, the series has " +
                                       std::to_string(y.size())));
    }
    if (auto finite = check_finite(y); !finite) return fail(std::move(finite.error()));
    const auto m = static_cast<Eigen::Index>(y.size() - 2);
    MatrixXd design(m, k_regressors);
    VectorXd response(m);
    for (Eigen::Index r = 0; r < m; ++r) {
        const std::size_t t = static_cast<std::size_t>(r) + 2;
        response(r) = y[t] - y[t - 1];
        design(r, 0) = 1.0;
        design(r, 1) = y[t - 1];
        design(r, 2) = y[t - 1] - y[t - 2];
    }
    const Eigen::HouseholderQR<MatrixXd> qr(design);
    const MatrixXd upper = qr.matrixQR().topRows(k_regressors).triangularView<Eigen::Upper>();
    const double largest = upper.diagonal().cwiseAbs().maxCoeff();
    if (!(upper.diagonal().cwiseAbs().minCoeff() > 1e-12 * largest)) {
        return fail(SarimaxError::data("the ADF regression is singular"));
    }
    const VectorXd coef = qr.solve(response);
    const double rss = (response - design * coef).squaredNorm();
    const double sigma2 = rss / static_cast<double>(m - static_cast<Eigen::Index>(k_regressors));
    const MatrixXd upper_inv = upper.triangularView<Eigen::Upper>().solve(
        MatrixXd::Identity(k_regressors, k_regressors));
    const double var_gamma = sigma2 * upper_inv.row(1).squaredNorm();
    if (!(var_gamma > 0.0)) return fail(SarimaxError::data("the ADF regression fits exactly"));
    return coef(1) / std::sqrt(var_gamma);
}

double adf_p_value(double statistic, std::size_t n) {
    const auto row = std::ranges::find_if(DICKEY_FULLER_TAU_MU,
                                          [n](const DickeyFullerRow& r) { return n <= r.max_n; });
    const auto& s = row->statistic;
    const auto& p = DICKEY_FULLER_LEVELS;
    // The statistics rise as the level rises: reject (small p) for very
    // negative values.
    if (statistic <= s.front()) return p.front();
    if (statistic >= s.back()) return p.back();
    std::size_t i = 1;
    while (statistic > s[i]) ++i;
    const double w = (statistic - s[i - 1]) / (s[i] - s[i - 1]);
    return p[i - 1] + w * (p[i] - p[i - 1]);
}

bool is_nearly_constant(std::span<const double> x) {
    // Only the values that differ from x_0 enter the means, as in all.equal.
    double abs_diff = 0.0, abs_value = 0.0;
    std::size_t count = 0;
    for (double v : x) {
        if (v == x.front()) continue;
        abs_diff += std::abs(v - x.front());
        abs_value += std::abs(v);
        ++count;
    }
    if (count == 0) return true;
    const double scale = abs_value / static_cast<double>(count);
    const double mean_diff = abs_diff / static_cast<double>(count);
    const double difference = (std::isfinite(scale) && scale > CONSTANT_TOLERANCE)
                                  ? mean_diff / scale
                                  : mean_diff;
    return difference <= CONSTANT_TOLERANCE;
}

}  // namespace detail

}  // namespace tembrel
