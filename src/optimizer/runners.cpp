#include "optimizer/runners.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tembrel {

namespace detail {

namespace {

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

double dot(std::span<const double> a, std::span<const double> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * b[i];
    return s;
}

double norm2(std::span<const double> a) { return std::sqrt(dot(a, a)); }

// A NaN cost is worse than every number.
double cost_value(const CostFn& cost, std::span<const double> x) {
    const double f = cost(x);
    return std::isnan(f) ? std::numeric_limits<double>::infinity() : f;
}

// ---------------------------------------------------------------------------
// The line search of Moré and Thuente (1994), "Line search algorithms with
// guaranteed sufficient decrease", ACM TOMS 20, 286–307.
//
// Along the direction d from x it looks for a step α > 0 that satisfies the
// strong Wolfe conditions for φ(α) = f(x + α d):
//     φ(α) ≤ φ(0) + c₁ α φ'(0)          (sufficient decrease)
//     |φ'(α)| ≤ c₂ |φ'(0)|              (curvature)
// It keeps an interval [α_l, α_u] (in either order) whose end α_l has the
// lowest value so far and satisfies sufficient decrease, and chooses each
// trial by safeguarded cubic and quadratic interpolation (`step_update`).
// While no trial has both sufficient decrease and φ' ≥ 0 (stage 1) it works
// on the modified function ψ(α) = φ(α) − φ(0) − c₁ α φ'(0), whose minimisers
// satisfy the conditions.
// ---------------------------------------------------------------------------

// One end of the interval: step, value and derivative.
struct Point {
    double step;
    double f;
    double d;
};

// Updates the interval ends `x` (best) and `y` with the trial `t` and returns
// the next trial step within [step_lo, step_hi] (the four cases of section 4
// of the paper). `bracketed` becomes true once a minimiser is known to lie
// between x and y.
double step_update(Point& x, Point& y, const Point& t, bool& bracketed, double step_lo,
                   double step_hi) {
    const double sgnd = t.d * (x.d / std::abs(x.d));
    double next;
    if (t.f > x.f) {
        // Case 1: a higher value. The minimiser is bracketed; take the cubic
        // step if it is closer to x than the quadratic step through
        // (x.f, x.d, t.f), else their mean.
        const double theta = 3.0 * (x.f - t.f) / (t.step - x.step) + x.d + t.d;
        const double s = std::max({std::abs(theta), std::abs(x.d), std::abs(t.d)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (x.d / s) * (t.d / s));
        if (t.step < x.step) gamma = -gamma;
        const double p = (gamma - x.d) + theta;
        const double q = ((gamma - x.d) + gamma) + t.d;
        const double cubic = x.step + (p / q) * (t.step - x.step);
        const double quad =
            x.step + ((x.d / ((x.f - t.f) / (t.step - x.step) + x.d)) / 2.0) * (t.step - x.step);
        next = std::abs(cubic - x.step) < std::abs(quad - x.step)
                   ? cubic
                   : cubic + (quad - cubic) / 2.0;
        bracketed = true;
    } else if (sgnd < 0.0) {
        // Case 2: lower value, derivatives of opposite sign: bracketed; take
        // the step farther from t of the cubic and the secant step.
        const double theta = 3.0 * (x.f - t.f) / (t.step - x.step) + x.d + t.d;
        const double s = std::max({std::abs(theta), std::abs(x.d), std::abs(t.d)});
        double gamma = s * std::sqrt((theta / s) * (theta / s) - (x.d / s) * (t.d / s));
        if (t.step > x.step) gamma = -gamma;
        const double p = (gamma - t.d) + theta;
        const double q = ((gamma - t.d) + gamma) + x.d;
        const double cubic = t.step + (p / q) * (x.step - t.step);
        const double secant = t.step + (t.d / (t.d - x.d)) * (x.step - t.step);
        next = std::abs(cubic - t.step) > std::abs(secant - t.step) ? cubic : secant;
        bracketed = true;
    } else if (std::abs(t.d) < std::abs(x.d)) {
        // Case 3: lower value, same sign, smaller derivative. The cubic is
        // used only if it tends to infinity in the direction of the step or
        // its minimum lies beyond t; otherwise extrapolate to a bound.
        const double theta = 3.0 * (x.f - t.f) / (t.step - x.step) + x.d + t.d;
        const double s = std::max({std::abs(theta), std::abs(x.d), std::abs(t.d)});
        double gamma =
            s * std::sqrt(std::max(0.0, (theta / s) * (theta / s) - (x.d / s) * (t.d / s)));
        if (t.step > x.step) gamma = -gamma;
        const double p = (gamma - t.d) + theta;
        const double q = (gamma + (x.d - t.d)) + gamma;
        const double r = p / q;
        double cubic;
        if (r < 0.0 && gamma != 0.0)
            cubic = t.step + r * (x.step - t.step);
        else
            cubic = t.step > x.step ? step_hi : step_lo;
        const double secant = t.step + (t.d / (t.d - x.d)) * (x.step - t.step);
        if (bracketed) {
            next = std::abs(cubic - t.step) < std::abs(secant - t.step) ? cubic : secant;
            next = t.step > x.step ? std::min(t.step + 0.66 * (y.step - t.step), next)
                                   : std::max(t.step + 0.66 * (y.step - t.step), next);
        } else {
            next = std::abs(cubic - t.step) > std::abs(secant - t.step) ? cubic : secant;
            next = std::clamp(next, step_lo, step_hi);
        }
    } else {
        // Case 4: lower value, same sign, derivative not smaller: the
        // minimiser lies beyond t; the cubic through t and y if bracketed,
        // else a bound.
        if (bracketed) {
            const double theta = 3.0 * (t.f - y.f) / (y.step - t.step) + y.d + t.d;
            const double s = std::max({std::abs(theta), std::abs(y.d), std::abs(t.d)});
            double gamma = s * std::sqrt((theta / s) * (theta / s) - (y.d / s) * (t.d / s));
            if (t.step > y.step) gamma = -gamma;
            const double p = (gamma - t.d) + theta;
            const double q = ((gamma - t.d) + gamma) + y.d;
            next = t.step + (p / q) * (y.step - t.step);
        } else {
            next = t.step > x.step ? step_hi : step_lo;
        }
    }
    // Penalty values (about 10³⁰⁸) overflow the interpolation formulas; a
    // step that is not a number then falls back to bisecting towards the
    // best point, which is what the interpolation would have approached.
    if (!std::isfinite(next)) next = x.step + 0.5 * (t.step - x.step);

    // The new interval: a higher value replaces the far end; a lower value
    // becomes the best end, and the old best end becomes the far end when
    // the derivatives have opposite signs.
    if (t.f > x.f) {
        y = t;
    } else {
        if (sgnd < 0.0) y = x;
        x = t;
    }
    return next;
}

// The result of a line search. When `improved`, `x_new`, `f_new`, `g_new`
// hold the accepted point: a step that satisfies the strong Wolfe
// conditions (`wolfe`), or else the lowest trial, if it is below φ(0).
struct LineSearchResult {
    bool improved = false;
    bool wolfe = false;
};

// Per-run buffers of the line search, allocated once.
struct LineSearchWork {
    explicit LineSearchWork(std::size_t n) : trial(n), best_x(n), best_g(n) {}
    std::vector<double> trial;
    std::vector<double> best_x;
    std::vector<double> best_g;
};

LineSearchResult more_thuente(const CostFn& cost, const GradientFn& gradient,
                              std::span<const double> x, double f0, double dg0,
                              std::span<const double> d, double step,
                              const SolverSettings& settings, LineSearchWork& work,
                              std::vector<double>& x_new, double& f_new,
                              std::vector<double>& g_new) {
    constexpr double EXTRAPOLATION_LOWER = 1.1;
    const std::size_t n = x.size();
    const double ftol = settings.ls_sufficient_decrease;
    const double gtol = settings.ls_curvature;
    const double xtol = settings.ls_width_tolerance;
    const double step_min = settings.ls_step_min;
    const double step_max = settings.ls_step_max;
    const double gtest = ftol * dg0;

    bool bracketed = false;
    bool stage1 = true;
    double width = step_max - step_min;
    double width_prev = 2.0 * width;
    Point best{0.0, f0, dg0};
    Point other{0.0, f0, dg0};
    double lo = 0.0;
    double hi = step + settings.ls_extrapolation * step;
    step = std::clamp(step, step_min, step_max);

    double lowest = f0;
    bool have_lowest = false;
    LineSearchResult result;

    for (std::size_t eval = 0; eval < settings.ls_max_evaluations; ++eval) {
        for (std::size_t i = 0; i < n; ++i) work.trial[i] = x[i] + step * d[i];
        // The gradient first: an objective that caches its value with the
        // gradient then answers the value request without a second pass.
        std::vector<double> g = gradient(work.trial);
        double f = cost_value(cost, work.trial);
        double dg = g.size() == n ? dot(g, d) : std::numeric_limits<double>::quiet_NaN();
        if (!std::isfinite(f) || !std::isfinite(dg)) {
            // A failed trial: as high as possible and without slope, so that
            // the interval closes in on the best point.
            f = std::numeric_limits<double>::infinity();
            dg = 0.0;
        } else if (f < lowest) {
            lowest = f;
            have_lowest = true;
            std::copy(work.trial.begin(), work.trial.end(), work.best_x.begin());
            std::copy(g.begin(), g.end(), work.best_g.begin());
        }

        const double ftest = f0 + step * gtest;
        if (stage1 && f <= ftest && dg >= 0.0) stage1 = false;

        if (f <= ftest && std::abs(dg) <= gtol * (-dg0)) {
            std::copy(work.trial.begin(), work.trial.end(), x_new.begin());
            std::copy(g.begin(), g.end(), g_new.begin());
            f_new = f;
            result.improved = true;
            result.wolfe = true;
            return result;
        }
        // No further progress possible: rounding errors, an interval below
        // the width tolerance, or a step pinned at a bound.
        if (bracketed && (step <= lo || step >= hi)) break;
        if (bracketed && hi - lo <= xtol * hi) break;
        if (step == step_max && f <= ftest && dg <= gtest) break;
        if (step == step_min && (f > ftest || dg >= gtest)) break;

        const Point trial{step, f, dg};
        if (stage1 && f <= best.f && f > ftest) {
            // Stage 1 works on ψ, whose values and slopes differ from those
            // of φ by the line φ(0) + c₁ α φ'(0).
            Point bx{best.step, best.f - best.step * gtest, best.d - gtest};
            Point by{other.step, other.f - other.step * gtest, other.d - gtest};
            const Point bt{step, f - step * gtest, dg - gtest};
            step = step_update(bx, by, bt, bracketed, lo, hi);
            best = {bx.step, bx.f + bx.step * gtest, bx.d + gtest};
            other = {by.step, by.f + by.step * gtest, by.d + gtest};
        } else {
            step = step_update(best, other, trial, bracketed, lo, hi);
        }

        if (bracketed) {
            // Force a sufficient shrinkage of the interval: bisect when two
            // trials have not reduced its width by a third.
            if (std::abs(other.step - best.step) >= 0.66 * width_prev)
                step = best.step + 0.5 * (other.step - best.step);
            width_prev = width;
            width = std::abs(other.step - best.step);
            lo = std::min(best.step, other.step);
            hi = std::max(best.step, other.step);
        } else {
            lo = step + EXTRAPOLATION_LOWER * (step - best.step);
            hi = step + settings.ls_extrapolation * (step - best.step);
        }
        step = std::clamp(step, step_min, step_max);
        // Without a better trial to come, fall back to the best point.
        if ((bracketed && (step <= lo || step >= hi)) || (bracketed && hi - lo <= xtol * hi))
            step = best.step;
    }

    if (have_lowest && lowest < f0) {
        std::copy(work.best_x.begin(), work.best_x.end(), x_new.begin());
        std::copy(work.best_g.begin(), work.best_g.end(), g_new.begin());
        f_new = lowest;
        result.improved = true;
    }
    return result;
}

// Checks the start of a quasi-Newton run; fills f and g.
std::optional<std::string> start_point(const CostFn& cost, const GradientFn& gradient,
                                       std::span<const double> x0, double& f,
                                       std::vector<double>& g) {
    g = gradient(x0);
    f = cost_value(cost, x0);
    if (!std::isfinite(f)) return "the cost at the start point is not finite";
    if (g.size() != x0.size() || !all_finite(g))
        return "the gradient at the start point is not finite";
    return std::nullopt;
}

// The tests after an iteration that lowered the cost from f_old to f.
bool quasi_newton_converged(const SolverSettings& settings, std::span<const double> g,
                            double f_old, double f) {
    return norm2(g) < settings.gradient_tolerance ||
           std::abs(f_old - f) < settings.cost_tolerance;
}

// The population standard deviation of the values, computed relative to the
// smallest one and scaled by the largest deviation so that values near the
// penalty (about 10³⁰⁸) do not overflow.
double spread(std::span<const double> values) {
    if (values.size() < 2) return 0.0;
    const double low = *std::min_element(values.begin(), values.end());
    double scale = 0.0;
    for (double v : values) scale = std::max(scale, v - low);
    if (!std::isfinite(scale)) return std::numeric_limits<double>::infinity();
    if (scale == 0.0) return 0.0;
    const double m = static_cast<double>(values.size());
    double mean = 0.0;
    for (double v : values) mean += (v - low) / scale;
    mean /= m;
    double sq = 0.0;
    for (double v : values) {
        const double e = (v - low) / scale - mean;
        sq += e * e;
    }
    return scale * std::sqrt(sq / m);
}

}  // namespace

}  // namespace detail

std::optional<std::string> SolverSettings::check() const {
    if (!(nm_reflection > 0.0)) return "'nm_reflection' must be positive";
    if (!(nm_expansion > 1.0 && nm_expansion > nm_reflection))
        return "'nm_expansion' must exceed 1 and 'nm_reflection'";
    if (!(nm_contraction > 0.0 && nm_contraction < 1.0))
        return "'nm_contraction' must satisfy 0 < nm_contraction < 1";
    if (!(nm_shrink > 0.0 && nm_shrink < 1.0)) return "'nm_shrink' must satisfy 0 < nm_shrink < 1";
    if (!(nm_sd_tolerance >= 0.0)) return "'nm_sd_tolerance' must be non-negative";
    if (!(gradient_tolerance >= 0.0)) return "'gradient_tolerance' must be non-negative";
    if (!(cost_tolerance >= 0.0)) return "'cost_tolerance' must be non-negative";
    if (lbfgs_memory == 0) return "'lbfgs_memory' must be positive";
    if (!(ls_sufficient_decrease > 0.0 && ls_sufficient_decrease < 0.5))
        return "'ls_sufficient_decrease' must satisfy 0 < ls_sufficient_decrease < 0.5";
    if (!(ls_curvature > ls_sufficient_decrease && ls_curvature < 1.0))
        return "'ls_curvature' must satisfy ls_sufficient_decrease < ls_curvature < 1";
    if (!(ls_step_min > 0.0 && ls_step_max > ls_step_min))
        return "'ls_step_max' must exceed 'ls_step_min' > 0";
    if (!(ls_width_tolerance >= 0.0)) return "'ls_width_tolerance' must be non-negative";
    if (!(ls_extrapolation > 1.1)) return "'ls_extrapolation' must exceed 1.1";
    if (ls_max_evaluations == 0) return "'ls_max_evaluations' must be positive";
    return std::nullopt;
}

EvalResult<SolverOutcome> nelder_mead(const CostFn& cost, std::vector<std::vector<double>> simplex,
                                      const SolverSettings& settings, std::size_t maxiter) {
    if (auto bad = settings.check()) return std::unexpected(std::move(*bad));
    TEMBREL_ENSURE(!simplex.empty());
    const std::size_t n = simplex.size() - 1;
    for (const auto& v : simplex) TEMBREL_ENSURE(v.size() == n);

    std::vector<double> values(n + 1);
    for (std::size_t i = 0; i <= n; ++i) values[i] = detail::cost_value(cost, simplex[i]);
    std::vector<std::size_t> order(n + 1);
    std::vector<double> centroid(n), reflected(n), trial(n);
    // Vertices by value, ties by index, so that runs are reproducible.
    auto sort_vertices = [&] {
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return values[a] < values[b] || (values[a] == values[b] && a < b);
        });
    };
    auto point_along = [&](std::vector<double>& out, double t, const std::vector<double>& from) {
        // out = c + t·(from − c)
        for (std::size_t j = 0; j < n; ++j) out[j] = centroid[j] + t * (from[j] - centroid[j]);
    };
    auto converged = [&] { return n == 0 || detail::spread(values) < settings.nm_sd_tolerance; };

    SolverOutcome outcome;
    if (maxiter == 0) {
        outcome.reason = StopReason::MaxIterations;
    } else if (converged()) {
        outcome.reason = StopReason::Converged;
    } else {
        for (;;) {
            sort_vertices();
            const std::size_t best = order[0], second_worst = order[n - 1], worst = order[n];
            std::fill(centroid.begin(), centroid.end(), 0.0);
            for (std::size_t k = 0; k < n; ++k)
                for (std::size_t j = 0; j < n; ++j) centroid[j] += simplex[order[k]][j];
            for (double& c : centroid) c /= static_cast<double>(n);

            auto replace_worst = [&](const std::vector<double>& v, double fv) {
                std::copy(v.begin(), v.end(), simplex[worst].begin());
                values[worst] = fv;
            };
            point_along(reflected, -settings.nm_reflection, simplex[worst]);
            const double fr = detail::cost_value(cost, reflected);
            bool shrink = false;
            if (fr < values[best]) {
                point_along(trial, settings.nm_expansion, reflected);
                const double fe = detail::cost_value(cost, trial);
                if (fe < fr)
                    replace_worst(trial, fe);
                else
                    replace_worst(reflected, fr);
            } else if (fr < values[second_worst]) {
                replace_worst(reflected, fr);
            } else if (fr < values[worst]) {
                point_along(trial, settings.nm_contraction, reflected);  // outside contraction
                const double fc = detail::cost_value(cost, trial);
                if (fc <= fr)
                    replace_worst(trial, fc);
                else
                    shrink = true;
            } else {
                point_along(trial, settings.nm_contraction, simplex[worst]);  // inside contraction
                const double fc = detail::cost_value(cost, trial);
                if (fc < values[worst])
                    replace_worst(trial, fc);
                else
                    shrink = true;
            }
            if (shrink) {
                for (std::size_t k = 1; k <= n; ++k) {
                    auto& v = simplex[order[k]];
                    for (std::size_t j = 0; j < n; ++j)
                        v[j] = simplex[best][j] + settings.nm_shrink * (v[j] - simplex[best][j]);
                    values[order[k]] = detail::cost_value(cost, v);
                }
            }
            ++outcome.n_iter;
            if (converged()) {
                outcome.reason = StopReason::Converged;
                break;
            }
            if (outcome.n_iter >= maxiter) {
                outcome.reason = StopReason::MaxIterations;
                break;
            }
        }
    }
    sort_vertices();
    if (std::isfinite(values[order[0]])) {
        outcome.best_param = std::move(simplex[order[0]]);
        outcome.best_cost = values[order[0]];
    }
    return outcome;
}

