#include "unit_root.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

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

Result<UnitRootStep> run_test(UnitRootTest test, std::span<const double> x,
                              std::size_t differences, double alpha) {
    switch (test) {
        case UnitRootTest::kpss:
            return kpss_step(x, differences, alpha);
        case UnitRootTest::adf:
        case UnitRootTest::pp:
            break;
    }
    TEMBREL_ENSURE(false);
    return fail(SarimaxError::invalid_input("unknown unit-root test"));
}

[[nodiscard]] Result<void> check_test_available(UnitRootTest test) {
    switch (test) {
        case UnitRootTest::kpss:
            return {};
        case UnitRootTest::adf:
            return fail(SarimaxError::invalid_input("unit-root test \"adf\" is not available"));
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
        if (!step) return fail(std::move(step.error()));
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
