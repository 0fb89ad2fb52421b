#include "optimizer/mod.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <utility>

#include "batch.hpp"
#include "kalman.hpp"
#include "lbfgsb_wrapper.hpp"
#include "optimizer/multistart.hpp"
#include "optimizer/objective.hpp"
#include "optimizer/runners.hpp"
#include "optimizer/transforms.hpp"
#include "optimizer/trust_region.hpp"
#include "params.hpp"
#include "pipeline.hpp"
#include "polynomial.hpp"
#include "score.hpp"
#include "start_params.hpp"
#include "state_space.hpp"

namespace tembrel {

namespace {

// The box of the CSS stage: the CSS value does not see the trend or the
// variance, so the box is what keeps those coordinates finite.
constexpr double CSS_BOX = 10.0;
constexpr std::size_t WARM_START_CSS_BUDGET = 200;
constexpr std::size_t WARM_START_MAXITER = 200;
constexpr double CSS_MARGIN = 2.0;
constexpr double CSS_MARGIN_SEASONAL = 0.0;
constexpr double WARM_START_MARGIN = 1.0;
constexpr double CSS_NM_TOLERANCE = 1e-4;

std::string method_list() {
    std::string out;
    for (const char* name : METHOD_NAMES) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

bool known_method(std::string_view name) {
    return std::any_of(std::begin(METHOD_NAMES), std::end(METHOD_NAMES),
                       [&](const char* m) { return name == m; });
}

// Counts of the information criteria: every coefficient and the variance,
// which counts also when it is concentrated out.
std::size_t counted_params(const SarimaxConfig& c) {
    return c.p + c.q + c.P + c.Q + c.n_exog + c.k_trend() + 1;
}

struct Evaluation {
    double loglike;
    double scale;
};

// One filter run of the model on the prepared series.
Result<Evaluation> evaluate(std::span<const double> y, const SarimaxConfig& config,
                            const SarimaxParams& params, const ExogColumns* exog) {
    auto system = StateSpace::new_(config, params, y.size(), exog);
    if (!system) return fail(std::move(system.error()));
    const KalmanInit init = KalmanInit::from_config_default(*system, config);
    auto out = kalman_loglike(y, *system, init, config.concentrate_scale);
    if (!out) return fail(std::move(out.error()));
    return Evaluation{out->loglike, out->scale};
}

void fill_criteria(FitResult& r, const SarimaxConfig& config, std::size_t n_obs) {
    r.n_obs = n_obs;
    r.n_params = counted_params(config);
    const auto k = static_cast<double>(r.n_params);
    r.aic = -2.0 * r.loglike + 2.0 * k;
    r.bic = -2.0 * r.loglike + k * std::log(static_cast<double>(n_obs));
}

// White noise in the fit coordinates of x0: every ARMA coefficient zero (in
// the AR transform and in the free MA coordinates alike), x0's mean path and
// regression, and the variance of the series as the model differences it.
std::vector<double> white_noise_start(std::span<const double> x0, const SarimaxConfig& config,
                                      std::span<const double> y_prepared) {
    std::vector<double> x(x0.begin(), x0.end());
    const std::size_t arma_at = config.k_trend() + config.n_exog;
    std::fill_n(x.begin() + static_cast<std::ptrdiff_t>(arma_at),
                config.p + config.q + config.P + config.Q, 0.0);
    if (!config.concentrate_scale) {
        // Over the observed values (NaN marks a missing one).
        const ObservedMoments moments = observed_moments(working_series(y_prepared, config));
        const double variance = moments.sum_squares /
                                static_cast<double>(std::max<std::size_t>(moments.count, 1));
        if (std::isfinite(variance) && variance > 0.0) x.back() = std::log(variance);
    }
    return x;
}

// A start of the default strategy and the words its label gains when the
// run from it wins ("" for the data-driven start).
struct LabelledStart {
    std::vector<double> x;
    std::string suffix;
};

// Runs from different starts whose values lie within this distance found
// the same maximum (in log-likelihood units).
constexpr double AGREEMENT_TOL = 5e-4;

// The runs of a round, each start's own result in start order, and the
// winner among them (labelled with its start's suffix), with whether every
// run succeeded and ended within AGREEMENT_TOL of it.
struct RoundResult {
    std::vector<Result<StrategyResult>> runs;
    Result<StrategyResult> best;
    bool agreed = false;
};

// The lowest value wins, the earlier start on a tie.
RoundResult judge_round(std::vector<Result<StrategyResult>> runs,
                        const std::vector<LabelledStart>& starts) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < runs.size(); ++i)
        if (runs[i] && (!runs[best] || runs[i]->f < runs[best]->f)) best = i;
    const bool agreed = std::all_of(runs.begin(), runs.end(), [&](const auto& run) {
        return run && run->f - runs[best]->f <= AGREEMENT_TOL;
    });
    Result<StrategyResult> winner = runs[best];
    if (winner) winner->label += starts[best].suffix;
    return RoundResult{std::move(runs), std::move(winner), agreed};
}

// A local search of the default strategy from one start.
using LocalSearch = Result<StrategyResult> (*)(SarimaxObjective&, std::span<const double>,
                                               const SarimaxConfig&, std::size_t);

// `search` from every start, on the worker pool (one after the other in a
// forked child), each run on its own copy of the objective.
RoundResult best_of_runs(const SarimaxObjective& objective,
                         const std::vector<LabelledStart>& starts, const SarimaxConfig& config,
                         std::size_t maxiter, LocalSearch search) {
    std::vector<std::optional<Result<StrategyResult>>> slots(starts.size());
    auto run = [&](std::size_t i) {
        SarimaxObjective own = objective;
        slots[i] = search(own, starts[i].x, config, maxiter);
    };
    if (starts.size() > 1 && guard_pool_fork()) {
        parallel_for_each_index(starts.size(), run);
    } else {
        for (std::size_t i = 0; i < starts.size(); ++i) run(i);
    }
    std::vector<Result<StrategyResult>> runs;
    runs.reserve(slots.size());
    for (auto& slot : slots) runs.push_back(std::move(*slot));
    return judge_round(std::move(runs), starts);
}

// The cancellation escalation of a round made without it: each plain
// L-BFGS-B run that ended on a cancellation ridge is searched again by the
// multi-start strategy from its start (the runs in parallel), and replaced
// when that ends lower by more than ESCALATION_MARGIN. Whether any run was
// replaced.
bool escalate_round(const SarimaxObjective& objective, const std::vector<LabelledStart>& starts,
                    std::vector<Result<StrategyResult>>& runs, const SarimaxConfig& config,
                    std::size_t maxiter) {
    std::vector<std::optional<StrategyResult>> escalated(runs.size());
    auto run = [&](std::size_t i) {
        // A run that fell back to the multi-start strategy has had that search.
        if (!runs[i] || runs[i]->label != "lbfgsb") return;
        SarimaxObjective own = objective;
        escalated[i] = cancellation_escalation(own, starts[i].x, config, maxiter, *runs[i]);
    };
    if (runs.size() > 1 && guard_pool_fork()) {
        parallel_for_each_index(runs.size(), run);
    } else {
        for (std::size_t i = 0; i < runs.size(); ++i) run(i);
    }
    bool replaced = false;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (!escalated[i]) continue;
        runs[i] = std::move(*escalated[i]);
        replaced = true;
    }
    return replaced;
}