EvalResult<SolverOutcome> bfgs(const CostFn& cost, const GradientFn& gradient,
                               std::span<const double> x0, std::span<const double> h0,
                               const SolverSettings& settings, std::size_t maxiter) {
    if (auto bad = settings.check()) return std::unexpected(std::move(*bad));
    const std::size_t n = x0.size();
    TEMBREL_ENSURE(h0.size() == n * n);

    std::vector<double> x(x0.begin(), x0.end()), g;
    double f = 0.0;
    if (auto bad = detail::start_point(cost, gradient, x0, f, g))
        return std::unexpected(std::move(*bad));

    // The inverse-Hessian approximation H (column-major) and the buffers of
    // one iteration.
    std::vector<double> h(h0.begin(), h0.end());
    std::vector<double> d(n), x_new(n), g_new(n), s(n), y(n), hy(n);
    detail::LineSearchWork work(n);
    auto set_direction = [&] {
        for (std::size_t i = 0; i < n; ++i) {
            double v = 0.0;
            for (std::size_t j = 0; j < n; ++j) v += h[i + j * n] * g[j];
            d[i] = -v;
        }
        return detail::dot(g, d);
    };

    SolverOutcome outcome;
    if (maxiter == 0) {
        outcome.reason = StopReason::MaxIterations;
    } else if (detail::norm2(g) < settings.gradient_tolerance) {
        outcome.reason = StopReason::Converged;
    } else {
        for (;;) {
            double dg = set_direction();
            if (!(dg < 0.0)) {
                // Rounding has made H indefinite: start the approximation afresh.
                std::copy(h0.begin(), h0.end(), h.begin());
                dg = set_direction();
            }
            if (!(dg < 0.0)) {
                outcome.reason = StopReason::NoProgress;
                break;
            }
            double f_new = f;
            const auto ls = detail::more_thuente(cost, gradient, x, f, dg, d, 1.0, settings, work,
                                                 x_new, f_new, g_new);
            if (!ls.improved) {
                outcome.reason = StopReason::NoProgress;
                break;
            }
            for (std::size_t i = 0; i < n; ++i) {
                s[i] = x_new[i] - x[i];
                y[i] = g_new[i] - g[i];
            }
            // H ← (I − ρ s yᵀ) H (I − ρ y sᵀ) + ρ s sᵀ with ρ = 1/(yᵀs),
            // expanded as H − ρ(s (Hy)ᵀ + (Hy) sᵀ) + (ρ² yᵀHy + ρ) s sᵀ (H is
            // symmetric). Skipped without positive curvature yᵀs > 0, which
            // keeps H positive definite.
            const double sy = detail::dot(s, y);
            if (sy > 0.0) {
                const double rho = 1.0 / sy;
                for (std::size_t i = 0; i < n; ++i) {
                    double v = 0.0;
                    for (std::size_t j = 0; j < n; ++j) v += h[i + j * n] * y[j];
                    hy[i] = v;
                }
                const double coef = rho * rho * detail::dot(y, hy) + rho;
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t i = 0; i < n; ++i)
                        h[i + j * n] += -rho * (s[i] * hy[j] + hy[i] * s[j]) + coef * s[i] * s[j];
            }
            const double f_old = f;
            std::swap(x, x_new);
            std::swap(g, g_new);
            f = f_new;
            ++outcome.n_iter;
            if (detail::quasi_newton_converged(settings, g, f_old, f)) {
                outcome.reason = StopReason::Converged;
                break;
            }
            if (outcome.n_iter >= maxiter) {
                outcome.reason = StopReason::MaxIterations;
                break;
            }
        }
    }
    // Every accepted step lowers the cost, so the current point is the best.
    outcome.best_param = std::move(x);
    outcome.best_cost = f;
    return outcome;
}

