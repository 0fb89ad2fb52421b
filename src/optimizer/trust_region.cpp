/*
 * Fits by minimising the negative log-likelihood with a quasi-Newton trust-region iteration. Each
 * step is −H·g for a BFGS inverse-Hessian approximation H, cut back to the current radius; the
 * ratio of actual to predicted decrease resizes the radius and decides acceptance, and accepted
 * steps update g and H from a new gradient. TrustRegionState carries x, f, g, H, the radius and
 * the counters between calls, so trust_region_start must build it before trust_region_iterate
 * runs. The single fit then refines each regression coefficient by a one-dimensional
 * probe-and-Brent search. The profiled fit warms up with the single fit and then runs the same
 * iteration on the vector without the regression block.
 */
#include "optimizer/trust_region.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "optimizer/profile.hpp"
#include "optimizer/runners.hpp"
#include "pipeline.hpp"

namespace tembrel {

namespace {

// Cost of a point whose evaluation fails; it gives ρ = −∞, which shrinks the radius and rejects
// the step.
constexpr double INF = std::numeric_limits<double>::infinity();

// Settings of the iteration.
constexpr double RADIUS_PER_SQRT_DIM = 0.2;     // Δ0 = 0.2·√n
constexpr double GRADIENT_STOP = 1e-5;          // ‖g‖₂ that ends the loop
constexpr double GRADIENT_BUDGET_TEST = 1e-3;   // ‖g‖₂ that counts as converged at the budget
// Radius below which trust_region_iterate restarts from radius0, at most MAX_RESTARTS times, or
// stops.
constexpr double RADIUS_FLOOR = 1e-8;
constexpr std::size_t MAX_RESTARTS = 2;
// Floor of the predicted decrease, so that ρ never divides by zero.
constexpr double MIN_PREDICTED_DECREASE = 1e-30;
constexpr double SHRINK_BELOW = 0.25;           // ρ below it shrinks Δ by SHRINK
constexpr double SHRINK = 0.25;
constexpr double EXPAND_ABOVE = 0.75;           // ρ above it, on the boundary, doubles Δ
constexpr double MAX_RADIUS = 100.0;
// Relative tolerance within which a step counts as cut back to the radius.
constexpr double BOUNDARY_RTOL = 1e-6;
// ρ must exceed this, with a finite and lower cost, for a step to be taken.
constexpr double ACCEPT_ABOVE = 0.1;
constexpr std::size_t HALVE_FROM_FAILS = 6;     // the sixth consecutive rejection on halves Δ too
constexpr double CURVATURE_MIN = 1e-10;         // sᵀy of a usable BFGS pair
// Step of the finite-difference gradients of the negative log-likelihood.
constexpr double FD_EPS = 1e-5;

// Settings of the coordinate search.
constexpr std::size_t PROBE_ROUNDS = 24;
// Number of doubling steps along one coordinate before the downhill walk stops.
constexpr std::size_t EXPANSIONS = 24;
constexpr double GOLDEN = 0.3819660112501051;  // (3 − √5)/2
// Brent evaluates the cost at most 41 times: once at the start and once per iteration.
constexpr std::size_t BRENT_ITERATIONS = 40;
constexpr double BRENT_RTOL = 1e-5;
constexpr double BRENT_ATOL = 1.4901161193847656e-8;  // 2^−26, √ of the rounding unit

double norm2(std::span<const double> v) {
    double s = 0.0;
    for (double x : v) s += x * x;
    return std::sqrt(s);
}

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// H ← (I − r·s·yᵀ)·H·(I − r·y·sᵀ) + r·s·sᵀ with r = 1/(sᵀy), multiplied out
// for a symmetric H:  H − r·(s·(Hy)ᵀ + (Hy)·sᵀ) + (r²·yᵀHy + r)·s·sᵀ.
// It makes H·y = s (the secant condition) and keeps H symmetric, and
// positive definite when it was, because sᵀy > 0.
void bfgs_update(MatrixXd& h, std::span<const double> s, std::span<const double> y, double sy) {
    const auto n = static_cast<Eigen::Index>(s.size());
    const Eigen::Map<const VectorXd> sv(s.data(), n), yv(y.data(), n);
    const double r = 1.0 / sy;
    // Hy and yᵀHy must come from the old H, so both are computed before h is modified.
    const VectorXd hy = h * yv;
    const double yhy = yv.dot(hy);
    h -= r * (sv * hy.transpose() + hy * sv.transpose());
    h += (r * r * yhy + r) * (sv * sv.transpose());
}

}  // namespace

// The predicted decrease is the linear model −gᵀs, with no curvature term; for example, with H =
// [1], g = [2] and radius 0.5, −H·g = −2 is cut to −0.5, which gives step_norm 0.5 and predicted
// decrease 1.
TrustRegionStep trust_region_step(const MatrixXd& h, std::span<const double> g, double radius) {
    const auto n = static_cast<Eigen::Index>(g.size());
    TEMBREL_ENSURE(h.rows() == n && h.cols() == n);
    const Eigen::Map<const VectorXd> gv(g.data(), n);
    VectorXd s = -(h * gv);
    const double len2 = s.squaredNorm();
    // len2 > 0 guards the division; a zero direction leaves s zero and the decrease at its floor.
    if (len2 > 0.0 && std::sqrt(len2) > radius) s *= radius / std::sqrt(len2);
    const double decrease = -gv.dot(s);
    TrustRegionStep step;
    step.step_norm = s.norm();
    // NaN fails the comparison and takes the floor too.
    step.predicted_decrease = decrease > MIN_PREDICTED_DECREASE ? decrease : MIN_PREDICTED_DECREASE;
    step.s.assign(s.begin(), s.end());
    return step;
}

namespace detail {

TrustRegionState trust_region_start(std::vector<double> x0, double f0, std::vector<double> g0) {
    TEMBREL_ENSURE(x0.size() == g0.size());
    const std::size_t n = x0.size();
    const std::vector<double> diag = bfgs_initial_inverse_hessian(g0);
    TrustRegionState state;
    state.h = MatrixXd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (std::size_t j = 0; j < n; ++j)
        state.h(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(j)) = diag[j];
    // Δ0 grows with √n, e.g. 0.4 for n = 4; H starts diagonal, from bfgs_initial_inverse_hessian
    // of the first gradient.
    state.radius0 = RADIUS_PER_SQRT_DIM * std::sqrt(static_cast<double>(n));
    state.radius = state.radius0;
    state.x = std::move(x0);
    state.f = f0;
    state.g = std::move(g0);
    return state;
}

// Makes one trial step and returns true. It returns false without changing the state when there is
// nothing to do: no parameters, ‖g‖₂ below 10⁻⁵, or the restarts spent.
bool trust_region_iterate(TrustRegionState& st, const TrustRegionCost& cost,
                          const TrustRegionGradient& gradient) {
    const std::size_t n = st.x.size();
    if (n == 0) return false;
    if (norm2(st.g) < GRADIENT_STOP) return false;
    if (st.radius < RADIUS_FLOOR) {
        // The model has failed at every scale down to the floor: start
        // again from the initial radius, keeping what H has learnt, a
        // bounded number of times.
        if (st.restarts >= MAX_RESTARTS) return false;
        ++st.restarts;
        st.fails = 0;
        st.radius = st.radius0;
    }

    const TrustRegionStep step = trust_region_step(st.h, st.g, st.radius);
    std::vector<double> x_new(n);
    for (std::size_t i = 0; i < n; ++i) x_new[i] = st.x[i] + step.s[i];
    const double f_new = cost(x_new);
    // A failed cost (INF) gives ρ = −∞; a NaN cost gives a NaN ρ, which fails every comparison
    // below, so the radius keeps its size and only the rejection count grows.
    const double rho = (st.f - f_new) / step.predicted_decrease;

    // on_boundary means the step was cut back to Δ; only then can a good ρ justify a larger
    // radius.
    const bool on_boundary = std::abs(step.step_norm - st.radius) < BOUNDARY_RTOL * st.radius;
    // The radius is resized from ρ before, and independently of, the acceptance test: ρ = 0.2
    // shrinks Δ to a quarter yet still takes the step, ρ = 0.5 keeps Δ and takes the step, and ρ =
    // 0.9 on the boundary doubles Δ, up to 100.
    if (rho < SHRINK_BELOW)
        st.radius *= SHRINK;
    else if (rho > EXPAND_ABOVE && on_boundary)
        st.radius = std::min(2.0 * st.radius, MAX_RADIUS);

    if (rho > ACCEPT_ABOVE && std::isfinite(f_new) && f_new < st.f) {
        // When no usable new gradient is available, x still moves, but g and H keep their values
        // from the previous point.
        if (auto g_new = gradient(x_new); g_new && g_new->size() == n) {
            std::vector<double> y(n);
            double sy = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                y[i] = (*g_new)[i] - st.g[i];
                sy += step.s[i] * y[i];
            }
            // bfgs_update is applied only when sᵀy > 10⁻¹⁰, the condition its
            // positive-definiteness argument rests on.
            if (sy > CURVATURE_MIN) bfgs_update(st.h, step.s, y, sy);
            st.g = std::move(*g_new);
        }
        st.x = std::move(x_new);
        st.f = f_new;
        st.fails = 0;
    } else {
        // Counts consecutive rejections; from the sixth on, Δ also halves, on top of any shrink
        // set by ρ.
        ++st.fails;
        if (st.fails >= HALVE_FROM_FAILS) st.radius *= 0.5;
    }
    // k counts trial steps, accepted or not.
    ++st.k;
    return true;
}

// A budget of 0 runs no step, so the outcome rests on the gradient test alone.
TrustRegionOutcome trust_region_minimize(const TrustRegionCost& cost,
                                         const TrustRegionGradient& gradient,
                                         std::vector<double> x0, double f0,
                                         std::vector<double> g0, std::uint64_t budget) {
    TrustRegionState st = trust_region_start(std::move(x0), f0, std::move(g0));
    bool stopped = false;
    while (st.k < budget) {
        if (!trust_region_iterate(st, cost, gradient)) {
            stopped = true;
            break;
        }
    }
    // A false from trust_region_iterate ends the loop early and counts as converged; when the
    // budget runs out, only ‖g‖₂ < 10⁻³ does.
    const bool converged = stopped || st.x.empty() || norm2(st.g) < GRADIENT_BUDGET_TEST;
    return {std::move(st.x), st.f, st.k, converged};
}

EvalResult<SingleStart> trust_region_single_start(SarimaxObjective& objective,
                                                  std::span<const double> x0) {
    // f0 is the negated log-likelihood, matching the cost that the iteration minimises.
    auto ll = objective.eval_loglike(x0);
    if (!ll) return std::unexpected("trust-region: initial cost failed: " + ll.error());
    auto g0 = finite_diff_grad_negll(objective, x0, FD_EPS);
    if (!g0) return std::unexpected("trust-region: initial gradient failed: " + g0.error());
    if (g0->size() != x0.size())
        return std::unexpected("trust-region: gradient len " + std::to_string(g0->size()) +
                               " != n " + std::to_string(x0.size()));
    return SingleStart{-*ll, std::move(*g0)};
}

// Runs n_exog + 1 passes, at least 2 and at most 6: one regressor gives 2, three give 4, ten give
// 6.
std::size_t exog_search_passes(std::size_t n_exog) {
    return std::min<std::size_t>(std::max<std::size_t>(n_exog + 1, 2), 6);
}

// Relative 10⁻⁹ for |v| ≥ 10, otherwise an absolute 10⁻⁸: v = 10⁴ gives 10⁻⁵, and v = 5 gives
// 10⁻⁸.
double exog_gain_threshold(double v) {
    return std::max(std::max(std::abs(v), 1.0) * 1e-9, 1e-8);
}

double series_scale(std::span<const double> values, double floor) {
    // Over the observed values: NaN marks a missing one.
    const ObservedMoments moments = observed_moments(values);
    // Fewer than two observations, a variance that is not positive or is NaN, or an infinite sd
    // all give the neutral scale 1.
    if (moments.count < 2) return 1.0;
    const double var = moments.sum_squares / static_cast<double>(moments.count - 1);
    const double sd = std::sqrt(var);
    if (!(var > 0.0) || !std::isfinite(sd)) return 1.0;
    return std::max(sd, floor);
}

// A quarter of the largest of |c|, the scale ratio and 1: c = 0 with ratio 40 gives 10.
double exog_probe_width(double c, double ratio) {
    return 0.25 * std::max({std::abs(c), ratio, 1.0});
}

LineMinimum brent_minimize(const std::function<double(double)>& f, double lo, double hi) {
    // x: best point so far, w: second best, v: the previous w; the parabola
    // goes through the three, and e remembers the step before last, so that
    // a parabolic step must at least halve it (otherwise golden section).
    double x = lo + GOLDEN * (hi - lo);
    double w = x, v = x;
    double fx = f(x), fw = fx, fv = fx;
    double d = 0.0, e = 0.0;
    for (std::size_t iter = 0; iter < BRENT_ITERATIONS; ++iter) {
        const double xm = 0.5 * (lo + hi);
        const double tol1 = BRENT_RTOL * std::abs(x) + BRENT_ATOL;
        const double tol2 = 2.0 * tol1;
        // The test amounts to x lying within 2·tol1 of both ends, that is, a bracket narrowed to
        // about 4·tol1.
        if (std::abs(x - xm) <= tol2 - 0.5 * (hi - lo)) break;
        bool golden = true;
        if (std::abs(e) > tol1) {
            const double r = (x - w) * (fx - fv);
            double q = (x - v) * (fx - fw);
            double p = (x - v) * q - (x - w) * r;
            q = 2.0 * (q - r);
            if (q > 0.0) p = -p;
            q = std::abs(q);
            const double etemp = e;
            e = d;
            // The parabola is rejected when its step is not under half of the step before last, or
            // its vertex falls outside (lo, hi).
            if (!(std::abs(p) >= std::abs(0.5 * q * etemp) || p <= q * (lo - x) ||
                  p >= q * (hi - x))) {
                d = p / q;
                const double u = x + d;
                // A vertex within tol2 of either end is replaced by a step of tol1 towards the
                // midpoint.
                if (u - lo < tol2 || hi - u < tol2) d = xm - x >= 0.0 ? tol1 : -tol1;
                golden = false;
            }
        }
        if (golden) {
            // Golden section steps into the larger of the two segments on either side of x.
            e = x < xm ? hi - x : lo - x;
            d = GOLDEN * e;
        }
        // Steps shorter than tol1 are lengthened to tol1, so f is never evaluated closer to x than
        // that.
        const double u = std::abs(d) >= tol1 ? x + d : x + (d >= 0.0 ? tol1 : -tol1);
        const double fu = f(u);
        // u is the new best: the bracket keeps the side of x that contains u, and the three points
        // shift down.
        if (fu <= fx) {
            if (u >= x)
                lo = x;
            else
                hi = x;
            v = w;
            w = x;
            x = u;
            fv = fw;
            fw = fx;
            fx = fu;
        } else {
            // u is worse: it becomes the bracket end on its side, and may still replace w or v.
            if (u < x)
                lo = u;
            else
                hi = u;
            if (fu <= fw || w == x) {
                v = w;
                w = u;
                fv = fw;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
    return {x, fx};
}

namespace {

// One coefficient: probe c ± h (halving h until one side is lower than f),
// walk downhill with doubling steps while the cost keeps falling, then
// minimise over the last bracket [a_prev, b], which holds a point (a) lower
// than both ends' neighbours.
std::optional<LineMinimum> search_coordinate(const std::function<double(double)>& cost, double c,
                                             double f, double ratio) {
    // For c = 0 and ratio 1, h runs 0.25, 0.125, …; after 24 rounds it is still about 1.5·10⁻⁸,
    // above tol = 10⁻⁸, so the loop ends without improvement and the search returns empty.
    double h = exog_probe_width(c, ratio);
    const double tol = (std::abs(c) + 1.0) * 1e-8;
    double f_minus = INF, f_plus = INF;
    bool improved = false;
    for (std::size_t round = 0; round < PROBE_ROUNDS; ++round) {
        f_minus = cost(c - h);
        f_plus = cost(c + h);
        if (f_minus < f || f_plus < f) {
            improved = true;
            break;
        }
        h *= 0.5;
        if (h <= tol) return std::nullopt;
    }
    if (!improved) return std::nullopt;

    // When both sides are lower and equal, the minus side wins.
    const double dir = (f_minus <= f_plus && f_minus < f) ? -1.0 : 1.0;
    double a = c + dir * h;
    double f_a = dir < 0.0 ? f_minus : f_plus;
    // a_prev trails a by one step, so [a_prev, b] spans both neighbours of a once a step fails.
    double a_prev = c;
    for (std::size_t e = 0; e < EXPANSIONS; ++e) {
        h *= 2.0;
        const double b = a + dir * h;
        const double f_b = cost(b);
        // A non-finite cost ends the walk just as a rise does.
        if (std::isfinite(f_b) && f_b < f_a) {
            a_prev = a;
            a = b;
            f_a = f_b;
            continue;
        }
        // Brent's result is taken only if it beats a; otherwise a, the last downhill point, is
        // returned.
        const LineMinimum m = brent_minimize(cost, std::min(a_prev, b), std::max(a_prev, b));
        if (std::isfinite(m.f) && m.f < f_a) return m;
        return LineMinimum{a, f_a};
    }
    // If the cost kept falling through every expansion, the farthest point reached is returned.
    return LineMinimum{a, f_a};
}

}  // namespace

// Searches entries k_trend … k_trend + n_exog − 1 of x one at a time. x and f change only
// together, and only for a gain above exog_gain_threshold(f), so f stays the cost of x whenever it
// was on entry.
void exog_coordinate_search(SarimaxObjective& objective, const SarimaxConfig& config,
                            std::vector<double>& x, double& f) {
    const std::size_t r = config.n_exog;
    const std::size_t k_trend = config.k_trend();
    if (r == 0) return;
    TEMBREL_ENSURE(x.size() >= k_trend + r);

    // The coefficients of regressors on a small scale move the likelihood
    // only in large steps: the probe starts at the scale of the series over
    // that of the regressor.
    const double s_y = series_scale(objective.endog(), 1.0);
    const auto& exog = objective.exog();
    std::vector<double> probe = x;
    const std::size_t passes = exog_search_passes(r);
    for (std::size_t pass = 0; pass < passes; ++pass) {
        const double f_start = f;
        bool changed = false;
        for (std::size_t j = 0; j < r; ++j) {
            const std::size_t i = k_trend + j;
            double ratio = 1.0;
            // For example, a series sd of 50 over a regressor sd of 0.01 gives ratio 5000 and, for
            // c = 0, a first probe of ±1250.
            if (exog && j < exog->size())
                ratio = std::max(s_y / series_scale((*exog)[j], 1e-12), 1.0);
            // probe is reset for each coordinate so that it carries every change accepted so far;
            // cost writes only entry i.
            probe = x;
            auto cost = [&](double value) {
                probe[i] = value;
                auto ll = objective.eval_loglike(probe);
                // A failed evaluation costs INF, which the search treats as no improvement.
                return ll ? -*ll : INF;
            };
            const auto found = search_coordinate(cost, x[i], f, ratio);
            if (found && f - found->f > exog_gain_threshold(f)) {
                x[i] = found->x;
                f = found->f;
                changed = true;
            }
        }
        // Another pass runs only while the last one changed something and gained more than the
        // threshold in total.
        if (!changed || f_start - f <= exog_gain_threshold(f_start)) break;
    }
}

}  // namespace detail

Result<StrategyResult> fit_trust_region_single(SarimaxObjective& objective,
                                               std::span<const double> x0,
                                               const SarimaxConfig& config, std::size_t maxiter) {
    auto start = detail::trust_region_single_start(objective, x0);
    if (!start) {
        // The start cannot be evaluated; the simplex needs values only and
        // copes with failing points (they cost PENALTY_COST).
        auto nm = run_nelder_mead(objective, x0, maxiter);
        if (!nm) return fail(SarimaxError::optimization(nm.error()));
        return StrategyResult{std::move(nm->x), nm->f, nm->n_iter, nm->converged,
                              "nelder-mead (fallback)", std::nullopt};
    }

    // Failed evaluations cost INF, which rejects the trial step.
    const detail::TrustRegionCost cost = [&](std::span<const double> x) {
        auto ll = objective.eval_loglike(x);
        return ll ? -*ll : INF;
    };
    // A failed gradient yields empty, and the iteration then takes the step without updating g or
    // H.
    const detail::TrustRegionGradient gradient =
        [&](std::span<const double> x) -> std::optional<std::vector<double>> {
        auto g = finite_diff_grad_negll(objective, x, FD_EPS);
        if (!g) return std::nullopt;
        return std::move(*g);
    };
    auto outcome = detail::trust_region_minimize(cost, gradient,
                                                 std::vector<double>(x0.begin(), x0.end()),
                                                 start->f0, std::move(start->g0), maxiter);
    // The coordinate search refines the regression block after the iteration; its evaluations are
    // not counted in n_iter, and the convergence flag stays the iteration's.
    if (config.n_exog > 0) detail::exog_coordinate_search(objective, config, outcome.x, outcome.f);
    return StrategyResult{std::move(outcome.x), outcome.f, outcome.n_iter, outcome.converged,
                          "trust-region", std::nullopt};
}

Result<StrategyResult> fit_profile_trust_region(SarimaxObjective& objective,
                                                std::span<const double> x0,
                                                const SarimaxConfig& config, std::size_t maxiter,
                                                bool start_values_given) {
    if (config.n_exog == 0) return fit_trust_region_single(objective, x0, config, maxiter);
    if (!objective.exog() || objective.exog()->empty())
        return fail(SarimaxError::invalid_input(
            "profile-trust-region requires exog columns when n_exog > 0"));
    const ProfiledSarimaxObjective profiled(objective.endog(), *objective.exog(),
                                            objective.config());

    // The full-vector method first, with three quarters of the budget: it
    // finds the region of the optimum, the profiled iteration polishes it.
    std::vector<double> start(x0.begin(), x0.end());
    std::uint64_t used = 0;
    // The warm start runs only with maxiter ≥ 2 and no given start values: maxiter 100 gives it 75
    // iterations, and if it uses all 75 the profiled iteration gets the remaining 25. If it fails,
    // x0 stays the start and nothing is counted.
    if (maxiter >= 2 && !start_values_given) {
        if (auto warm = fit_trust_region_single(objective, x0, config,
                                                std::max<std::size_t>(3 * maxiter / 4, 1))) {
            start = std::move(warm->x);
            used = warm->n_iter;
        }
    }
    // At least one iteration remains, even when the warm start used the whole budget.
    const std::uint64_t budget = std::max<std::uint64_t>(maxiter > used ? maxiter - used : 0, 1);

    // The profiled iteration runs on z, the vector without the regression block; full_params from
    // eval_profiled restores that block at the end.
    std::vector<double> z0 = remove_exog_block(start, config);
    const std::size_t n = z0.size();
    auto first = profiled.eval_profiled(z0);
    if (!first)
        return fail(
            SarimaxError::optimization("profile-trust-region: initial cost failed: " + first.error()));

    // The analytic gradient, or central differences when it fails or is not
    // finite (a NaN gradient would make every step a NaN step).
    auto profile_gradient = [&](std::span<const double> z) -> EvalResult<std::vector<double>> {
        if (auto g = profiled.analytical_gradient_negloglike(z); g && all_finite(*g))
            return std::move(*g);
        return finite_diff_grad_profile_negll(profiled, z, FD_EPS);
    };
    auto g0 = profile_gradient(z0);
    if (!g0)
        return fail(SarimaxError::optimization("profile-trust-region: initial gradient failed: " +
                                               g0.error()));
    if (g0->size() != n)
        return fail(SarimaxError::optimization("profile-trust-region: gradient len " +
                                               std::to_string(g0->size()) + " != n " +
                                               std::to_string(n)));

    // Failed profiled evaluations cost INF, which rejects the step.
    const detail::TrustRegionCost cost = [&](std::span<const double> z) {
        auto ev = profiled.eval_profiled(z);
        return ev ? ev->neg_loglike : INF;
    };
    const detail::TrustRegionGradient gradient =
        [&](std::span<const double> z) -> std::optional<std::vector<double>> {
        auto g = profile_gradient(z);
        if (!g) return std::nullopt;
        return std::move(*g);
    };
    auto outcome = detail::trust_region_minimize(cost, gradient, std::move(z0), first->neg_loglike,
                                                 std::move(*g0), budget);

    // One more evaluation at the final z yields the full parameter vector; the reported f is the
    // iteration's, and n_iter includes the warm start's iterations.
    auto last = profiled.eval_profiled(outcome.x);
    if (!last) return fail(SarimaxError::optimization(last.error()));
    return StrategyResult{std::move(last->full_params), outcome.f, outcome.n_iter + used,
                          outcome.converged, "profile-trust-region", std::nullopt};
}

}  // namespace tembrel
