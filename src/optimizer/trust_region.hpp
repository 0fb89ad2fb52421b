#pragma once
// Trust-region minimisation of the negative log-likelihood with a BFGS
// inverse-Hessian model, on the full parameter vector or on the profiled one
// (regression coefficients concentrated out by GLS).
//
// Each iteration takes the quasi-Newton step s = −H·g, cut back to the trust
// radius Δ, and judges it by ρ = (f − f(x + s)) / (−gᵀs), the achieved over
// the linearly predicted decrease. No Hessian is formed and no line search
// is made; H starts diagonal and is refined by the BFGS update of accepted
// steps.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "error.hpp"
#include "linalg.hpp"
#include "optimizer/objective.hpp"
#include "optimizer/strategy.hpp"
#include "types.hpp"

namespace tembrel {

/// A trust-region step: s (n), its Euclidean norm, and the decrease −gᵀs
/// that the linear model predicts, floored at 10⁻³⁰ (also for NaN).
struct TrustRegionStep {
    std::vector<double> s;
    double step_norm = 0.0;
    double predicted_decrease = 0.0;
};

/// s = −H·g, scaled back to length Δ when it is longer. H is n × n, g of length n.
TrustRegionStep trust_region_step(const MatrixXd& h, std::span<const double> g, double radius);

/// The trust-region iteration on the full unconstrained vector of
/// `objective`, with central finite-difference gradients (step factor 10⁻⁵),
/// at most `maxiter` iterations (rejected steps count), followed, when the
/// model has regressors, by a coordinate search over their coefficients.
/// Label "trust-region". When the start cannot be evaluated (value or
/// gradient), Nelder-Mead from x0 takes over, labelled "nelder-mead
/// (fallback)".
/// Errors: `Optimization` with the Nelder-Mead message when that fails too.
[[nodiscard]] Result<StrategyResult> fit_trust_region_single(SarimaxObjective& objective,
                                                             std::span<const double> x0,
                                                             const SarimaxConfig& config,
                                                             std::size_t maxiter);

/// The trust-region iteration on the profiled vector (x without the
/// regression coefficients) of the objective's data, with the analytic
/// gradient (central differences when it fails); without regressors it is
/// `fit_trust_region_single`. Unless `start_values_given`, a run of
/// `fit_trust_region_single` with ¾ of the budget warm-starts it; `n_iter`
/// counts both. Returns the full vector with the GLS coefficients, label
/// "profile-trust-region".
/// Errors: `InvalidInput` "profile-trust-region requires exog columns when
/// n_exog > 0"; `Optimization` "profile-trust-region: initial cost failed:
/// {}", "profile-trust-region: initial gradient failed: {}",
/// "profile-trust-region: gradient len {} != n {}", or the message of the
/// final profiled evaluation.
[[nodiscard]] Result<StrategyResult> fit_profile_trust_region(SarimaxObjective& objective,
                                                              std::span<const double> x0,
                                                              const SarimaxConfig& config,
                                                              std::size_t maxiter,
                                                              bool start_values_given);

namespace detail {

/// The cost the iteration sees; a failed evaluation is +∞.
using TrustRegionCost = std::function<double(std::span<const double>)>;
/// The gradient the iteration sees; nothing when it cannot be computed.
using TrustRegionGradient =
    std::function<std::optional<std::vector<double>>(std::span<const double>)>;

/// The state of the iteration for a problem of dimension n.
struct TrustRegionState {
    std::vector<double> x;  ///< current point
    double f = 0.0;         ///< cost at x
    std::vector<double> g;  ///< gradient at x, or the last one that could be computed
    MatrixXd h;             ///< inverse-Hessian approximation, n × n, symmetric
    double radius = 0.0;    ///< Δ
    double radius0 = 0.0;   ///< Δ0, restored by a restart
    std::size_t fails = 0;     ///< consecutive rejected steps
    std::size_t restarts = 0;  ///< radius restarts made
    std::uint64_t k = 0;       ///< iterations made
};

/// H = diag(0.1 / max(|g0_j|, 0.001)) (NaN counting as 0.001), Δ0 = 0.2·√n.
TrustRegionState trust_region_start(std::vector<double> x0, double f0, std::vector<double> g0);

/// One pass of the loop body: the stopping tests (n = 0, ‖g‖₂ < 10⁻⁵, a
/// third collapse of the radius below 10⁻⁸), the radius restart, then one
/// trial step with its radius rule, acceptance and BFGS update. Returns
/// false, without taking a step, when a stopping test ends the iteration
/// (which then counts as converged).
bool trust_region_iterate(TrustRegionState& state, const TrustRegionCost& cost,
                          const TrustRegionGradient& gradient);

/// The iteration's result.
struct TrustRegionOutcome {
    std::vector<double> x;
    double f = 0.0;
    std::uint64_t n_iter = 0;
    bool converged = false;
};

/// Runs the iteration from (x0, f0, g0) for at most `budget` iterations.
/// When the budget ends it, converged = n = 0 or ‖g‖₂ < 10⁻³.
TrustRegionOutcome trust_region_minimize(const TrustRegionCost& cost,
                                         const TrustRegionGradient& gradient,
                                         std::vector<double> x0, double f0,
                                         std::vector<double> g0, std::uint64_t budget);

/// The start of `fit_trust_region_single`: the cost and the finite-difference
/// gradient at x0. Errors (messages): "trust-region: initial cost failed: {}",
/// "trust-region: initial gradient failed: {}", "trust-region: gradient len
/// {} != n {}".
struct SingleStart {
    double f0 = 0.0;
    std::vector<double> g0;
};
EvalResult<SingleStart> trust_region_single_start(SarimaxObjective& objective,
                                                  std::span<const double> x0);

/// Passes of the coordinate search for `n_exog` regressors: min(max(n_exog + 1, 2), 6).
std::size_t exog_search_passes(std::size_t n_exog);
/// The least gain a coordinate move must bring at cost v: max(max(|v|, 1)·10⁻⁹, 10⁻⁸).
double exog_gain_threshold(double v);
/// The spread of a series for the probe width: the sample standard
/// deviation of its observed (non-NaN) values, at least `floor`; 1 for fewer
/// than two observed values, a non-positive
/// variance or a non-finite deviation.
double series_scale(std::span<const double> values, double floor);
/// The first probe half-width at coefficient c: 0.25·max(|c|, ratio, 1),
/// where ratio = max(s_y / s_x, 1) compares the series with the regressor.
double exog_probe_width(double c, double ratio);

/// A minimum found on an interval.
struct LineMinimum {
    double x = 0.0;
    double f = 0.0;
};
/// Brent's minimisation without derivatives (Brent, 1973, ch. 5): golden
/// section with parabolic interpolation on [lo, hi], relative tolerance
/// 10⁻⁵ plus an absolute 2^−26, at most 40 evaluations after the first.
LineMinimum brent_minimize(const std::function<double(double)>& f, double lo, double hi);

/// The coordinate search over the regression coefficients of (x, f), a
/// result of the iteration on `objective`: probes each coefficient on both
/// sides, walks downhill with doubling steps and polishes the bracket with
/// `brent_minimize`; repeats while a pass brings a real gain. Moves x and f
/// only to lower values of −`eval_loglike`.
void exog_coordinate_search(SarimaxObjective& objective, const SarimaxConfig& config,
                            std::vector<double>& x, double& f);

}  // namespace detail

}  // namespace tembrel