EvalResult<SolverOutcome> lbfgs(const CostFn& cost, const GradientFn& gradient,
                                std::span<const double> x0, const SolverSettings& settings,
                                std::size_t maxiter) {
    if (auto bad = settings.check()) return std::unexpected(std::move(*bad));
    const std::size_t n = x0.size();
    const std::size_t m = settings.lbfgs_memory;

    std::vector<double> x(x0.begin(), x0.end()), g;
    double f = 0.0;
    if (auto bad = detail::start_point(cost, gradient, x0, f, g))
        return std::unexpected(std::move(*bad));

    // Correction pairs s_k = x_{k+1} − x_k, y_k = g_{k+1} − g_k in a ring of
    // m slots (slot k holds columns k·n … k·n + n − 1), newest at `newest`.
    std::vector<double> s_store(n * m), y_store(n * m), rho(m), alpha(m);
    std::size_t stored = 0, newest = 0;
    std::vector<double> d(n), x_new(n), g_new(n), s(n), y(n);
    detail::LineSearchWork work(n);
    auto slot = [&](std::vector<double>& store, std::size_t k) {
        return std::span<double>(store.data() + k * n, n);
    };
    // d = −H g by the two-loop recursion (Nocedal and Wright, algorithm 7.4).
    auto set_direction = [&] {
        for (std::size_t i = 0; i < n; ++i) d[i] = g[i];
        for (std::size_t k = 0; k < stored; ++k) {
            const std::size_t j = (newest + m - k) % m;
            alpha[j] = rho[j] * detail::dot(slot(s_store, j), d);
            const auto yj = slot(y_store, j);
            for (std::size_t i = 0; i < n; ++i) d[i] -= alpha[j] * yj[i];
        }
        if (stored > 0) {
            const auto sj = slot(s_store, newest), yj = slot(y_store, newest);
            const double gamma = detail::dot(sj, yj) / detail::dot(yj, yj);
            for (double& v : d) v *= gamma;
        }
        for (std::size_t k = stored; k-- > 0;) {
            const std::size_t j = (newest + m - k) % m;
            const double beta = rho[j] * detail::dot(slot(y_store, j), d);
            const auto sj = slot(s_store, j);
            for (std::size_t i = 0; i < n; ++i) d[i] += (alpha[j] - beta) * sj[i];
        }
        for (double& v : d) v = -v;
        return detail::dot(g, d);
    };

    SolverOutcome outcome;
    if (maxiter == 0) {
        outcome.reason = StopReason::MaxIterations;
    } else if (detail::norm2(g) < settings.gradient_tolerance) {
        outcome.reason = StopReason::Converged;
    } else {
        for (;;) {
            double dg = set_direction();
            if (!(dg < 0.0)) {
                stored = 0;  // the pairs no longer describe the curvature
                dg = set_direction();
            }
            if (!(dg < 0.0)) {
                outcome.reason = StopReason::NoProgress;
                break;
            }
            // Without pairs the direction is −g, whose length says nothing
            // about the distance to the minimum: try a step of length at most 1.
            const double step = stored == 0 ? std::min(1.0, 1.0 / detail::norm2(g)) : 1.0;
            double f_new = f;
            const auto ls = detail::more_thuente(cost, gradient, x, f, dg, d, step, settings, work,
                                                 x_new, f_new, g_new);
            if (!ls.improved) {
                outcome.reason = StopReason::NoProgress;
                break;
            }
            for (std::size_t i = 0; i < n; ++i) {
                s[i] = x_new[i] - x[i];
                y[i] = g_new[i] - g[i];
            }
            // Keep the pair only with clearly positive curvature, so that the
            // implied matrix stays positive definite; a full ring drops its
            // oldest pair.
            const double sy = detail::dot(s, y);
            const double yy = detail::dot(y, y);
            if (sy > std::numeric_limits<double>::epsilon() * yy) {
                const std::size_t next = stored == 0 ? 0 : (newest + 1) % m;
                std::copy(s.begin(), s.end(), slot(s_store, next).begin());
                std::copy(y.begin(), y.end(), slot(y_store, next).begin());
                rho[next] = 1.0 / sy;
                newest = next;
                stored = std::min(stored + 1, m);
            }
            const double f_old = f;
            std::swap(x, x_new);
            std::swap(g, g_new);
            f = f_new;
            ++outcome.n_iter;
            if (detail::quasi_newton_converged(settings, g, f_old, f)) {
                outcome.reason = StopReason::Converged;
                break;
            }
            if (outcome.n_iter >= maxiter) {
                outcome.reason = StopReason::MaxIterations;
                break;
            }
        }
    }
    outcome.best_param = std::move(x);
    outcome.best_cost = f;
    return outcome;
}

