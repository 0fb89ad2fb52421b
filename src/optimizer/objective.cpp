/*
 * Turns a SARIMAX likelihood into the cost and gradient an optimiser needs. A search vector x maps
 * through the search coordinates to constrained flat parameters, then to SarimaxParams, a
 * state-space system and a Kalman start, and the filter gives the log-likelihood. The StateSpace
 * is borrowed from system_cache_ for each pass and must be handed back with restore_system, so the
 * next pass refreshes it instead of rebuilding it. gradient stores value and gradient per point,
 * which a following cost at the same point reuses. The file also holds a first-order convergence
 * test and a conditional-sum-of-squares objective.
 */
#include "optimizer/objective.hpp"

#include <algorithm>
#include <cmath>

#include "css.hpp"
#include "initialization.hpp"
#include "lbfgsb_wrapper.hpp"
#include "optimizer/transforms.hpp"
#include "pipeline.hpp"
#include "score.hpp"

namespace tembrel {

namespace {
// A relative step: h = (|x_i| + 1)·1e-7, so x_i = 2 gives h = 3e-7 and x_i = 0 gives 1e-7.
constexpr double FD_STEP = 1e-7;

// Empty vectors count as finite.
bool all_finite(const std::vector<double>& v) {
    for (double x : v)
        if (!std::isfinite(x)) return false;
    return true;
}
}  // namespace

// Multiplies the gradient g by the transposed Jacobian of the parameter transform at x, and turns
// a transform error into its display string.
EvalResult<std::vector<double>> apply_transform_jacobian(std::span<const double> g,
                                                         std::span<const double> x,
                                                         const SarimaxConfig& config) {
    auto out = transform_jacobian_t_vec(x, config, g);
    if (!out) return std::unexpected(out.error().display());
    return std::move(*out);
}

SarimaxObjective::SarimaxObjective(std::vector<double> endog, std::optional<ExogColumns> exog,
                                   SarimaxConfig config)
    : SarimaxObjective(std::move(endog), std::move(exog), config,
                       SearchCoordinates::plain(config)) {}

SarimaxObjective::SarimaxObjective(std::vector<double> endog, std::optional<ExogColumns> exog,
                                   SarimaxConfig config, SearchCoordinates coordinates)
    : endog_(std::move(endog)),
      exog_(std::move(exog)),
      config_(config),
      coordinates_(std::move(coordinates)) {}

// Copies only the data, config and coordinates; the evaluation cache, the borrowed system, the
// pass count and the stored score are not copied.
SarimaxObjective::SarimaxObjective(const SarimaxObjective& other)
    : endog_(other.endog_),
      exog_(other.exog_),
      config_(other.config_),
      coordinates_(other.coordinates_) {}

// The caches describe the old data and coordinates, so they are dropped along with the pass count
// and the stored score.
SarimaxObjective& SarimaxObjective::operator=(const SarimaxObjective& other) {
    if (this != &other) {
        endog_ = other.endog_;
        exog_ = other.exog_;
        config_ = other.config_;
        coordinates_ = other.coordinates_;
        eval_cache_.reset();
        system_cache_.reset();
        filter_passes_ = 0;
        has_score_ = false;
    }
    return *this;
}

EvalResult<SarimaxObjective::Pipeline> SarimaxObjective::eval_pipeline(std::span<const double> x) {
    auto flat = coordinates_.to_constrained(x);
    if (!flat) return std::unexpected(flat.error().display());
    auto params = SarimaxParams::from_flat(*flat, config_);
    if (!params) return std::unexpected(params.error().display());
    const ExogColumns* exog = exog_ ? &*exog_ : nullptr;

    // Moving out of an optional leaves it engaged, so the reset is needed before restore_system's
    // check that the slot is empty can pass.
    std::optional<StateSpace> system = std::move(system_cache_);
    system_cache_.reset();
    if (system) {
        // A returned system is refreshed with the new parameters; only the first pass, or one
        // after an error that lost the system, builds a new one.
        system->refresh(config_, *params, exog);
    } else {
        auto built = StateSpace::new_(config_, *params, endog_.size(), exog);
        if (!built) return std::unexpected(built.error().display());
        system = std::move(*built);
    }
    KalmanInit init = KalmanInit::from_config_default(*system, config_);
    const bool finite = std::all_of(flat->begin(), flat->end(),
                                    [](double v) { return std::isfinite(v); });
    if (config_.enforce_stationarity && finite && init.kind != KalmanInit::Kind::Stationary) {
        // The stationary start failed at finite parameters (an AR root on the
        // unit circle after rounding, or too close to it to solve): the
        // fallback start drops the first observations from the likelihood,
        // whose value then jumps up, and an optimiser would run to that
        // artifact. Non-finite parameters are left to the filter's own error.
        restore_system(std::move(*system));
        return std::unexpected(std::string(NON_STATIONARY_START));
    }
    // The system now belongs to the Pipeline, and the caller must return it with restore_system
    // before the next eval_pipeline.
    return Pipeline{std::move(*params), std::move(*system), std::move(init), std::move(*flat)};
}

// Each system that eval_pipeline takes out must come back exactly once; a second restore without a
// take in between fails the check.
void SarimaxObjective::restore_system(StateSpace&& system) {
    TEMBREL_ENSURE(!system_cache_.has_value());
    system_cache_ = std::move(system);
}

// Counts one filter pass and does not return the system; the caller does that. A non-finite
// log-likelihood is reported as an error.
EvalResult<double> SarimaxObjective::run_filter(Pipeline& pipeline) {
    ++filter_passes_;
    auto out = kalman_loglike(endog_, pipeline.system, pipeline.init, config_.concentrate_scale);
    if (!out) return std::unexpected(out.error().display());
    if (!std::isfinite(out->loglike)) return std::unexpected(std::string("non-finite log-likelihood"));
    return out->loglike;
}

EvalResult<double> SarimaxObjective::eval_loglike(std::span<const double> x) {
    auto pipeline = eval_pipeline(x);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    auto ll = run_filter(*pipeline);
    // The system goes back whether or not the filter succeeded.
    restore_system(std::move(pipeline->system));
    return ll;
}

EvalResult<std::pair<double, std::vector<double>>> SarimaxObjective::eval_negloglike_with_gradient(
    std::span<const double> x) {
    auto pipeline = eval_pipeline(x);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    // The tangent-linear pass follows the filter's path and gives its value
    // bit for bit, so one pass serves both.
    ++filter_passes_;
    if (auto both = loglike_and_score(endog_, pipeline->system, pipeline->init, config_,
                                      pipeline->params, config_.concentrate_scale,
                                      exog_ ? &*exog_ : nullptr);
        both && std::isfinite(both->first)) {
        // The score stored for score_at is the one for the constrained parameters, taken before
        // negation; only the pulled-back copy is negated.
        restore_system(std::move(pipeline->system));
        auto gu = coordinates_.pull_back(x, pipeline->flat, both->second);
        if (!gu) return std::unexpected(gu.error().display());
        score_point_.assign(x.begin(), x.end());
        score_.swap(both->second);
        has_score_ = true;
        // The optimisers minimise, so both value and gradient are those of the negative
        // log-likelihood.
        for (double& v : *gu) v = -v;
        return std::pair{-both->first, std::move(*gu)};
    }
    // A failure: the filter and the score one after the other, so that the
    // message names the step that failed.
    auto ll = run_filter(*pipeline);
    if (!ll) {
        restore_system(std::move(pipeline->system));
        return std::unexpected(std::move(ll.error()));
    }
    // negated_score returns the system on both its success and error paths.
    auto gu = negated_score(*pipeline, x);
    if (!gu) return std::unexpected(std::move(gu.error()));
    return std::pair{-*ll, std::move(*gu)};
}

EvalResult<std::vector<double>> SarimaxObjective::analytical_gradient_negloglike(
    std::span<const double> x) {
    auto pipeline = eval_pipeline(x);
    if (!pipeline) return std::unexpected(std::move(pipeline.error()));
    return negated_score(*pipeline, x);
}

EvalResult<std::vector<double>> SarimaxObjective::negated_score(Pipeline& pipeline,
                                                                std::span<const double> x) {
    // The system is restored before g is checked, so a failed score still leaves the cache
    // refillable.
    auto g = score(endog_, pipeline.system, pipeline.init, config_, pipeline.params,
                   config_.concentrate_scale, exog_ ? &*exog_ : nullptr);
    restore_system(std::move(pipeline.system));
    if (!g) return std::unexpected(g.error().display());
    auto gu = coordinates_.pull_back(x, pipeline.flat, *g);
    if (!gu) return std::unexpected(gu.error().display());
    for (double& v : *gu) v = -v;
    return std::move(*gu);
}

// Matches only on identical length and elementwise equality with the last successful combined
// pass; any other point gives nullptr.
const std::vector<double>* SarimaxObjective::score_at(std::span<const double> x) const {
    if (!has_score_ || !std::equal(x.begin(), x.end(), score_point_.begin(), score_point_.end()))
        return nullptr;
    return &score_;
}

// Exact comparison, so a point that differs in its last bit misses the cache.
bool SarimaxObjective::cache_matches(std::span<const double> x) const {
    if (!eval_cache_ || eval_cache_->point.size() != x.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!(eval_cache_->point[i] == x[i])) return false;  // NaN never matches
    return true;
}

double SarimaxObjective::cost(std::span<const double> x) {
    // Only gradient fills the cache, so cost is cheap right after gradient at the same point; a
    // failed evaluation costs PENALTY_COST.
    if (cache_matches(x)) return eval_cache_->value;
    auto ll = eval_loglike(x);
    return ll ? -*ll : PENALTY_COST;
}

// Three tiers: the combined value-and-gradient pass (the only one that fills the cache), then the
// score alone, then finite differences.
std::vector<double> SarimaxObjective::gradient(std::span<const double> x) {
    if (cache_matches(x)) return eval_cache_->grad;
    if (auto both = eval_negloglike_with_gradient(x);
        both && std::isfinite(both->first) && all_finite(both->second)) {
        eval_cache_ = CachedEval{std::vector<double>(x.begin(), x.end()), both->second, both->first};
        return std::move(both->second);
    }
    if (auto g = analytical_gradient_negloglike(x); g && all_finite(*g)) return std::move(*g);

    // Last resort: finite differences of the cost.
    std::vector<double> point(x.begin(), x.end());
    std::vector<double> g(point.size(), 0.0);
    // This cost cannot hit the cache, since the cache did not match x above.
    const double f0 = cost(point);
    for (std::size_t i = 0; i < point.size(); ++i) {
        const double saved = point[i];
        const double h = (std::abs(saved) + 1.0) * FD_STEP;
        point[i] = saved + h;
        const double f_up = cost(point);
        double gi = (f_up - f0) / h;
        // When the forward difference is not finite, a central difference (f_up − f_down)/(2h) is
        // tried, and 0 when that also fails.
        if (!std::isfinite(gi)) {
            point[i] = saved - h;
            gi = (f_up - cost(point)) / (2.0 * h);
            if (!std::isfinite(gi)) gi = 0.0;
        }
        g[i] = gi;
        // Restoring the coordinate keeps each difference one-dimensional.
        point[i] = saved;
    }
    return g;
}

namespace {

// The stated convergence test of a fit. At θ the log-likelihood's gradient is
// taken in the fit coordinates around θ, where a unit step in any coordinate
// changes the log-likelihood by about n_obs/2 times its square near a
// maximum, so one tolerance serves every coordinate and every data scale: no
// component may exceed FIRST_ORDER_TOL·√n_obs (n_obs the observed values,
// missing ones add no term), which bounds the gain still
// available along any one coordinate to about FIRST_ORDER_TOL²/2. A
// component whose coordinate sits on its bound counts only when it points
// into the box.
constexpr double FIRST_ORDER_TOL = 1e-2;

}  // namespace

// Uses the given score at theta, or builds a fresh system and computes it, then pulls it back to
// the fit coordinates around theta; any failed step reports not optimal.
bool is_first_order_optimal(std::span<const double> y_prepared, const SarimaxConfig& config,
                            std::span<const double> theta, const ExogColumns* exog_prepared,
                            const std::vector<double>* score_at_theta) {
    std::optional<std::vector<double>> computed;
    if (score_at_theta == nullptr) {
        auto params = SarimaxParams::from_flat(theta, config);
        if (!params) return false;
        auto system = StateSpace::new_(config, *params, y_prepared.size(), exog_prepared);
        if (!system) return false;
        const KalmanInit init = KalmanInit::from_config_default(*system, config);
        auto g = score(y_prepared, *system, init, config, *params, config.concentrate_scale,
                       exog_prepared);
        if (!g) return false;
        computed = std::move(*g);
    }
    const std::vector<double>& g = computed ? *computed : *score_at_theta;
    const SearchCoordinates coordinates =
        SearchCoordinates::for_fit(config, y_prepared, exog_prepared, theta);
    auto z = coordinates.from_constrained(theta);
    if (!z) return false;
    auto gz = coordinates.pull_back(*z, g);
    if (!gz) return false;
    const BoundList bounds = compute_bounds(config);
    // For example, 400 observed values give tol = 0.01·20 = 0.2.
    const double tol = FIRST_ORDER_TOL * std::sqrt(static_cast<double>(count_observed(y_prepared)));
    for (std::size_t i = 0; i < gz->size(); ++i) {
        double gi = (*gz)[i];
        const auto& [lo, hi] = bounds[i];
        // The score is an ascent direction: a negative component at a lower bound, or a positive
        // one at an upper bound, points out of the box and is ignored.
        if (lo && (*z)[i] <= *lo && gi < 0.0) gi = 0.0;
        if (hi && (*z)[i] >= *hi && gi > 0.0) gi = 0.0;
        // Written as !(… <= tol) so that a NaN component fails the test.
        if (!(std::abs(gi) <= tol)) return false;
    }
    return true;
}

CssObjective::CssObjective(std::vector<double> endog, std::optional<ExogColumns> exog,
                           SarimaxConfig config)
    : endog_(std::move(endog)), exog_(std::move(exog)), config_(config) {}

// Stateless and const: transforms x, evaluates the conditional-sum-of-squares log-likelihood, and
// maps any failed step or non-finite value to PENALTY_COST.
double CssObjective::cost(std::span<const double> x) const {
    auto flat = transform_params_inner(x, config_, true);
    if (!flat) return PENALTY_COST;
    auto params = SarimaxParams::from_flat(*flat, config_);
    if (!params) return PENALTY_COST;
    const double ll = css_loglike_with_exog(endog_, config_, *params, exog_ ? &*exog_ : nullptr);
    return std::isfinite(ll) ? -ll : PENALTY_COST;
}

}  // namespace tembrel