// Whether r converged at a first-order maximum; the verdict is kept in r, so
// that the fit's own convergence test does not run the score pass again.
bool strategy_result_is_optimal(const SarimaxObjective& objective, StrategyResult& r) {
    if (!r.converged) return false;
    if (r.first_order_optimal) return *r.first_order_optimal;
    auto theta = objective.coordinates().to_constrained(r.x);
    if (!theta) return false;
    const auto& exog = objective.exog();
    r.first_order_optimal = is_first_order_optimal(objective.endog(), objective.config(), *theta,
                                                   exog ? &*exog : nullptr);
    return *r.first_order_optimal;
}

// A run from a start that may lead to a better maximum than the incumbent's
// value, screened: SCREEN_BUDGET evaluations first, and the rest of
// `maxiter` only when the run has not converged but its value already beats
// `incumbent`. Most such runs end at the maximum already found, many after
// crawling along a ridge towards it, and the screen cuts that crawl short.
// A run that goes on does so from the screen's state (a restart from where
// the screen stopped would lose the quasi-Newton memory, and on a ridge it
// then stops short).
constexpr std::size_t SCREEN_BUDGET = 40;

std::optional<LbfgsbRunResult> screened_run(const SarimaxObjective& objective,
                                            std::span<const double> start,
                                            const SarimaxConfig& config, std::size_t maxiter,
                                            double incumbent, LbfgsbSettings settings) {
    auto r = run_lbfgsb_screened(objective, start, compute_bounds(config), SCREEN_BUDGET, maxiter,
                                 [&](const LbfgsbRunResult& screened) {
                                     return !screened.converged && screened.f < incumbent;
                                 },
                                 settings);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The free MA coordinates reach the invertible region's maxima through its
// reflections, but not always the other way round: a maximum whose MA
// polynomial is reciprocal-symmetric in one root pair (roots a and 1/a)
// reflects onto a double root a, where the coefficients of the invertible
// side move also into complex roots that the reflected side cannot reach,
// and the likelihood may rise there. So when the result's MA part reflects,
// the search continues from the reflected point (at most REFLECTION_ROUNDS
// times) while that keeps lowering the value. Each of those runs is
// screened (`screened_run`): where the reflected point is the same maximum
// with an MA root on the unit circle, the run crawled along that ridge for
// hundreds of evaluations and gained nothing (co2 ARIMA(2,1,2): 461, four
// times the rest of the fit), while every run that gained on the reference
// table's fits converged within the screen.
constexpr int REFLECTION_ROUNDS = 3;

void continue_after_reflection(const SarimaxObjective& objective, const SarimaxConfig& config,
                               std::size_t maxiter, StrategyResult& r) {
    const SearchCoordinates& coordinates = objective.coordinates();
    if (!coordinates.free_ma()) return;
    for (int round = 0; round < REFLECTION_ROUNDS; ++round) {
        auto theta = coordinates.to_constrained(r.x);
        if (!theta) return;
        const std::vector<double> reflected = make_invertible(*theta, config);
        if (reflected == *theta) return;
        auto x = coordinates.from_constrained(reflected);
        if (!x) return;
        auto next = screened_run(objective, *x, config, maxiter, r.f, LbfgsbSettings{});
        if (!next || !(next->f < r.f)) {
            r.x = std::move(*x);  // the same likelihood, on the invertible side
            r.first_order_optimal.reset();
            return;
        }
        r = StrategyResult{std::move(next->x), next->f, r.n_iter + next->n_iter,
                           next->converged, r.label, std::nullopt};
    }
}

// A result that is still not a first-order maximum after every start has
// stalled where the likelihood is far stiffer along one direction than
// along the others, a curvature ratio that L-BFGS-B's few correction pairs
// do not capture: its line search then fails or gains too little to go on.
// The common case is a mean or drift with an MA root on the unit circle at
// frequency 0 (an over-differenced series), which pins the mean down to
// O(n^(-3/2)). On 7,979 differenced treering values (ARIMA(2,1,2) with
// drift) the second derivative of the log-likelihood is −3.5·10¹² along the
// intercept against −2·10⁴ along each AR coefficient, and every L-BFGS-B run
// stopped 9 log-likelihood units below the maximum. BFGS keeps the whole
// inverse Hessian and a More-Thuente line search, and goes on from there (20
// iterations on treering). Its result replaces r when it is higher, labelled
// " (bfgs finish)". Its budget is at most BFGS_FINISH_BUDGET iterations:
// where the stall is a flat ridge instead (a nearly cancelling pair), BFGS
// crawls along it too, for hundreds of iterations and gains of 10⁻⁵ (nhtemp
// ARIMA(2,1,2)).
constexpr std::size_t BFGS_FINISH_BUDGET = 50;

void finish_with_bfgs(const SarimaxObjective& objective, std::size_t maxiter, StrategyResult& r) {
    auto b = run_bfgs(objective, r.x, std::min(maxiter, BFGS_FINISH_BUDGET));
    if (!b || !(b->f < r.f)) return;
    r.x = std::move(b->x);
    r.f = b->f;
    r.n_iter += b->n_iter;
    r.converged = b->converged;
    r.first_order_optimal.reset();
    r.label += " (bfgs finish)";
}

// The frequency where the spectrum of the series peaks: the centre πj/G of
// the band of width π/G (j = 1…G, G = CYCLE_GRID, the last band cut at π)
// that holds the most power. The power in [a, b] is the integral of the
// spectrum estimated from the first L = CYCLE_LAGS autocovariances γ_h,
//     ∫_a^b f = γ₀·(b − a)/π + (2/π)·Σ_{h=1…L} γ_h·(sin bh − sin ah)/h,
// each sum taken at the band edges by the recurrence
//     sin((h + 1)e) = 2·cos e·sin(he) − sin((h − 1)e).
// Integrating over the band counts a peak narrower than the spacing of the
// grid wherever in the band it falls; the periodogram read at the band's
// centre misses it: on monthly El Niño temperatures, differenced, the annual
// peak (ω = 0.524) lies between two grid points and the value at π/2 was
// higher than at either. O(n·L + G·L). A missing value (NaN) enters no
// product.
constexpr std::size_t CYCLE_GRID = 64;
constexpr std::size_t CYCLE_LAGS = 4 * CYCLE_GRID;

double dominant_frequency(std::span<const double> w) {
    const std::size_t observed = count_observed(w);
    double mean = 0.0;
    for (double v : w)
        if (!std::isnan(v)) mean += v;
    mean /= static_cast<double>(std::max<std::size_t>(observed, 1));
    const std::size_t lags = std::min(w.empty() ? 0 : w.size() - 1, CYCLE_LAGS);
    std::vector<double> gamma(lags + 1, 0.0);
    for (std::size_t h = 0; h <= lags; ++h) {
        double sum = 0.0;
        for (std::size_t t = h; t < w.size(); ++t)
            if (!std::isnan(w[t]) && !std::isnan(w[t - h])) sum += (w[t] - mean) * (w[t - h] - mean);
        gamma[h] = sum / static_cast<double>(std::max<std::size_t>(observed, 1));
    }
    // Σ_{h=1…L} γ_h·sin(eh)/h.
    auto sine_sum = [&](double e) {
        const double twice_cos = 2.0 * std::cos(e);
        double before = 0.0, current = std::sin(e), acc = 0.0;
        for (std::size_t h = 1; h <= lags; ++h) {
            acc += gamma[h] * current / static_cast<double>(h);
            const double next = twice_cos * current - before;
            before = current;
            current = next;
        }
        return acc;
    };
    const double grid = static_cast<double>(CYCLE_GRID);
    double best_power = -std::numeric_limits<double>::infinity(), best = 0.5 * M_PI;
    double low = 0.5 * M_PI / grid, low_sum = sine_sum(low);
    for (std::size_t j = 1; j <= CYCLE_GRID; ++j) {
        const double high = std::min((static_cast<double>(j) + 0.5) * M_PI / grid, M_PI);
        const double high_sum = sine_sum(high);
        const double power = gamma[0] * (high - low) / M_PI + 2.0 / M_PI * (high_sum - low_sum);
        if (power > best_power) {
            best_power = power;
            best = M_PI * static_cast<double>(j) / grid;
        }
        low = high;
        low_sum = high_sum;
    }
    return best;
}

// Puts AR roots ρ·e^(±iω) into θ's first two AR coefficients and, with
// `set_ma`, MA roots ρ_ma·e^(±iω) into its first two MA coefficients (the
// model has at least two of each it writes), where
//     (1 − ρe^(iω)B)(1 − ρe^(−iω)B) = 1 − 2ρ·cos ω·B + ρ²B²
// and the MA polynomial is 1 + θ₁B + θ₂B².
void put_cycle_pair(std::vector<double>& theta, const SarimaxConfig& config, double omega,
                    double rho, double rho_ma, bool set_ma) {
    const std::size_t ar_at = config.k_trend() + config.n_exog;
    const std::size_t ma_at = ar_at + config.p;
    theta[ar_at] = 2.0 * rho * std::cos(omega);
    theta[ar_at + 1] = -rho * rho;
    if (set_ma) {
        theta[ma_at] = -2.0 * rho_ma * std::cos(omega);
        theta[ma_at + 1] = rho_ma * rho_ma;
    }
}

// Near-cancelling pair starts. A pair of an AR root a and an MA root b
// with b ≈ a nearly cancels: (1 − aB)/(1 − bB) is flat except near the
// frequency of a, where it puts a narrow peak (|a| > |b|) or notch. Close
// to the unit circle such a pair is how a mixed model takes a unit root, a
// near-unit root or a strong cycle at frequency 0 or π, and the likelihood
// often has a maximum there besides the one the data-driven and white-noise
// starts reach: those two start with the pair at the origin, where the
// cancellation ridge is degenerate and the run leaves it on whichever side
// the gradient points. So mixed models also search from white noise with
// the first AR and MA roots at ±PAIR_RADIUS and ±PAIR_RADIUS·PAIR_MA_SHRINK
// (φ₁ = a, θ₁ = −b in the MA polynomial 1 + θ₁B), one start on each side.
constexpr double PAIR_RADIUS = 0.9;
constexpr double PAIR_MA_SHRINK = 0.9;
// Runs from such starts often crawl along the ridge towards the circle, and
// most end at the maximum already found, so each is screened
// (`screened_run`). And those runs stop on a finer relative reduction than
// the others. Along
// the ridge the likelihood keeps rising by little per iteration, and the
// library's test (a reduction below factr·ε·|f| ends the run) stops a run
// there long before the top on a long series, whose |f| is in the
// thousands: on 1860 log DAX returns, ARIMA(1,1,1) stopped 2.5
// log-likelihood units below the maximum at an AR and MA root pair near 1.
constexpr double PAIR_FACTR = 1e4;

// With two or more AR and MA terms the roots that nearly cancel may be a
// complex pair of each: a cycle, or, as its frequency goes to zero, a double
// near-unit root (a trend the differencing left, or an MA unit root pair
// that over-differencing put there). One real pair cannot take that shape,
// and the runs from the real pairs stop at the maximum beside it. So such
// models also start from AR roots ρ·e^(±iω) and MA roots
// ρ·PAIR_MA_SHRINK·e^(±iω) (`put_cycle_pair`), twice: a slow pair, ω = PAIR_CYCLE_OMEGA (a period of about 60 steps) and
// ρ = PAIR_RADIUS (WWWusage ARIMA(2,1,2) with drift ended 0.39 below
// without it, uspop without drift 0.95); and a sharp pair at the frequency
// where the spectrum of the series as the model differences it peaks
// (`dominant_frequency`), ρ = PAIR_CYCLE_RADIUS (co2 and its monthly means, with drift or without,
// ended 17 to 28 below without it; from ρ = 0.95 half of those runs stop at
// the lower maximum, and from 0.99 USAccDeaths ends 1.0 lower). The
// whiteness gate below does not apply to them: a slow or sharp pair puts
// much of the series' variance into the model (uspop and WWWusage fail it).
constexpr double PAIR_CYCLE_OMEGA = 0.1;
constexpr double PAIR_CYCLE_RADIUS = 0.97;

bool has_cycle_pairs(const SarimaxConfig& config) { return config.p >= 2 && config.q >= 2; }

// The pair starts, in the fit coordinates of `white_noise`: that start with
// its mean path kept and, when `real_pairs`, φ₁ = a and θ₁ = −PAIR_MA_SHRINK·a
// for a = ±PAIR_RADIUS; when `cycle_pairs` (`has_cycle_pairs`), the slow and
// the sharp complex pairs, the sharp one at `omega`.
std::vector<std::vector<double>> cancelling_pair_starts(const SearchCoordinates& coordinates,
                                                        std::span<const double> white_noise,
                                                        const SarimaxConfig& config,
                                                        bool real_pairs, bool cycle_pairs,
                                                        double omega) {
    std::vector<std::vector<double>> out;
    auto base = coordinates.to_constrained(white_noise);
    if (!base || config.p == 0 || config.q == 0) return out;
    const std::size_t ar_at = config.k_trend() + config.n_exog;
    const std::size_t ma_at = ar_at + config.p;
    auto push = [&](const std::vector<double>& theta) {
        if (auto x = coordinates.from_constrained(carry_mean_path(theta, *base, config)))
            out.push_back(std::move(*x));
    };
    if (real_pairs) {
        for (const double a : {PAIR_RADIUS, -PAIR_RADIUS}) {
            std::vector<double> theta = *base;
            theta[ar_at] = a;
            theta[ma_at] = -PAIR_MA_SHRINK * a;
            push(theta);
        }
    }
    if (cycle_pairs) {
        for (const auto& [w, rho] : {std::pair{PAIR_CYCLE_OMEGA, PAIR_RADIUS},
                                     std::pair{omega, PAIR_CYCLE_RADIUS}}) {
            std::vector<double> theta = *base;
            put_cycle_pair(theta, config, w, rho, rho * PAIR_MA_SHRINK, true);
            push(theta);
        }
    }
    return out;
}

// The real pair starts compete only with an incumbent that leaves the series
// nearly white. A pair that almost cancels is white noise but for a narrow
// band; where the incumbent's ARMA part already carries much of the
// variance of the series as the model differences it, the pair's own
// maximum lies far below (on the reference table it never won there). The
// share is read off the incumbent's ψ-weights, A(L)ψ(L) = M(L) with A and M
// the combined AR and MA polynomials (ψ₀ = 1): the series' variance is
// σ²·Σ_{j≥0} ψⱼ², of which σ² is the innovations', so Σ_{j≥1} ψⱼ² is the
// ratio of what the ARMA part explains to what it leaves. The pairs run
// when that ratio, summed over as many lags as there are observations, is
// at most PAIR_GATE_RATIO (explained share at most 60%).
constexpr double PAIR_GATE_RATIO = 1.5;

bool leaves_series_nearly_white(const SarimaxObjective& objective, std::span<const double> x,
                                const SarimaxConfig& config) {
    auto theta = objective.coordinates().to_constrained(x);
    if (!theta) return false;
    auto params = SarimaxParams::from_flat(*theta, config);
    if (!params) return false;
    const std::vector<double> a = reduced_ar(*params, config);
    const std::vector<double> m = reduced_ma(*params, config);
    const std::size_t lags = count_observed(objective.endog());
    std::vector<double> psi(lags + 1, 0.0);
    psi[0] = 1.0;
    double explained = 0.0;
    for (std::size_t j = 1; j <= lags; ++j) {
        double v = j < m.size() ? m[j] : 0.0;
        for (std::size_t i = 1; i < a.size() && i <= j; ++i) v -= a[i] * psi[j - i];
        psi[j] = v;
        explained += v * v;
        if (!(explained <= PAIR_GATE_RATIO)) return false;
    }
    return true;
}

// The pair starts' runs (in parallel), and the best of them when it is
// lower than `incumbent` by more than AGREEMENT_TOL — another maximum —
// labelled "lbfgsb (cancelling-pair start)", its evaluations added to
// `incumbent_iter`.
std::optional<StrategyResult> better_from_pair_starts(const SarimaxObjective& objective,
                                                      std::span<const double> white_noise,
                                                      const SarimaxConfig& config,
                                                      std::size_t maxiter, double incumbent,
                                                      std::uint64_t incumbent_iter,
                                                      bool real_pairs) {
    const bool cycle_pairs = has_cycle_pairs(config);
    const double omega =
        cycle_pairs ? dominant_frequency(working_series(objective.endog(), config)) : 0.0;
    const std::vector<std::vector<double>> starts = cancelling_pair_starts(
        objective.coordinates(), white_noise, config, real_pairs, cycle_pairs, omega);
    if (starts.empty()) return std::nullopt;
    std::vector<std::optional<LbfgsbRunResult>> runs(starts.size());
    auto run = [&](std::size_t i) {
        runs[i] = screened_run(objective, starts[i], config, maxiter, incumbent,
                               LbfgsbSettings{.factr = PAIR_FACTR});
    };
    if (starts.size() > 1 && guard_pool_fork()) {
        parallel_for_each_index(starts.size(), run);
    } else {
        for (std::size_t i = 0; i < starts.size(); ++i) run(i);
    }
    std::optional<LbfgsbRunResult> best;
    for (auto& r : runs)
        if (r && r->f < incumbent - AGREEMENT_TOL && (!best || r->f < best->f)) best = std::move(r);
    if (!best) return std::nullopt;
    return StrategyResult{std::move(best->x), best->f, incumbent_iter + best->n_iter,
                          best->converged, "lbfgsb (cancelling-pair start)", std::nullopt};
}

// Whether the default strategy tries the pair starts: models with
// non-seasonal AR and MA terms and no seasonal ARMA terms. The gate above
// was calibrated on non-seasonal models only, and with seasonal terms a pass
// costs many times more (52-week seasons: the pair runs doubled the fit's
// time and changed nothing).
bool uses_pair_starts(const SarimaxConfig& config) {
    return config.p > 0 && config.q > 0 && config.P == 0 && config.Q == 0;
}

// The default strategy. A likelihood with both AR and MA terms is often
// multimodal: a pair of AR and MA roots can describe a spectral peak (a
// seasonal cycle in a non-seasonal model, say) or nearly cancel, and which
// of these a run finds depends on where it starts. Such models are fitted
// from the data-driven start and from white noise in parallel; other models
// make the single run. Models with non-seasonal AR and MA terms (and no
// seasonal ones: `uses_pair_starts`) also search from the near-cancelling
// pair starts (`better_from_pair_starts`): the real pairs when the best run
// leaves the series nearly white (`leaves_series_nearly_white`), the complex
// pairs whenever there are two AR and two MA terms to hold them; a
// maximum found there puts the first two runs' agreement in doubt. When the
// best result did not converge or does not end at a first-order maximum (it
// stalled on a ridge, or failed), the search goes on — unless both starts
// converged to the same value: then the maximum is not in doubt, and what
// fails the first-order test is a ridge too flat for the gradient to vanish
// (a nearly cancelling AR and MA pair), which more starts only crawl along
// again. It goes on in two steps, each only while the result is still in
// doubt: the cancellation escalation of the first runs (`escalate_round`),
// then the runs from `retry_starts` (computed only then). The escalation
// waits for that doubt because it is the costly part of a run (a multi-start
// search with Nelder-Mead polishing) and rarely moves a settled result: on
// the fits of tests/data/fit_reference.csv, running it inside every first
// run took about a quarter of all evaluations, and leaving it out where the
// result is settled changes no fitted log-likelihood there.
Result<StrategyResult> fit_default(
    SarimaxObjective& objective, std::span<const double> x0, const SarimaxConfig& config,
    std::size_t maxiter, const std::function<std::vector<LabelledStart>()>& retry_starts) {
    std::vector<LabelledStart> starts = {{{x0.begin(), x0.end()}, ""}};
    if (config.p + config.P > 0 && config.q + config.Q > 0)
        starts.push_back({white_noise_start(x0, config, objective.endog()), " (white-noise start)"});
    RoundResult first = best_of_runs(objective, starts, config, maxiter, fit_lbfgsb_plain);
    Result<StrategyResult> r = first.best;
    bool agreed = first.agreed;
    if (r && uses_pair_starts(config)) {
        const bool real_pairs = leaves_series_nearly_white(objective, r->x, config);
        if (auto pair = better_from_pair_starts(objective, starts.back().x, config, maxiter, r->f,
                                                r->n_iter, real_pairs)) {
            r = std::move(*pair);
            agreed = false;
        }
    }
    auto in_doubt = [&] {
        if (!r) return true;
        const bool settled = agreed && starts.size() > 1 && r->converged;
        return !strategy_result_is_optimal(objective, *r) && !settled;
    };
    if (in_doubt() && escalate_round(objective, starts, first.runs, config, maxiter)) {
        RoundResult escalated = judge_round(std::move(first.runs), starts);
        if (escalated.best && (!r || escalated.best->f < r->f)) {
            r = std::move(escalated.best);
            agreed = escalated.agreed;
        }
    }
    if (in_doubt()) {
        const std::vector<LabelledStart> more =
            retry_starts ? retry_starts() : std::vector<LabelledStart>{};
        if (!more.empty()) {
            auto retry = best_of_runs(objective, more, config, maxiter, fit_lbfgsb_single).best;
            if (retry && (!r || retry->f < r->f)) {
                if (r) retry->n_iter += r->n_iter;
                r = std::move(retry);
            }
        }
    }
    if (r && !strategy_result_is_optimal(objective, *r)) finish_with_bfgs(objective, maxiter, *r);
    if (r) continue_after_reflection(objective, config, maxiter, *r);
    return r;
}

// Starts for a default fit that stalled, as constrained vectors around the
// data-driven start θ₀ (same mean path, regression and seasonal blocks):
// the CSS estimate, and, for AR orders of two or more, a cycle at the
// series' dominant frequency ω: AR roots ρ·e^(±iω) (φ₁ = 2ρ·cos ω,
// φ₂ = −ρ²) and MA roots ρ'·e^(±iω) — the shape a non-seasonal model takes
// on a seasonal series, which the two-stage regression rarely starts near.
std::vector<LabelledStart> stalled_fit_starts(std::span<const double> y,
                                              std::span<const double> y_prepared,
                                              const SarimaxConfig& config,
                                              std::span<const double> theta0,
                                              const ExogColumns* exog) {
    std::vector<LabelledStart> out;
    if (config.p + config.q + config.P + config.Q > 0) {
        if (auto c = run_css_optimization(y, config, theta0, CSS_PREFIT_BUDGET, exog))
            out.push_back({std::move(*c), " (CSS start)"});
    }
    if (config.p < 2) return out;
    const std::vector<double> w = working_series(y_prepared, config);
    const double omega = dominant_frequency(w);
    const std::size_t ar_at = config.k_trend() + config.n_exog;
    for (const auto& [rho, rho_ma] : {std::pair{0.7, 0.5}, std::pair{0.95, 0.9}}) {
        std::vector<double> theta(theta0.begin(), theta0.end());
        std::fill_n(theta.begin() + static_cast<std::ptrdiff_t>(ar_at), config.p + config.q, 0.0);
        put_cycle_pair(theta, config, omega, rho, rho_ma, config.q >= 2);
        out.push_back({carry_mean_path(theta, theta0, config), " (cycle start)"});
    }
    return out;
}

// Runs the named method from x0 (the name is known to be valid);
// `retry_starts` serves the default method only.
Result<StrategyResult> run_method(
    std::string_view method, SarimaxObjective& objective, std::span<const double> x0,
    const SarimaxConfig& config, std::size_t maxiter, bool start_given,
    const std::function<std::vector<LabelledStart>()>& retry_starts) {
    const std::size_t extra = n_starts(config, x0.size());
    if (method == "lbfgsb") return fit_default(objective, x0, config, maxiter, retry_starts);
    if (method == "lbfgsb-multi") return fit_lbfgsb_multi(objective, x0, config, maxiter, extra);
    if (method == "lbfgsb-adaptive")
        return fit_lbfgsb_adaptive_restart(objective, x0, config, maxiter, extra);
    if (method == "lbfgsb-hybrid") return fit_lbfgsb_hybrid(objective, x0, config, maxiter, extra);
    if (method == "lbfgsb-strict" || method == "lbfgsb_single") {
        auto r = run_lbfgsb(objective, x0, compute_bounds(config), maxiter);
        if (!r) return fail(SarimaxError::optimization(r.error()));
        return StrategyResult{std::move(r->x), r->f, r->n_iter, r->converged, "lbfgsb-strict", std::nullopt};
    }
    if (method == "lbfgs") return fit_lbfgs_unbounded(objective, x0, config, maxiter, extra);
    if (method == "bfgs") return fit_bfgs_single(objective, x0, config, maxiter);
    if (method == "trust-region") return fit_trust_region_single(objective, x0, config, maxiter);
    if (method == "profile-trust-region")
        return fit_profile_trust_region(objective, x0, config, maxiter, start_given);
    // "nelder-mead" and "nm".
    auto r = run_nelder_mead(objective, x0, maxiter);
    if (!r) return fail(SarimaxError::optimization(r.error()));
    return StrategyResult{std::move(r->x), r->f, r->n_iter, r->converged, "nelder-mead", std::nullopt};
}

// The CSS value sees neither the trend nor σ², and its box clips both: a
// pre-fit estimate keeps the start's mean path and variance.
std::vector<double> with_start_trend_and_scale(std::vector<double> css,
                                               std::span<const double> start,
                                               const SarimaxConfig& config) {
    if (!config.concentrate_scale && !css.empty() && css.size() == start.size())
        css.back() = start.back();
    return carry_mean_path(css, start, config);
}

bool is_seasonal_arma(const SarimaxConfig& c) { return (c.P > 0 || c.Q > 0) && c.s >= 2; }

}  // namespace