std::vector<double> bfgs_initial_inverse_hessian(std::span<const double> g0) {
    constexpr double STEP = 0.1;
    constexpr double FLOOR = 0.001;
    std::vector<double> diag(g0.size());
    for (std::size_t i = 0; i < g0.size(); ++i) {
        const double a = std::abs(g0[i]);
        diag[i] = STEP / (std::isnan(a) ? FLOOR : std::max(a, FLOOR));
    }
    return diag;
}

std::vector<std::vector<double>> initial_simplex(std::span<const double> x0, double threshold,
                                                 double relative_step, double absolute_step) {
    std::vector<std::vector<double>> simplex(x0.size() + 1,
                                             std::vector<double>(x0.begin(), x0.end()));
    for (std::size_t i = 0; i < x0.size(); ++i) {
        double& v = simplex[i + 1][i];
        v += std::abs(v) > threshold ? relative_step * v : absolute_step;
    }
    return simplex;
}

namespace {

EvalResult<RunnerResult> read_back(EvalResult<SolverOutcome> run, const char* name) {
    if (!run) return std::unexpected(std::string(name) + " failed: " + run.error());
    if (!run->best_param) return std::unexpected(std::string(name) + ": no best parameter found");
    return RunnerResult{std::move(*run->best_param), run->best_cost, run->n_iter,
                        run->reason == StopReason::Converged};
}

}  // namespace

