#include "decompose.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "start_params.hpp"
#include "unit_root.hpp"

namespace tembrel {

namespace {

/// The smallest odd integer ≥ x (x ≥ 0).
std::size_t next_odd(std::size_t x) { return x % 2 == 0 ? x + 1 : x; }

/// ⌈a / b⌉ for b > 0.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

/// The trend window that keeps the trend smoother from absorbing the
/// seasonal: next odd ≥ ⌈1.5·period / (1 − 1.5/s_window)⌉ (0 when the
/// seasonal window is too narrow for the formula).
std::size_t default_trend_window(std::size_t period, std::size_t s_window) {
    if (s_window == 0) return 0;
    const double shrink = 1.0 - 1.5 / static_cast<double>(s_window);
    if (shrink <= 0.0) return 0;
    return next_odd(static_cast<std::size_t>(std::ceil(1.5 * static_cast<double>(period) / shrink)));
}

}  // namespace

StlSettings StlSettings::defaults(std::size_t period, std::size_t s_window, bool robust) {
    StlSettings s;
    s.s_window = s_window;
    s.s_degree = 0;
    s.t_window = default_trend_window(period, s_window);
    s.t_degree = 1;
    s.l_window = next_odd(period);
    s.l_degree = s.t_degree;
    s.s_jump = std::max<std::size_t>(1, ceil_div(s.s_window, 10));
    s.t_jump = std::max<std::size_t>(1, ceil_div(s.t_window, 10));
    s.l_jump = std::max<std::size_t>(1, ceil_div(s.l_window, 10));
    s.inner = robust ? 1 : 2;
    s.outer = robust ? 15 : 0;
    s.periodic = false;
    return s;
}

StlSettings StlSettings::periodic_defaults(std::size_t period, std::size_t n_obs, bool robust) {
    StlSettings s = defaults(period, 10 * n_obs + 1, robust);
    s.periodic = true;
    return s;
}

namespace detail {
namespace {

/// A loess window: the positions left … right (1-based, inclusive).
struct Window {
    std::size_t left, right;
};

/// The `span` positions nearest to position i of a series of n points
/// (span odd): centred on i away from the ends, pinned to the first or last
/// `span` points near them, the whole series when span ≥ n.
Window window_at(std::size_t i, std::size_t n, std::size_t span) {
    if (span >= n) return {1, n};
    const std::size_t half = (span + 1) / 2;
    if (i < half) return {1, span};
    if (i >= n - half + 1) return {n - span + 1, n};
    return {i - half + 1, i - half + span};
}

/// The loess fit of degree 0 or 1 at abscissa x from the points of `window`
/// (series value y_j at abscissa j, 1-based), with tricube neighbourhood
/// weights
///     w_j = (1 − (|j − x|/h)³)³,   h = max(x − left, right − x) (+ ⌊(span − n)/2⌋
///                                   when the span exceeds the series),
/// set to 1 within 0.001·h of x and to 0 beyond 0.999·h, times the robustness
/// weight when `robustness` is given. With Σ w_j = 1 after normalising, the
/// local line is folded into the weights:
///     ā = Σ w_j j,  c = Σ w_j (j − ā)²,  w_j ← w_j (1 + (x − ā)(j − ā)/c),
/// skipped when the abscissae are too concentrated (√c ≤ 0.001·(n − 1)).
/// Returns false, leaving `out` alone, when every weight vanishes.
bool loess_fit_at(std::span<const double> y, std::size_t span, std::size_t degree, double x,
                  Window window, const double* robustness, double* weights, double& out) {
    const std::size_t n = y.size();
    double h = std::max(x - static_cast<double>(window.left),
                        static_cast<double>(window.right) - x);
    if (span > n) h += static_cast<double>((span - n) / 2);
    const double h_far = 0.999 * h;
    const double h_near = 0.001 * h;

    double total = 0.0;
    for (std::size_t j = window.left; j <= window.right; ++j) {
        double& w = weights[j - window.left];
        w = 0.0;
        const double r = std::abs(static_cast<double>(j) - x);
        if (r > h_far) continue;
        if (r <= h_near) {
            w = 1.0;
        } else {
            const double u = r / h;
            const double v = 1.0 - u * u * u;
            w = v * v * v;
        }
        if (robustness != nullptr) w *= robustness[j - 1];
        total += w;
    }
    if (total <= 0.0) return false;

    const std::size_t m = window.right - window.left + 1;
    for (std::size_t k = 0; k < m; ++k) weights[k] /= total;
    if (h > 0.0 && degree > 0) {
        double mean = 0.0;
        for (std::size_t k = 0; k < m; ++k) mean += weights[k] * static_cast<double>(window.left + k);
        double slope = x - mean;
        double spread = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
            const double d = static_cast<double>(window.left + k) - mean;
            spread += weights[k] * d * d;
        }
        if (std::sqrt(spread) > 0.001 * static_cast<double>(n - 1)) {
            slope /= spread;
            for (std::size_t k = 0; k < m; ++k)
                weights[k] *= slope * (static_cast<double>(window.left + k) - mean) + 1.0;
        }
    }
    double fit = 0.0;
    for (std::size_t k = 0; k < m; ++k) fit += weights[k] * y[window.left + k - 1];
    out = fit;
    return true;
}

/// Fills out[i] with the loess fit at position i + 1, falling back to the
/// data value where the weights vanish.
void fit_or_keep(std::span<const double> y, std::size_t span, std::size_t degree, std::size_t i,
                 Window window, const double* robustness, double* weights, std::span<double> out) {
    if (!loess_fit_at(y, span, degree, static_cast<double>(i), window, robustness, weights,
                      out[i - 1]))
        out[i - 1] = y[i - 1];
}

/// Straight line from out[a] to out[b] over the positions strictly between
/// (1-based a < b).
void interpolate(std::span<double> out, std::size_t a, std::size_t b) {
    const double delta = (out[b - 1] - out[a - 1]) / static_cast<double>(b - a);
    for (std::size_t j = a + 1; j < b; ++j)
        out[j - 1] = out[a - 1] + delta * static_cast<double>(j - a);
}

/// The loess smooth of y at every position, fitted at positions 1, 1 + jump,
/// 1 + 2·jump, … and at n, and linear in between. The fit at n keeps the
/// window of the last regular fit, which is the end window whenever
/// jump ≤ (span + 1)/2 (every default jump).
void loess_smooth(std::span<const double> y, std::size_t span, std::size_t degree,
                  std::size_t jump, const double* robustness, std::span<double> out,
                  double* weights) {
    const std::size_t n = y.size();
    TEMBREL_ENSURE(n >= 1 && out.size() == n);
    if (n == 1) {
        out[0] = y[0];
        return;
    }
    const std::size_t step = std::min(jump, n - 1);
    std::size_t last = 1;
    for (std::size_t i = 1; i <= n; i += step) {
        fit_or_keep(y, span, degree, i, window_at(i, n, span), robustness, weights, out);
        last = i;
    }
    if (step == 1) return;
    for (std::size_t i = 1; i + step <= n; i += step) interpolate(out, i, i + step);
    if (last != n) {
        fit_or_keep(y, span, degree, n, window_at(last, n, span), robustness, weights, out);
        if (last != n - 1) interpolate(out, last, n);
    }
}

/// Running mean of `len` consecutive values: x.size() − len + 1 values.
void moving_average(std::span<const double> x, std::size_t len, std::span<double> out) {
    TEMBREL_ENSURE(x.size() >= len && out.size() == x.size() - len + 1);
    const double flen = static_cast<double>(len);
    double sum = 0.0;
    for (std::size_t k = 0; k < len; ++k) sum += x[k];
    out[0] = sum / flen;
    for (std::size_t j = 1; j < out.size(); ++j) {
        sum = sum - x[j - 1] + x[j + len - 1];
        out[j] = sum / flen;
    }
}

/// Every buffer of one decomposition, allocated once.
struct Workspace {
    std::size_t n, period;
    std::vector<double> detrended, cycle, average1, average2, average3, low, deseasoned;
    std::vector<double> robustness, residual;
    std::vector<double> sub_y, sub_robustness, sub_fit;
    std::vector<double> weights;