double eval_kf_loglike_constrained(std::span<const double> y_prepared, const SarimaxConfig& config,
                                   std::span<const double> params,
                                   const ExogColumns* exog_prepared) {
    constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
    auto p = SarimaxParams::from_flat(params, config);
    if (!p) return NEG_INF;
    auto e = evaluate(y_prepared, config, *p, exog_prepared);
    if (!e || !std::isfinite(e->loglike)) return NEG_INF;
    return e->loglike;
}

std::optional<std::vector<double>> run_lbfgsb_css(std::span<const double> y,
                                                  const SarimaxConfig& config,
                                                  std::span<const double> x0, std::size_t budget,
                                                  const ExogColumns* exog) {
    const CssObjective objective(std::vector<double>(y.begin(), y.end()),
                                 exog ? std::optional<ExogColumns>(*exog) : std::nullopt, config);
    BoundList box(x0.size(), BoundPair{-CSS_BOX, CSS_BOX});
    auto r = run_lbfgsb_css_objective(objective, x0, std::move(box), budget);
    if (!r) return std::nullopt;
    return std::move(r->x);
}

std::optional<std::vector<double>> run_css_optimization(std::span<const double> y,
                                                        const SarimaxConfig& config,
                                                        std::span<const double> start,
                                                        std::size_t budget,
                                                        const ExogColumns* exog) {
    auto x0 = transform_params_inner(start, config, false);
    if (!x0 || x0->empty()) return std::nullopt;
    if (auto x = run_lbfgsb_css(y, config, *x0, budget, exog)) {
        // No convergence test: a run stopped by its budget still gives a candidate.
        if (auto c = transform_params_inner(*x, config, true))
            return with_start_trend_and_scale(std::move(*c), start, config);
    }
    // Nelder-Mead without a box, from a simplex with steps sized for CSS.
    const CssObjective objective(std::vector<double>(y.begin(), y.end()),
                                 exog ? std::optional<ExogColumns>(*exog) : std::nullopt, config);
    const std::size_t n = x0->size();
    std::vector<std::vector<double>> simplex(n + 1, *x0);
    for (std::size_t i = 0; i < n; ++i) {
        double& v = simplex[i + 1][i];
        v = std::abs(v) > 0.1 ? v + 0.05 * v : v + 0.025;
    }
    SolverSettings settings;
    settings.nm_sd_tolerance = CSS_NM_TOLERANCE;
    const auto outcome = nelder_mead(
        [&](std::span<const double> x) { return objective.cost(x); }, std::move(simplex), settings,
        budget);
    if (!outcome || !outcome->best_param) return std::nullopt;
    auto c = transform_params_inner(*outcome->best_param, config, true);
    if (!c) return std::nullopt;
    return with_start_trend_and_scale(std::move(*c), start, config);
}