EvalResult<RunnerResult> run_nelder_mead(const SarimaxObjective& objective,
                                         std::span<const double> x0, std::size_t maxiter) {
    constexpr double RELATIVE_STEP = 0.05;
    constexpr double ZERO_STEP = 0.00025;
    constexpr double ZERO_THRESHOLD = 1e-8;
    SarimaxObjective own = objective;
    const CostFn cost = [&own](std::span<const double> x) { return own.cost(x); };
    auto simplex = initial_simplex(x0, ZERO_THRESHOLD, RELATIVE_STEP, ZERO_STEP);
    return read_back(nelder_mead(cost, std::move(simplex), SolverSettings{}, maxiter),
                     "Nelder-Mead");
}

EvalResult<RunnerResult> run_bfgs(const SarimaxObjective& objective, std::span<const double> x0,
                                  std::size_t maxiter) {
    SarimaxObjective own = objective;
    const std::size_t n = x0.size();
    auto g0 = own.analytical_gradient_negloglike(x0);
    if (!g0 || g0->size() != n) g0 = std::vector<double>(n, 1.0);
    const auto diag = bfgs_initial_inverse_hessian(*g0);
    std::vector<double> h0(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) h0[i + i * n] = diag[i];
    const CostFn cost = [&own](std::span<const double> x) { return own.cost(x); };
    const GradientFn gradient = [&own](std::span<const double> x) { return own.gradient(x); };
    return read_back(bfgs(cost, gradient, x0, h0, SolverSettings{}, maxiter), "BFGS");
}

EvalResult<RunnerResult> run_lbfgs(const SarimaxObjective& objective, std::span<const double> x0,
                                   std::size_t maxiter) {
    SarimaxObjective own = objective;
    const CostFn cost = [&own](std::span<const double> x) { return own.cost(x); };
    const GradientFn gradient = [&own](std::span<const double> x) { return own.gradient(x); };
    return read_back(lbfgs(cost, gradient, x0, SolverSettings{}, maxiter), "L-BFGS");
}

EvalResult<std::vector<double>> finite_diff_grad_negll(SarimaxObjective& objective,
                                                       std::span<const double> x, double eps) {
    std::vector<double> point(x.begin(), x.end());
    std::vector<double> g(point.size());
    for (std::size_t i = 0; i < point.size(); ++i) {
        const double saved = point[i];
        const double h = (std::abs(saved) + 1.0) * eps;
        point[i] = saved + h;
        auto up = objective.eval_loglike(point);
        if (!up) return std::unexpected(std::move(up.error()));
        point[i] = saved - h;
        auto down = objective.eval_loglike(point);
        if (!down) return std::unexpected(std::move(down.error()));
        point[i] = saved;
        g[i] = (*down - *up) / (2.0 * h);
    }
    return g;
}

}  // namespace tembrel