    Workspace(std::size_t n_obs, std::size_t p)
        : n(n_obs), period(p), detrended(n_obs), cycle(n_obs + 2 * p),
          average1(n_obs + p + 1), average2(n_obs + 2), average3(n_obs), low(n_obs),
          deseasoned(n_obs), robustness(n_obs, 1.0), residual(n_obs),
          sub_y(n_obs / p + 1), sub_robustness(n_obs / p + 1), sub_fit(n_obs / p + 3),
          weights(n_obs + 2 * p) {}
};

/// Step 2 of the inner loop: smooths each cycle-subseries of `detrended`
/// (positions j, j + p, j + 2p, …) with the seasonal loess, and extends it
/// by one cycle at each end (fits at abscissae 0 and k + 1 of a k-point
/// subseries). Writes the n + 2p values C of the extended cycle series.
void smooth_cycle_subseries(const StlSettings& s, bool weighted, Workspace& ws) {
    const std::size_t n = ws.n, p = ws.period;
    for (std::size_t j = 0; j < p; ++j) {
        const std::size_t k = (n - 1 - j) / p + 1;
        for (std::size_t i = 0; i < k; ++i) {
            ws.sub_y[i] = ws.detrended[i * p + j];
            ws.sub_robustness[i] = ws.robustness[i * p + j];
        }
        const std::span<const double> sub(ws.sub_y.data(), k);
        const double* rw = weighted ? ws.sub_robustness.data() : nullptr;
        std::span<double> fit(ws.sub_fit.data(), k + 2);
        loess_smooth(sub, s.s_window, s.s_degree, s.s_jump, rw, fit.subspan(1, k),
                     ws.weights.data());

        const Window front{1, std::min(s.s_window, k)};
        if (!loess_fit_at(sub, s.s_window, s.s_degree, 0.0, front, rw, ws.weights.data(), fit[0]))
            fit[0] = fit[1];
        const Window back{k >= s.s_window ? k - s.s_window + 1 : 1, k};
        if (!loess_fit_at(sub, s.s_window, s.s_degree, static_cast<double>(k + 1), back, rw,
                          ws.weights.data(), fit[k + 1]))
            fit[k + 1] = fit[k];

        for (std::size_t m = 0; m < k + 2; ++m) ws.cycle[m * p + j] = fit[m];
    }
}

/// Step 3: the low-frequency part L of the cycle series C, moving averages
/// of lengths p, p and 3 (n + 2p → n values) followed by the low-pass loess.
void low_pass(const StlSettings& s, Workspace& ws) {
    const std::size_t p = ws.period;
    moving_average(ws.cycle, p, ws.average1);
    moving_average(ws.average1, p, ws.average2);
    moving_average(ws.average2, 3, ws.average3);
    loess_smooth(ws.average3, s.l_window, s.l_degree, s.l_jump, nullptr, ws.low, ws.weights.data());
}

/// One inner pass: detrend, smooth the cycle-subseries, remove their low-pass
/// part to get the seasonal S_t = C_{t+p} − L_t, deseasonalise and smooth the
/// trend T from y − S with the trend loess.
void inner_pass(std::span<const double> y, const StlSettings& s, bool weighted, Workspace& ws,
                StlResult& out) {
    const std::size_t n = ws.n, p = ws.period;
    for (std::size_t t = 0; t < n; ++t) ws.detrended[t] = y[t] - out.trend[t];
    smooth_cycle_subseries(s, weighted, ws);
    low_pass(s, ws);
    for (std::size_t t = 0; t < n; ++t) out.seasonal[t] = ws.cycle[p + t] - ws.low[t];
    for (std::size_t t = 0; t < n; ++t) ws.deseasoned[t] = y[t] - out.seasonal[t];
    loess_smooth(ws.deseasoned, s.t_window, s.t_degree, s.t_jump,
                 weighted ? ws.robustness.data() : nullptr, out.trend, ws.weights.data());
}

/// The bisquare robustness weights of the remainders r_t = y_t − S_t − T_t:
///     ρ_t = (1 − (|r_t|/h)²)²,  h = 6·median|r|,
/// set to 1 for |r_t| ≤ 0.001·h and to 0 beyond 0.999·h.
void robustness_weights(std::span<const double> y, const StlResult& fit, Workspace& ws) {
    const std::size_t n = ws.n;
    for (std::size_t t = 0; t < n; ++t)
        ws.residual[t] = std::abs(y[t] - (fit.trend[t] + fit.seasonal[t]));
    // The median as the mean of the two middle order statistics (one when n is odd).
    const std::size_t upper = n / 2, lower = n - upper - 1;
    std::nth_element(ws.residual.begin(), ws.residual.begin() + static_cast<std::ptrdiff_t>(upper),
                     ws.residual.end());
    const double r_upper = ws.residual[upper];
    std::nth_element(ws.residual.begin(), ws.residual.begin() + static_cast<std::ptrdiff_t>(lower),
                     ws.residual.begin() + static_cast<std::ptrdiff_t>(upper) + 1);
    const double h = 3.0 * (ws.residual[lower] + r_upper);
    const double h_far = 0.999 * h, h_near = 0.001 * h;
    for (std::size_t t = 0; t < n; ++t) {
        const double r = std::abs(y[t] - (fit.trend[t] + fit.seasonal[t]));
        if (r <= h_near) {
            ws.robustness[t] = 1.0;
        } else if (r <= h_far) {
            const double u = r / h;
            const double v = 1.0 - u * u;
            ws.robustness[t] = v * v;
        } else {
            ws.robustness[t] = 0.0;
        }
    }
}

/// The periodic seasonal: each value replaced by the mean of its cycle position.
void average_cycle_positions(std::span<double> seasonal, std::size_t period) {
    const std::size_t n = seasonal.size();
    for (std::size_t j = 0; j < period; ++j) {
        double sum = 0.0;
        std::size_t count = 0;
        for (std::size_t t = j; t < n; t += period, ++count) sum += seasonal[t];
        const double mean = sum / static_cast<double>(count);
        for (std::size_t t = j; t < n; t += period) seasonal[t] = mean;
    }
}

/// The settings as the smoothers use them: spans raised to at least 3 and odd.
Result<StlSettings> checked_settings(const StlSettings& given) {
    struct Named {
        const char* name;
        std::size_t value;
    };
    for (const Named& d : {Named{"s_degree", given.s_degree}, Named{"t_degree", given.t_degree},
                           Named{"l_degree", given.l_degree}})
        if (d.value > 1)
            return fail(SarimaxError::invalid_input(std::string("stl: '") + d.name +
                                                    "' must be 0 or 1, got " +
                                                    std::to_string(d.value)));
    for (const Named& c : {Named{"s_window", given.s_window}, Named{"t_window", given.t_window},
                           Named{"l_window", given.l_window}, Named{"s_jump", given.s_jump},
                           Named{"t_jump", given.t_jump}, Named{"l_jump", given.l_jump},
                           Named{"inner", given.inner}})
        if (c.value == 0)
            return fail(SarimaxError::invalid_input(std::string("stl: '") + c.name +
                                                    "' must be at least 1"));
    StlSettings s = given;
    for (std::size_t* w : {&s.s_window, &s.t_window, &s.l_window}) *w = next_odd(std::max<std::size_t>(3, *w));
    return s;
}

Result<void> check_series(std::span<const double> y, std::size_t period, const char* who) {
    if (period < 2)
        return fail(SarimaxError::invalid_input(std::string(who) +
                                                ": the period must be at least 2, got " +
                                                std::to_string(period)));
    for (std::size_t t = 0; t < y.size(); ++t)
        if (!std::isfinite(y[t]))
            return fail(SarimaxError::data(std::string(who) + ": the series has a non-finite value at index " +
                                           std::to_string(t)));
    return {};
}

/// The sample variance (two-pass, divisor n − 1).
double sample_variance(std::span<const double> x) {
    double mean = 0.0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    double ss = 0.0;
    for (double v : x) ss += (v - mean) * (v - mean);
    return ss / static_cast<double>(x.size() - 1);
}

}  // namespace

}  // namespace detail

