#pragma once
// Unbounded local minimisers of the negative log-likelihood: Nelder-Mead,
// BFGS and L-BFGS (the last two with the line search of Moré and Thuente),
// the runners that configure them for a `SarimaxObjective`, and a central
// finite-difference gradient of the negative log-likelihood.
//
// The solvers are generic over the functions they minimise (they see only a
// cost and, for the quasi-Newton methods, a gradient), so that their
// mechanics can be checked on functions with known minima. Every workspace
// is allocated once per run.

#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "optimizer/objective.hpp"

namespace tembrel {

/// Settings of the three solvers, with the values every run of the system
/// uses. `check` names the first offending field.
struct SolverSettings {
    // Nelder-Mead.
    double nm_reflection = 1.0;   ///< α: x_r = c + α(c − x_worst)
    double nm_expansion = 2.0;    ///< γ: x_e = c + γ(x_r − c)
    double nm_contraction = 0.5;  ///< ρ: x_c = c ± ρ(·), inside and outside
    double nm_shrink = 0.5;       ///< σ: x_i ← x_best + σ(x_i − x_best)
    /// Convergence when the standard deviation of the vertex values is below this.
    double nm_sd_tolerance = 1e-6;

    // BFGS and L-BFGS.
    /// Convergence when the Euclidean norm of the gradient is below this.
    double gradient_tolerance = 1e-5;
    /// Convergence when an iteration changes the cost by less than this.
    double cost_tolerance = 1e-9;
    /// Stored correction pairs of L-BFGS.
    std::size_t lbfgs_memory = 10;

    // The Moré-Thuente line search.
    double ls_sufficient_decrease = 1e-4;  ///< c₁ of φ(α) ≤ φ(0) + c₁·α·φ'(0)
    double ls_curvature = 0.9;             ///< c₂ of |φ'(α)| ≤ c₂·|φ'(0)|
    double ls_step_min = 1.4901161193847656e-8;  ///< √ε
    double ls_step_max = std::numeric_limits<double>::infinity();
    double ls_width_tolerance = 1e-10;  ///< relative width of the bracket that ends the search
    double ls_extrapolation = 4.0;      ///< the bracket grows by at most this factor per trial
    std::size_t ls_max_evaluations = 20;  ///< trials per line search

