/*
 * Multi-start and fallback search strategies for the likelihood objective: each one runs local
 * optimisers (L-BFGS-B, unbounded L-BFGS, BFGS, Nelder-Mead) from several starts and keeps the
 * point with the lowest objective value. Starts come from x0, the zero vector, a small grid of MA
 * values, and perturbations drawn from LCG streams with fixed seeds, so the same inputs give the
 * same starts. Before any run, a perturbed start is dropped when its AR and MA inverted roots lie
 * too close together. A shared iteration budget is kept in the remaining/used counters that
 * account updates after each run, and a BestRecord collects the winner for an optional Nelder-Mead
 * polish. Parallel runs on the worker pool start only when the fork guard allows.
 */
#include "optimizer/multistart.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "batch.hpp"
#include "lbfgsb_wrapper.hpp"
#include "linalg.hpp"
#include "optimizer/runners.hpp"
#include "optimizer/transforms.hpp"

namespace tembrel {

namespace {

// Knuth's MMIX multiplier and increment, advanced before every draw.
struct Lcg {
    // The whole generator state. The seed is its initial value, and since next() steps before
    // returning, the first draw is already one step past the seed.
    std::uint64_t state;
    std::uint64_t next() {
        // Unsigned arithmetic wraps modulo 2⁶⁴, which is the modulus of this generator.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state;
    }
    // Uniform on [0, 1): the top 31 bits.
    double unit_open() { return static_cast<double>(next() >> 33) * 0x1p-31; }
    // Uniform on [0, 1]: the top 32 bits over 2³² − 1.
    double unit_closed() { return static_cast<double>(next() >> 32) / 4294967295.0; }
};

// Each strategy has its own fixed stream, so the extra starts it draws repeat exactly from call to
// call.
constexpr std::uint64_t HYBRID_SEED = 12102116877112756299ULL;
constexpr std::uint64_t ADAPTIVE_SEED = 11400714819323198485ULL;
constexpr std::uint64_t PERTURBATION_SEED = 12345;

// Iteration accounting of one run: `used` grows and `remaining` shrinks by
// the run's count, capped at what remained.
void account(std::size_t& remaining, std::size_t& used, std::size_t k) {
    // Example: remaining 10 and a run reporting k = 25 give take = 10, so remaining becomes 0 and
    // used grows by 10 only.
    const std::size_t take = std::min(remaining, k);
    // used saturates at the size_t maximum instead of wrapping.
    used = used > std::numeric_limits<std::size_t>::max() - take
               ? std::numeric_limits<std::size_t>::max()
               : used + take;
    remaining -= take;
}

StrategyResult from_best(const BestRecord& best, std::uint64_t n_iter) {
    // first_order_optimal is left unset on every result built here.
    return StrategyResult{best.x, best.f, n_iter, best.converged, best.label, std::nullopt};
}

StrategyResult from_runner(const RunnerResult& r, std::uint64_t n_iter, std::string label) {
    return StrategyResult{r.x, r.f, n_iter, r.converged, std::move(label), std::nullopt};
}

// True when parallel work may start; in a forked child the fork message is
// formed by the guard and dropped, and the caller takes its sequential path.
bool fork_check_passes() { return guard_pool_fork().has_value(); }

// L-BFGS-B from every start on the worker pool, one task per start; the
// successful runs in start order.
std::vector<LbfgsbRunResult> run_starts_parallel(const SarimaxObjective& objective,
                                                 const std::vector<std::vector<double>>& starts,
                                                 const BoundList& bounds, std::size_t budget) {
    // Results are slotted by start index, so the output keeps start order whichever task finishes
    // first. A failed run leaves its slot empty and is dropped below.
    std::vector<std::optional<LbfgsbRunResult>> slots(starts.size());
    parallel_for_each_index(starts.size(), [&](std::size_t i) {
        // Each task works on its own copy of the objective (empty caches) and
        // its own L-BFGS-B state; only the series and settings are shared.
        if (auto r = run_lbfgsb(objective, starts[i], bounds, budget)) slots[i] = std::move(*r);
    });
    std::vector<LbfgsbRunResult> out;
    for (auto& slot : slots)
        if (slot) out.push_back(std::move(*slot));
    return out;
}

// The largest |g_i| (NaN ignored) scales each coordinate's perturbation, so
// that steep directions move least: scale_i = max(|g_i| / max(G, 1e-12), 0.1).
std::vector<double> gradient_scale(SarimaxObjective& objective, std::span<const double> x0) {
    const std::size_t n = x0.size();
    // If the gradient is missing or has the wrong length, all entries stay 1. That makes big 1 and
    // every scale 1.
    std::vector<double> g0(n, 1.0);
    if (auto g = objective.analytical_gradient_negloglike(x0); g && g->size() == n) g0 = *g;
    double big = 0.0;
    for (double v : g0)
        if (!std::isnan(v)) big = std::max(big, std::abs(v));
    std::vector<double> scale(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Example: g = (4, −0.2, NaN) gives big 4 and ratios (1, 0.05, NaN), so scale = (1, 0.1,
        // 0.1), because NaN > 0.1 is false.
        const double ratio = std::abs(g0[i]) / std::max(big, 1e-12);
        // A NaN entry takes the floor.
        scale[i] = ratio > 0.1 ? ratio : 0.1;
    }
    return scale;
}

std::vector<double> half_widths(std::span<const double> x0, std::span<const double> base) {
    std::vector<double> w(x0.size());
    for (std::size_t i = 0; i < x0.size(); ++i) {
        // A NaN in base falls back to x0's own magnitude.
        const double b = std::isnan(base[i]) ? std::abs(x0[i]) : std::abs(base[i]);
        // Example: x0_i = 0.2 and base_i = 1.5 give 0.6·1.5 = 0.9. If both are 0, the floor 0.5
        // applies.
        w[i] = std::max(0.6 * std::max(std::abs(x0[i]), b), 0.5);
    }
    return w;
}

// Any request under 4, including 0, still yields 3 extra starts.
std::size_t extra_start_count(std::size_t n_starts) { return n_starts < 4 ? 3 : n_starts; }

// The inverted roots of the non-seasonal AR and MA polynomials of x, or
// nothing when x does not transform.
std::optional<SarimaxParams> constrained_params(std::span<const double> x,
                                                const SearchCoordinates& coordinates) {
    // Either step can fail, through a non-transforming x or a flat vector that does not split into
    // parameters, and either failure gives nothing.
    auto flat = coordinates.to_constrained(x);
    if (!flat) return std::nullopt;
    auto params = SarimaxParams::from_flat(*flat, coordinates.config());
    if (!params) return std::nullopt;
    return std::move(*params);
}

Result<StrategyResult> nelder_mead_fallback(const SarimaxObjective& objective,
                                            std::span<const double> x0, std::size_t budget,
                                            std::uint64_t used) {
    auto nm = run_nelder_mead(objective, x0, budget);
    if (!nm) return fail(SarimaxError::optimization(nm.error()));
    // The Nelder-Mead count is capped at the budget it was given before it is added to what was
    // already used.
    const std::uint64_t n_iter = used + std::min<std::uint64_t>(budget, nm->n_iter);
    return from_runner(*nm, n_iter, "nelder-mead (fallback)");
}

}  // namespace

// Traces: n = 5 gives 3 whatever the orders. n = 3 with P = Q = 0 gives 2. n = 2 with P = Q = 0
// gives 1. n = 1 with P = Q = 0 gives 0.
std::size_t n_starts(const SarimaxConfig& config, std::size_t n) {
    if (n >= 4) return 3;
    if (config.P > 0) return 2;
    if (config.Q > 0 || n == 3) return 2;
    if (n == 2) return 1;
    return 0;
}

void try_update_best(std::optional<BestRecord>& best, std::span<const double> candidate,
                     bool converged, const std::string& label, double f) {
    if (!best) {
        // The first candidate is taken whatever its f, even infinite or NaN.
        best = BestRecord{{candidate.begin(), candidate.end()}, f, converged, label};
        return;
    }
    // The comparison is strict, so a tie keeps the earlier point, and a NaN f never replaces the
    // record.
    if (f < best->f) {
        best->x.assign(candidate.begin(), candidate.end());
        best->f = f;
        best->converged = converged;
        best->label = label;
    }
}

std::vector<std::vector<double>> lcg_perturbed_starts(std::span<const double> x, std::size_t count,
                                                      std::size_t remaining) {
    // remaining only decides whether any starts are made. It does not limit count.
    if (remaining == 0) return {};
    std::vector<std::vector<double>> starts(count, std::vector<double>(x.size()));
    Lcg rng{PERTURBATION_SEED};
    for (auto& start : starts) {
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double u = rng.unit_open();
            // Example: x_i = 0.8 gives s = 0.4, so start_i lies in [0.6, 1.0). x_i = 0.05 gives s
            // = 0.1, a shift within ±0.05.
            const double s = std::abs(x[i]) > 0.1 ? 0.5 * std::abs(x[i]) : 0.1;
            start[i] = x[i] + s * (u - 0.5);
        }
    }
    return starts;
}

void grid_ma_initialization(const SarimaxObjective& objective, const SarimaxConfig& config,
                            std::size_t n, std::size_t& remaining, std::size_t& used,
                            std::optional<BestRecord>& best, const std::string& label) {
    // Nothing is tried unless invertibility is enforced, Q is nonzero and budget remains.
    if (!config.enforce_invertibility || config.Q == 0 || remaining == 0) return;
    // Layout: trend | exog | AR | MA | seasonal AR | seasonal MA | σ².
    const std::size_t ma_at = config.k_trend() + config.n_exog + config.p;
    const std::size_t sma_at = ma_at + config.q + config.P;
    // For each weight, every MA and seasonal-MA slot is set to that weight and every other entry
    // stays zero. Each run may use the whole remaining budget, and account caps what it charges.
    for (const double w : {-0.3, -0.6, -0.9}) {
        if (remaining == 0) break;
        std::vector<double> flat(n, 0.0);
        // The `< n` tests keep writes inside flat when the layout is shorter than the orders
        // suggest.
        for (std::size_t j = 0; j < config.q && ma_at + j < n; ++j) flat[ma_at + j] = w;
        for (std::size_t j = 0; j < config.Q && sma_at + j < n; ++j) flat[sma_at + j] = w;
        auto x = objective.coordinates().from_constrained(flat);
        // A weight whose vector does not map into search coordinates, or whose Nelder-Mead run
        // fails, is skipped without charge.
        if (!x) continue;
        auto nm = run_nelder_mead(objective, *x, remaining);
        if (!nm) continue;
        account(remaining, used, nm->n_iter);
        try_update_best(best, nm->x, nm->converged, label, nm->f);
    }
}

StrategyResult nm_refinement(const SarimaxObjective& objective, const BestRecord& best,
                             std::size_t n, std::size_t& remaining, std::size_t& used) {
    // The polish is skipped for one-parameter vectors or when no budget is left. The result then
    // reports the best record with the total used so far.
    if (n > 1 && remaining > 0) {
        auto nm = run_nelder_mead(objective, best.x, remaining);
        if (nm) {
            account(remaining, used, nm->n_iter);
            // Only a strictly lower value replaces the record, and its label then gains "+nm".
            if (nm->f < best.f) return from_runner(*nm, used, best.label + "+nm");
        }
    }
    return from_best(best, used);
}

bool validate_no_near_cancellation(const SarimaxParams& params, std::size_t p, std::size_t q,
                                   double threshold) {
    // Without both an AR and an MA part, no roots can cancel.
    if (p == 0 || q == 0) return true;
    // Inverted roots: 1 − φ₁L − … has the roots of z^p − φ₁z^(p−1) − …, and
    // 1 + θ₁L + … those of z^q + θ₁z^(q−1) + ….
    const auto ar_roots = polynomial_roots(std::span<const double>(params.ar).first(std::min(p, params.ar.size())));
    std::vector<double> neg_ma(params.ma.begin(), params.ma.begin() + static_cast<std::ptrdiff_t>(std::min(q, params.ma.size())));
    for (double& v : neg_ma) v = -v;
    const auto ma_roots = polynomial_roots(neg_ma);
    // If either root set is empty, nearest stays infinite and the check passes. NaN distances are
    // ignored.
    double nearest = std::numeric_limits<double>::infinity();
    for (const auto& a : ar_roots)
        for (const auto& m : ma_roots) {
            const double d = std::abs(a - m);
            if (!std::isnan(d)) nearest = std::min(nearest, d);
        }
    return nearest > threshold;
}

bool on_cancellation_ridge(std::span<const double> x, const SarimaxConfig& config) {
    // Both overloads below take a config and use its plain coordinates.
    return on_cancellation_ridge(x, SearchCoordinates::plain(config));
}

bool passes_cancellation_filter(std::span<const double> x, const SarimaxConfig& config) {
    return passes_cancellation_filter(x, SearchCoordinates::plain(config));
}

bool on_cancellation_ridge(std::span<const double> x, const SearchCoordinates& coordinates) {
    const SarimaxConfig& config = coordinates.config();
    if (config.p == 0 || config.q == 0) return false;
    const auto params = constrained_params(x, coordinates);
    // A point that does not transform counts as off the ridge here, while the start filter below
    // rejects it. The two tests also use different distance constants.
    if (!params) return false;
    return !validate_no_near_cancellation(*params, config.p, config.q, CANCELLATION_DISTANCE);
}

bool passes_cancellation_filter(std::span<const double> x,
                                const SearchCoordinates& coordinates) {
    const SarimaxConfig& config = coordinates.config();
    if (config.p == 0 || config.q == 0) return true;
    const auto params = constrained_params(x, coordinates);
    if (!params) return false;
    return validate_no_near_cancellation(*params, config.p, config.q, START_FILTER_DISTANCE);
}

Result<StrategyResult> fit_lbfgsb_single(SarimaxObjective& objective, std::span<const double> x0,
                                         const SarimaxConfig& config, std::size_t maxiter) {
    // A failed plain fit returns its error unchanged, with no escalation.
    auto r = fit_lbfgsb_plain(objective, x0, config, maxiter);
    // A run that fell back has had the multi-start search already.
    if (r && r->label == "lbfgsb")
        if (auto t = cancellation_escalation(objective, x0, config, maxiter, *r)) return std::move(*t);
    return r;
}

Result<StrategyResult> fit_lbfgsb_plain(SarimaxObjective& objective, std::span<const double> x0,
                                        const SarimaxConfig& config, std::size_t maxiter) {
    // The first run uses the full budget inside the configured bounds.
    auto r = run_lbfgsb(objective, x0, compute_bounds(config), maxiter);
    if (r) {
        // first_order_optimal stays unset unless the run converged, returned a score and its point
        // transforms back.
        StrategyResult out{std::move(r->x), r->f, r->n_iter, r->converged, "lbfgsb", std::nullopt};
        // The run ended where it last evaluated the score: the first-order
        // test takes it from there instead of a pass of its own.
        if (out.converged && !r->score.empty()) {
            if (auto theta = objective.coordinates().to_constrained(out.x)) {
                const auto& exog = objective.exog();
                out.first_order_optimal = is_first_order_optimal(
                    objective.endog(), config, *theta, exog ? &*exog : nullptr, &r->score);
            }
        }
        return out;
    }
    // If the plain run fails, the multi-start search from x0 is tried. If that also fails,
    // Nelder-Mead from x0 gets the full maxiter.
    if (auto t = fit_lbfgsb_multi(objective, x0, config, maxiter, n_starts(config, x0.size()))) {
        t->label += " (fallback)";
        return t;
    }
    auto nm = run_nelder_mead(objective, x0, maxiter);
    if (!nm) return fail(SarimaxError::optimization(nm.error()));
    return from_runner(*nm, nm->n_iter, "nelder-mead (fallback)");
}

std::optional<StrategyResult> cancellation_escalation(SarimaxObjective& objective,
                                                      std::span<const double> x0,
                                                      const SarimaxConfig& config,
                                                      std::size_t maxiter,
                                                      const StrategyResult& first) {
    // Escalation only happens for a result whose AR and MA roots nearly cancel.
    if (!on_cancellation_ridge(first.x, objective.coordinates())) return std::nullopt;
    // The search's own first run, from x0, is the one already made.
    const EvalResult<LbfgsbRunResult> made =
        LbfgsbRunResult{first.x, first.f, static_cast<std::size_t>(first.n_iter), first.converged,
                        {}};
    auto t = fit_lbfgsb_multi(objective, x0, config, maxiter, n_starts(config, x0.size()), made);
    // The search's result must beat the first by more than ESCALATION_MARGIN. A NaN value fails
    // this test and yields nothing.
    if (!t || !(t->f < first.f - ESCALATION_MARGIN)) return std::nullopt;
    // The reported count is never below the first run's.
    t->n_iter = std::max<std::uint64_t>(first.n_iter, t->n_iter);
    t->label += " (cancellation escalation)";
    return std::move(*t);
}

Result<StrategyResult> fit_lbfgsb_multi(SarimaxObjective& objective, std::span<const double> x0,
                                        const SarimaxConfig& config, std::size_t maxiter,
                                        std::size_t n_starts) {
    // The first run here is L-BFGS-B from x0 with the whole maxiter.
    return fit_lbfgsb_multi(objective, x0, config, maxiter, n_starts,
                            run_lbfgsb(objective, x0, compute_bounds(config), maxiter));
}

Result<StrategyResult> fit_lbfgsb_multi(SarimaxObjective& objective, std::span<const double> x0,
                                        const SarimaxConfig& config, std::size_t maxiter,
                                        std::size_t n_starts,
                                        const EvalResult<LbfgsbRunResult>& first) {
    const BoundList bounds = compute_bounds(config);
    const std::size_t n = x0.size();
    const std::string label = "lbfgsb-multi";
    std::size_t remaining = maxiter, used = 0;
    std::optional<BestRecord> best;

    // A failed first run costs nothing and leaves no record.
    if (first) {
        account(remaining, used, first->n_iter);
        try_update_best(best, first->x, first->converged, label, first->f);
    }
    // With n_starts 0, or the budget spent by the first run, only the fallback or polish below
    // follows.
    if (n_starts > 0 && remaining > 0) {
        const std::vector<double> zero(n, 0.0);
        // The zero vector is tried first with everything that remains.
        if (auto r = run_lbfgsb(objective, zero, bounds, remaining)) {
            account(remaining, used, r->n_iter);
            try_update_best(best, r->x, r->converged, label, r->f);
        }
        grid_ma_initialization(objective, config, n, remaining, used, best, "lbfgsb-multi+nm");
        std::vector<std::vector<double>> starts;
        for (auto& s : lcg_perturbed_starts(x0, n_starts, remaining))
            if (passes_cancellation_filter(s, objective.coordinates())) starts.push_back(std::move(s));

        // The pool is used only for two or more surviving starts when the fork guard passes.
        // Otherwise the starts run one after another.
        if (starts.size() >= 2 && remaining > 0 && fork_check_passes()) {
            if (remaining >= starts.size()) {
                // Example: remaining 90 and 3 starts give 30 per start. When remaining is smaller
                // than the number of starts, none of them run.
                const std::size_t per_start = remaining / starts.size();
                std::size_t spent = 0;
                for (const auto& r : run_starts_parallel(objective, starts, bounds, per_start)) {
                    spent += r.n_iter;
                    try_update_best(best, r.x, r.converged, label, r.f);
                }
                // The summed count is charged once, capped at what remained.
                account(remaining, used, spent);
            }
        } else {
            // Sequentially, each start may use all the budget that is left after the runs before
            // it.
            for (const auto& start : starts) {
                if (remaining == 0) break;
                if (auto r = run_lbfgsb(objective, start, bounds, remaining)) {
                    account(remaining, used, r->n_iter);
                    try_update_best(best, r->x, r->converged, label, r->f);
                }
            }
        }
    }
    // If no run succeeded, Nelder-Mead from x0 gets whatever budget is left.
    if (!best) return nelder_mead_fallback(objective, x0, remaining, used);
    return nm_refinement(objective, *best, n, remaining, used);
}

Result<StrategyResult> fit_lbfgs_unbounded(SarimaxObjective& objective,
                                           std::span<const double> x0,
                                           const SarimaxConfig& config, std::size_t maxiter,
                                           std::size_t n_starts) {
    const std::size_t n = x0.size();
    const std::string label = "lbfgs";
    std::size_t remaining = maxiter, used = 0;
    std::optional<BestRecord> best;
    // Failed runs are ignored. A successful one is charged and offered to the record.
    auto offer = [&](const EvalResult<RunnerResult>& r) {
        if (!r) return;
        account(remaining, used, r->n_iter);
        try_update_best(best, r->x, r->converged, label, r->f);
    };
    // The first run from x0 has the full maxiter.
    offer(run_lbfgs(objective, x0, maxiter));
    if (n_starts > 0 && remaining > 0) {
        offer(run_lbfgs(objective, std::vector<double>(n, 0.0), remaining));
        grid_ma_initialization(objective, config, n, remaining, used, best, label);
        // Starts are filtered here, inside the loop, so the loop can stop at an exhausted budget
        // before the filter is reached.
        for (const auto& start : lcg_perturbed_starts(x0, n_starts, remaining)) {
            if (remaining == 0) break;
            if (!passes_cancellation_filter(start, objective.coordinates())) continue;
            offer(run_lbfgs(objective, start, remaining));
        }
    }
    if (!best) return nelder_mead_fallback(objective, x0, remaining, used);
    return nm_refinement(objective, *best, n, remaining, used);
}

Result<StrategyResult> fit_lbfgsb_hybrid(SarimaxObjective& objective, std::span<const double> x0,
                                         const SarimaxConfig& config, std::size_t maxiter,
                                         std::size_t n_starts) {
    // An error from the multi-start search is returned as is. Its point becomes both the record
    // and the centre of the new starts.
    auto m = fit_lbfgsb_multi(objective, x0, config, maxiter, n_starts);
    if (!m) return m;
    const std::string label = "lbfgsb-hybrid";
    std::optional<BestRecord> best = BestRecord{m->x, m->f, m->converged, label};
    const std::size_t count = extra_start_count(n_starts);
    const BoundList bounds = compute_bounds(config);
    const std::size_t n = x0.size();
    const std::vector<double> scale = gradient_scale(objective, x0);
    const std::vector<double> w = half_widths(x0, m->x);

    Lcg rng{HYBRID_SEED};
    std::vector<std::vector<double>> starts;
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<double> start(n);
        for (std::size_t i = 0; i < n; ++i)
            start[i] = m->x[i] + (2.0 * rng.unit_closed() - 1.0) * 1.5 * w[i] * scale[i];
        if (passes_cancellation_filter(start, objective.coordinates())) starts.push_back(std::move(start));
    }
    if (!starts.empty() && fork_check_passes()) {
        // Every parallel run gets half of maxiter, at least 50, regardless of what the multi-start
        // search spent. Example: maxiter 500 gives 250 per run.
        const std::size_t budget = std::max<std::size_t>(maxiter / 2, 50);
        for (const auto& r : run_starts_parallel(objective, starts, bounds, budget))
            try_update_best(best, r.x, r.converged, label, r.f);
    }
    // The reported count is the multi-start search's alone. The label is always "lbfgsb-hybrid".
    return StrategyResult{best->x, best->f, m->n_iter, best->converged, label, std::nullopt};
}