Result<StlResult> stl_decompose(std::span<const double> y, std::size_t period,
                                const StlSettings& settings) {
    if (auto ok = detail::check_series(y, period, "stl"); !ok) return fail(ok.error());
    const std::size_t n = y.size();
    if (n <= 2 * period)
        return fail(SarimaxError::data("stl: the series needs more than two full periods, got " +
                                       std::to_string(n) + " values for period " +
                                       std::to_string(period)));
    auto s = detail::checked_settings(settings);
    if (!s) return fail(s.error());

    // The trend starts at zero; the robustness weights stay at one until the
    // first outer step has remainders to weigh.
    StlResult out{std::vector<double>(n), std::vector<double>(n, 0.0), std::vector<double>(n)};
    detail::Workspace ws(n, period);
    for (std::size_t step = 0;; ++step) {
        const bool weighted = step > 0;
        for (std::size_t pass = 0; pass < s->inner; ++pass) detail::inner_pass(y, *s, weighted, ws, out);
        if (step == s->outer) break;
        detail::robustness_weights(y, out, ws);
    }
    if (s->periodic) detail::average_cycle_positions(out.seasonal, period);
    for (std::size_t t = 0; t < n; ++t) out.remainder[t] = y[t] - out.seasonal[t] - out.trend[t];
    return out;
}