std::optional<std::vector<double>> run_sd_warm_start(std::span<const double> y,
                                                     const SarimaxConfig& config,
                                                     const ExogColumns* exog) {
    SarimaxConfig config_sd = config;
    config_sd.simple_differencing = true;
    auto prepared = prepare_endog(y, config_sd, exog);
    if (!prepared) return std::nullopt;
    const ExogColumns* xd = prepared->exog ? &*prepared->exog : nullptr;
    auto start = validate_and_get_start_params(y, config_sd, nullptr, exog);
    if (!start) return std::nullopt;
    if (config.p + config.q + config.P + config.Q > 0) {
        if (auto c = run_css_optimization(y, config_sd, *start, WARM_START_CSS_BUDGET, exog)) {
            const double ll_c = eval_kf_loglike_constrained(prepared->y, config_sd, *c, xd);
            const double ll_s = eval_kf_loglike_constrained(prepared->y, config_sd, *start, xd);
            if (ll_c > ll_s) *start = std::move(*c);
        }
    }
    const SearchCoordinates coordinates =
        SearchCoordinates::for_fit(config_sd, prepared->y, xd, *start);
    auto x0 = coordinates.from_constrained(*start);
    if (!x0) return std::nullopt;
    SarimaxObjective objective(prepared->y, prepared->exog, config_sd, coordinates);
    auto r = fit_lbfgsb_single(objective, *x0, config_sd, WARM_START_MAXITER);
    if (!r) return std::nullopt;
    auto c = coordinates.to_constrained(r->x);
    if (!c) return std::nullopt;
    return make_invertible(*c, config_sd);
}