Result<StrategyResult> fit_lbfgsb_adaptive_restart(SarimaxObjective& objective,
                                                   std::span<const double> x0,
                                                   const SarimaxConfig& config,
                                                   std::size_t maxiter, std::size_t n_starts) {
    const BoundList bounds = compute_bounds(config);
    const std::size_t count = extra_start_count(n_starts);
    // Each parallel run gets maxiter, at least 50.
    const std::size_t budget = std::max<std::size_t>(maxiter, 50);
    const std::size_t n = x0.size();
    const std::string label = "lbfgsb-adaptive";

    std::optional<BestRecord> best;
    std::vector<double> base(x0.begin(), x0.end());
    // A successful single fit gives the first record, under its own label, and moves the centre of
    // the wide starts to its point.
    if (auto r = fit_lbfgsb_single(objective, x0, config, maxiter)) {
        best = BestRecord{r->x, r->f, r->converged, r->label};
        base = r->x;
    }
    // The gradient scale is taken at x0, not at the new centre.
    const std::vector<double> scale = gradient_scale(objective, x0);
    const std::vector<double> w = half_widths(x0, base);

    Lcg rng{ADAPTIVE_SEED};
    std::vector<std::vector<double>> starts;
    auto keep = [&](std::vector<double> start) {
        if (passes_cancellation_filter(start, objective.coordinates())) starts.push_back(std::move(start));
    };
    for (std::size_t k = 0; k < count; ++k) {
        std::vector<double> start(n);
        for (std::size_t i = 0; i < n; ++i)
            start[i] = base[i] + (2.0 * rng.unit_closed() - 1.0) * 1.0 * w[i] * scale[i];
        keep(std::move(start));
    }
    // x0 itself is also offered as a start.
    keep(std::vector<double>(x0.begin(), x0.end()));
    {
        std::vector<double> local(n);
        for (std::size_t i = 0; i < n; ++i)
            local[i] = x0[i] + (2.0 * rng.unit_closed() - 1.0) * 0.1 * w[i];
        keep(std::move(local));
    }
    // When the filter drops every start, the single fit's record is returned. If there is none,
    // the single fit is run again so that its error is returned.
    if (starts.empty()) {
        if (best) return from_best(*best, maxiter);
        return fit_lbfgsb_single(objective, x0, config, maxiter);
    }
    // If the fork guard refuses, no extra runs happen and the single fit's record stands.
    if (fork_check_passes()) {
        for (const auto& r : run_starts_parallel(objective, starts, bounds, budget))
            try_update_best(best, r.x, r.converged, label, r.f);
    }
    // The reported count is maxiter whatever was spent.
    if (!best) return fit_lbfgsb_single(objective, x0, config, maxiter);
    return from_best(*best, maxiter);
}

Result<StrategyResult> fit_bfgs_single(SarimaxObjective& objective, std::span<const double> x0,
                                       const SarimaxConfig& /*config*/, std::size_t maxiter) {
    // BFGS from x0 with the whole budget. If it fails, Nelder-Mead from x0 gets the same budget.
    if (auto r = run_bfgs(objective, x0, maxiter)) return from_runner(*r, r->n_iter, "bfgs");
    auto nm = run_nelder_mead(objective, x0, maxiter);
    if (!nm) return fail(SarimaxError::optimization(nm.error()));
    return from_runner(*nm, nm->n_iter, "nelder-mead (fallback)");
}

}  // namespace tembrel