Result<double> seasonal_strength(std::span<const double> y, std::size_t period) {
    if (auto ok = detail::check_series(y, period, "seasonal_strength"); !ok) return fail(ok.error());
    if (detail::is_nearly_constant(y)) return 0.0;
    auto parts = stl_decompose(y, period, StlSettings::defaults(period, STRENGTH_S_WINDOW));
    if (!parts) return fail(parts.error());
    // Var(S + R) is the variance of the detrended series.
    std::vector<double> detrended(y.size());
    for (std::size_t t = 0; t < y.size(); ++t) detrended[t] = parts->seasonal[t] + parts->remainder[t];
    const double total = detail::sample_variance(detrended);
    if (!(total > 0.0)) return 0.0;
    return std::max(0.0, 1.0 - detail::sample_variance(parts->remainder) / total);
}

namespace {

// One test of the seasonal-difference search on x, the series after
// `differences` seasonal differences; no value when the test cannot be made
// on x, which ends the search at the D reached. The strength needs more than
// two full periods for its decomposition. OCSB asks for another difference
// while it does not reject a seasonal unit root (statistic above the 5 %
// critical value); after a difference it is only made on two full periods
// or more, and a series too short for it or a degenerate regression leaves
// it unmade, as forecast's nsdiffs then keeps the D reached.
Result<std::optional<DifferencingStep>> seasonal_step(SeasonalTest test, std::span<const double> x,
                                                  std::size_t period, std::size_t differences) {
    switch (test) {
        case SeasonalTest::strength: {
            if (x.size() <= 2 * period) return std::nullopt;
            auto strength = seasonal_strength(x, period);
            if (!strength) return fail(strength.error());
            return DifferencingStep{differences, *strength, std::nullopt,
                                    *strength > SEASONAL_STRENGTH_THRESHOLD};
        }
        case SeasonalTest::ocsb: {
            if (differences > 0 && x.size() < 2 * period) return std::nullopt;
            auto ocsb = ocsb_test(x, period);
            if (!ocsb) return std::nullopt;
            return DifferencingStep{differences, ocsb->statistic, std::nullopt,
                                    ocsb->statistic > ocsb->critical_value};
        }
    }
    TEMBREL_ENSURE(false);
    return std::nullopt;
}

}  // namespace

Result<DifferencingChoice> choose_seasonal_differences(std::span<const double> y, std::size_t period,
                                                   SeasonalTest test, std::size_t max_D) {
    if (auto ok = detail::check_series(y, period, "choose_seasonal_differences"); !ok)
        return fail(ok.error());
    DifferencingChoice choice{0, {}};
    std::vector<double> x(y.begin(), y.end());
    while (choice.order < max_D && !detail::is_nearly_constant(x)) {
        auto step = seasonal_step(test, x, period, choice.order);
        if (!step) return fail(step.error());
        if (!step->has_value()) break;
        choice.steps.push_back(**step);
        if (!(*step)->difference_more) break;
        ++choice.order;
        x = seasonal_difference(x, 1, period);
    }
    return choice;
}

}  // namespace tembrel