    /// Empty when the settings are usable, otherwise a message naming the
    /// first bad field, e.g. "'ls_curvature' must satisfy
    /// ls_sufficient_decrease < ls_curvature < 1".
    std::optional<std::string> check() const;
};

/// Why a solver stopped.
enum class StopReason {
    Converged,      ///< its convergence test was met
    MaxIterations,  ///< the iteration cap was reached
    NoProgress,     ///< a line search found no lower value
};

/// What a solver run ends with: the best point and its cost (no point when
/// no cost was a number), the iteration count and the reason for stopping.
struct SolverOutcome {
    std::optional<std::vector<double>> best_param;
    double best_cost = std::numeric_limits<double>::infinity();
    std::size_t n_iter = 0;
    StopReason reason = StopReason::MaxIterations;
};

/// The cost of a point (NaN counts as +∞) and its gradient.
using CostFn = std::function<double(std::span<const double>)>;
using GradientFn = std::function<std::vector<double>(std::span<const double>)>;

/// Iterations. For all three solvers, `maxiter` = 0 runs no iteration and
/// reports not converged, whatever the start. Otherwise the convergence
/// tests are applied to the start (Nelder-Mead: the initial simplex) and
/// after every iteration, and the cap after them, so a run that converges
/// on its last allowed iteration reports convergence.
///
/// Nelder-Mead (Nelder and Mead, 1965, in the formulation of Lagarias,
/// Reeds, Wright and Wright, 1998): one iteration is one reflection,
/// expansion, contraction or shrink of the simplex. Convergence: the
/// population standard deviation of the n + 1 vertex values is below
/// `nm_sd_tolerance`. `simplex` holds n + 1 vertices of length n.
/// The outcome has no point when no vertex value is finite.
/// Errors: settings that fail `check`.
[[nodiscard]]
EvalResult<SolverOutcome> nelder_mead(const CostFn& cost, std::vector<std::vector<double>> simplex,
                                      const SolverSettings& settings, std::size_t maxiter);

/// BFGS from x0 with the initial inverse Hessian `h0` (n × n, column-major;
/// Nocedal and Wright, 2006, algorithm 6.1). One iteration is a search
/// direction, a Moré-Thuente line search along it (Moré and Thuente, 1994)
/// and the update of the inverse Hessian. Convergence: ‖g‖₂ below
/// `gradient_tolerance`, or an iteration that changes the cost by less than
/// `cost_tolerance`. A direction that is not one of descent resets the
/// matrix to `h0`; a line search that finds no lower value stops the run
/// (`NoProgress`).
/// Errors: settings that fail `check`; a cost at x0 that is not finite, a
/// gradient at x0 that is not finite or not of the length of x0.
[[nodiscard]]
EvalResult<SolverOutcome> bfgs(const CostFn& cost, const GradientFn& gradient,
                               std::span<const double> x0, std::span<const double> h0,
                               const SolverSettings& settings, std::size_t maxiter);

/// L-BFGS from x0 with `lbfgs_memory` correction pairs (Nocedal, 1980; the
/// two-loop recursion, with the initial matrix γI, γ = sᵀy/yᵀy of the newest
/// pair); the first step has length at most 1. Iterations, convergence and
/// failures as for `bfgs`; a direction that is not one of descent clears
/// the stored pairs.
[[nodiscard]]
EvalResult<SolverOutcome> lbfgs(const CostFn& cost, const GradientFn& gradient,
                                std::span<const double> x0, const SolverSettings& settings,
                                std::size_t maxiter);

/// A runner's result: the best point (unconstrained coordinates), its value
/// as `cost` returned it, the solver iterations and whether the solver's
/// convergence test was met.
struct RunnerResult {
    std::vector<double> x;
    double f = 0.0;
    std::size_t n_iter = 0;
    bool converged = false;
};

/// The n + 1 vertices of a start simplex around x0 (length n): vertex 0 is
/// x0, vertex i changes coordinate i − 1 from v to v + relative_step·v when
/// |v| > threshold, otherwise to v + absolute_step.
std::vector<std::vector<double>> initial_simplex(std::span<const double> x0, double threshold,
                                                 double relative_step, double absolute_step);

/// Nelder-Mead on `cost` of a copy of `objective`, from
/// `initial_simplex(x0, 1e-8, 0.05, 0.00025)`; at most `maxiter` iterations.
/// Errors: "Nelder-Mead failed: {}", "Nelder-Mead: no best parameter found".
[[nodiscard]]
EvalResult<RunnerResult> run_nelder_mead(const SarimaxObjective& objective,
                                         std::span<const double> x0, std::size_t maxiter);

/// BFGS on `cost` and `gradient` of a copy of `objective`, starting with the
/// inverse Hessian `bfgs_initial_inverse_hessian` of the analytic gradient
/// at x0 (of ones when that fails); at most `maxiter` iterations.
/// Errors: "BFGS failed: {}", "BFGS: no best parameter found".
[[nodiscard]]
EvalResult<RunnerResult> run_bfgs(const SarimaxObjective& objective, std::span<const double> x0,
                                  std::size_t maxiter);

/// L-BFGS on `cost` and `gradient` of a copy of `objective`; at most
/// `maxiter` iterations.
/// Errors: "L-BFGS failed: {}", "L-BFGS: no best parameter found".
[[nodiscard]]
EvalResult<RunnerResult> run_lbfgs(const SarimaxObjective& objective, std::span<const double> x0,
                                   std::size_t maxiter);

/// The diagonal of the initial inverse Hessian of `run_bfgs` from the start
/// gradient g0: 0.1 / max(|g0_i|, 0.001), with NaN entries counted as 0.001.
/// The step −H₀g₀ then moves each coordinate by about 0.1.
std::vector<double> bfgs_initial_inverse_hessian(std::span<const double> g0);

/// The central difference (ll(x − h e_i) − ll(x + h e_i)) / 2h of the
/// negative log-likelihood, h = (|x_i| + 1)·eps, for each coordinate.
/// Errors: the message of the first failing `eval_loglike`.
[[nodiscard]]
EvalResult<std::vector<double>> finite_diff_grad_negll(SarimaxObjective& objective,
                                                       std::span<const double> x, double eps);

}  // namespace tembrel