Result<FitResult> build_fit_result(std::span<const double> y_prepared,
                                   const SarimaxConfig& config, std::vector<double> theta,
                                   std::uint64_t n_iter, bool converged, const std::string& label,
                                   const ExogColumns* exog_prepared) {
    auto params = SarimaxParams::from_flat(theta, config);
    if (!params) return fail(std::move(params.error()));
    FitResult r;
    if (!validate_no_near_cancellation(*params, config.p, config.q, CANCELLATION_DISTANCE)) {
        r.warnings.push_back("near-cancellation detected in fitted ARMA(" +
                             std::to_string(config.p) + "," + std::to_string(config.q) +
                             ") parameters (min inverted-root distance < 0.05). Model may be "
                             "non-identifiable.");
    }
    auto e = evaluate(y_prepared, config, *params, exog_prepared);
    if (!e) return fail(std::move(e.error()));
    r.params = std::move(theta);
    r.loglike = e->loglike;
    r.scale = e->scale;
    fill_criteria(r, config, count_observed(y_prepared));
    r.n_iter = n_iter;
    r.converged = converged;
    r.method = label;
    return r;
}

SearchCoordinates search_coordinates_for(std::string_view method, const SarimaxConfig& config,
                                         std::span<const double> y_prepared,
                                         const ExogColumns* exog_prepared,
                                         std::span<const double> start) {
    if (method == "trust-region" || method == "profile-trust-region")
        return SearchCoordinates::plain(config);
    return SearchCoordinates::for_fit(config, y_prepared, exog_prepared, start);
}

Result<FitResult> build_zero_iter_result(std::span<const double> y_prepared,
                                         const SarimaxConfig& config,
                                         std::span<const double> params, const std::string& label,
                                         const ExogColumns* exog_prepared) {
    auto p = SarimaxParams::from_flat(params, config);
    if (!p) return fail(std::move(p.error()));
    auto e = evaluate(y_prepared, config, *p, exog_prepared);
    if (!e) return fail(std::move(e.error()));
    FitResult r;
    r.params.assign(params.begin(), params.end());
    r.loglike = e->loglike;
    r.scale = e->scale;
    fill_criteria(r, config, count_observed(y_prepared));
    r.n_iter = 0;
    r.converged = params.empty();
    r.method = label;
    return r;
}

Result<FitResult> fit(std::span<const double> y, const SarimaxConfig& config,
                      const std::vector<double>* start_params,
                      std::optional<std::string_view> method_arg,
                      std::optional<std::uint64_t> maxiter_arg, const ExogColumns* exog) {
    const std::string method(method_arg.value_or(DEFAULT_METHOD));
    const std::uint64_t maxiter = maxiter_arg.value_or(DEFAULT_MAXITER);
    if (!known_method(method))
        return fail(SarimaxError::optimization("unknown method: '" + method +
                                               "'. Valid methods: " + method_list()));
    const std::size_t n_params = config.n_params();
    if (start_params != nullptr && start_params->size() != n_params)
        return fail(SarimaxError::invalid_input("start_params length mismatch: expected " +
                                                std::to_string(n_params) + ", got " +
                                                std::to_string(start_params->size())));

    auto prepared = prepare_endog(y, config, exog);
    if (!prepared) return fail(std::move(prepared.error()));
    // Without simple differencing the regressors are used as given.
    const ExogColumns* exog_p =
        config.simple_differencing ? (prepared->exog ? &*prepared->exog : nullptr) : exog;
    const std::span<const double> y_p = prepared->y;

    if (n_params == 0) return build_zero_iter_result(y_p, config, {}, method, exog_p);

    auto start = validate_and_get_start_params(y, config, start_params, exog);
    if (!start) return fail(std::move(start.error()));

    // Pure autoregressions of order 3 or more with a concentrated scale on a
    // complete series: the data-driven start is already the estimate.
    const bool simple_ar = config.k_trend() == 0 && config.p >= 3 && config.q == 0 &&
                           config.P == 0 && config.Q == 0 && config.n_exog == 0 &&
                           start_params == nullptr && method == "lbfgsb" &&
                           config.concentrate_scale && count_observed(y_p) == y_p.size();
    if (simple_ar) {
        auto params = SarimaxParams::from_flat(*start, config);
        if (!params) return fail(std::move(params.error()));
        auto e = evaluate(y_p, config, *params, exog_p);
        if (!e) return fail(std::move(e.error()));
        if (std::isfinite(e->loglike)) {
            FitResult r;
            r.params = std::move(*start);
            r.loglike = e->loglike;
            r.scale = e->scale;
            r.n_obs = count_observed(y_p);
            r.n_params = config.p + 1;
            const auto k = static_cast<double>(r.n_params);
            r.aic = -2.0 * r.loglike + 2.0 * k;
            r.bic = -2.0 * r.loglike + k * std::log(static_cast<double>(r.n_obs));
            r.n_iter = 0;
            r.converged = true;
            r.method = "burg-direct";
            return r;
        }
    }

    if (maxiter == 0) return build_zero_iter_result(y_p, config, *start, method, exog_p);

    if (start_params == nullptr && method != "trust-region") {
        const std::size_t arma = config.p + config.q + config.P + config.Q;
        const bool seasonal = is_seasonal_arma(config);
        // The default strategy starts from the data-driven values and from
        // white noise instead (`fit_default`): on real series a CSS estimate
        // as start found the better optimum less often than those two.
        if (method != DEFAULT_METHOD && arma > 0 && (arma != 1 || seasonal)) {
            if (auto c = run_css_optimization(y, config, *start, CSS_PREFIT_BUDGET, exog)) {
                const double ll_c = eval_kf_loglike_constrained(y_p, config, *c, exog_p);
                const double ll_s = eval_kf_loglike_constrained(y_p, config, *start, exog_p);
                const double margin = seasonal ? CSS_MARGIN_SEASONAL : CSS_MARGIN;
                if (ll_c > ll_s + margin) *start = std::move(*c);
            }
        }
        if (!config.simple_differencing && config.k_states() >= WARM_START_MIN_STATES) {
            if (auto w = run_sd_warm_start(y, config, exog)) {
                const double ll_w = eval_kf_loglike_constrained(y_p, config, *w, exog_p);
                const double ll_s = eval_kf_loglike_constrained(y_p, config, *start, exog_p);
                if (ll_w > ll_s + WARM_START_MARGIN) *start = std::move(*w);
            }
        }
    }

    SearchCoordinates coordinates = search_coordinates_for(method, config, y_p, exog_p, *start);
    auto x0 = coordinates.from_constrained(*start);
    if (!x0) return fail(std::move(x0.error()));
    SarimaxObjective objective(prepared->y,
                               exog_p ? std::optional<ExogColumns>(*exog_p) : std::nullopt, config,
                               coordinates);
    const std::vector<double>& theta0 = *start;
    auto retry_starts = [&]() {
        std::vector<LabelledStart> out;
        if (start_params != nullptr) return out;
        for (auto& candidate : stalled_fit_starts(y, y_p, config, theta0, exog))
            if (auto x = coordinates.from_constrained(candidate.x))
                out.push_back({std::move(*x), std::move(candidate.suffix)});
        return out;
    };
    auto r = run_method(method, objective, *x0, config, static_cast<std::size_t>(maxiter),
                        start_params != nullptr, retry_starts);
    if (!r) return fail(std::move(r.error()));
    auto theta = coordinates.to_constrained(r->x);
    if (!theta) return fail(std::move(theta.error()));
    // The MA part was searched without the invertibility transform: reflect
    // any root outside the unit circle, which leaves the likelihood unchanged.
    if (coordinates.free_ma()) {
        std::vector<double> reflected = make_invertible(*theta, config);
        if (reflected != *theta) r->first_order_optimal.reset();  // the verdict was not at θ
        *theta = std::move(reflected);
    }
    const bool converged =
        r->converged && (r->first_order_optimal ? *r->first_order_optimal
                                                : is_first_order_optimal(y_p, config, *theta, exog_p));
    return build_fit_result(y_p, config, std::move(*theta), r->n_iter, converged, r->label,
                            exog_p);
}

}  // namespace tembrel
