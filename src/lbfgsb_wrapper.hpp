#pragma once
// Bound-constrained minimisation by L-BFGS-B 3.0 (Byrd, Lu, Nocedal and Zhu,
// 1995; Morales and Nocedal, 2011) through its reverse-communication entry
// `setulb`, and the two evaluation protocols that connect it to the
// objectives: the exact likelihood with its analytic gradient, and the CSS
// pre-fit with central differences.
//
// `setulb` performs one step of the algorithm per call and leaves a task in
// its character argument: evaluate f and g at x ("FG..."), a new iterate was
// accepted ("NEW_X"), or a final state ("CONV...", "STOP...", "WARNING...",
// "ABNORMAL...", "ERROR..."). The driver turns each task text into an integer
// task code (`detail::lbfgsb_task_code`):
//
//   1 start | 2 new iterate | 3 abnormal termination in the line search |
//   4 restart | 10–15 evaluate | 20–25 convergence | 30–40 stop |
//   100–110 warning | 200–240 input or line-search error
//
// and acts on the code: 2 and 10–15 continue the loop, 3 and 200–240 are
// errors, every other code ends the run and is returned.
//
// Thread safety. Everything `setulb` keeps between calls lives in the save
// areas and workspaces passed to it, which `LbfgsbState` owns per run. The
// installed library keeps no variables of its own: its object file has no
// writable data apart from the two words of the C runtime's start files
// (`nm` lists only read-only constants and code; `.data` and `.bss` are 8
// bytes each), so it has no SAVEd locals and runs on several threads at once
// without a lock. It calls the reference BLAS and LAPACK of the system
// (libblas.so.3 and liblapack.so.3: daxpy, dcopy, ddot, dscal, dpotrf,
// dtrtrs), which are reentrant, and the gfortran runtime only for its CPU
// timer and for printing, which `iprint` = −1 switches off.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "optimizer/objective.hpp"
#include "types.hpp"

namespace tembrel {

/// The Fortran INTEGER and LOGICAL of the library: 32 bits.
using LbfgsbInt = std::int32_t;

/// A bound pair (lower, upper) of one coordinate; an absent side is unbounded.
using BoundPair = std::pair<std::optional<double>, std::optional<double>>;
/// One bound pair per coordinate, in the order of the parameter vector.
using BoundList = std::vector<BoundPair>;

/// The settings of every L-BFGS-B run of the system.
struct LbfgsbSettings {
    /// Number of stored correction pairs.
    LbfgsbInt m = 10;
    /// Relative reduction tolerance on f, multiplied by the machine epsilon
    /// inside `setulb`: the run stops when
    /// (f_k − f_{k+1}) / max(|f_k|, |f_{k+1}|, 1) ≤ factr·ε.
    double factr = 1e7;
    /// Tolerance on the largest component of the projected gradient.
    double pgtol = 1e-5;
    /// Output level of the library; negative prints nothing.
    LbfgsbInt iprint = -1;
};

/// The value of a failed objective evaluation above which the CSS protocol
/// treats the value as failed: a quarter of the largest finite double.
inline constexpr double PENALTY_THRESHOLD = 4.4942328371557893e307;

/// The problem one run works on: the current point x (start vector on entry,
/// final point on exit), the gradient g and value f that the evaluation
/// function writes at x, and the box given by l, u and the bound kinds `nbd`
/// (0 unbounded, 1 lower only, 2 both, 3 upper only), all of length n.
///
/// `Eval` is called as `evaluate(x, f, g)` with x a mutable view of the
/// current point (it may perturb coordinates but must restore them), f and g
/// the outputs.
template <class Eval>
struct LbfgsbProblem {
    LbfgsbProblem(std::span<const double> x0, Eval evaluate_fn)
        : x(x0.begin(), x0.end()),
          g(x0.size(), 0.0),
          l(x0.size(), 0.0),
          u(x0.size(), 0.0),
          nbd(x0.size(), 0),
          evaluate(std::move(evaluate_fn)) {}

    std::vector<double> x;
    std::vector<double> g;
    std::vector<double> l;
    std::vector<double> u;
    std::vector<LbfgsbInt> nbd;
    double f = 0.0;
    Eval evaluate;
};

/// Writes the bound list into the problem: (lo, –) gives l = lo and kind 1,
/// (lo, hi) l = lo, u = hi and kind 2, (–, hi) u = hi and kind 3, (–, –)
/// kind 0. Coordinates beyond the end of the list stay unbounded. A list
/// longer than the problem is an internal fault.
template <class Eval>
void set_bounds(LbfgsbProblem<Eval>& problem, BoundList bounds) {
    TEMBREL_ENSURE(bounds.size() <= problem.x.size());
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        const auto& [lo, hi] = bounds[i];
        if (lo) problem.l[i] = *lo;
        if (hi) problem.u[i] = *hi;
        problem.nbd[i] = lo ? (hi ? 2 : 1) : (hi ? 3 : 0);
    }
}

namespace detail {

/// The workspaces and save areas of one L-BFGS-B run, zeroed at the start:
/// `wa` of n·(2m + 5) + m·(11m + 8) doubles, `iwa` of 3n integers, the two
/// 60-character strings `task` (set to "START") and `csave`, and the save
/// arrays `lsave` (4), `isave` (44) and `dsave` (29).
struct LbfgsbWorkspace {
    LbfgsbWorkspace(std::size_t n, LbfgsbInt m);

    std::vector<double> wa;
    std::vector<LbfgsbInt> iwa;
    std::array<char, 60> task{};
    std::array<char, 60> csave{};
    std::array<LbfgsbInt, 4> lsave{};
    std::array<LbfgsbInt, 44> isave{};
    std::array<double, 29> dsave{};
};

/// One call of `setulb` on the problem's arrays; returns the task code of the
/// task it leaves (see the table at the top of this file).
std::int64_t lbfgsb_step(LbfgsbWorkspace& ws, const LbfgsbSettings& settings,
                         std::span<double> x, std::span<const double> l,
                         std::span<const double> u, std::span<const LbfgsbInt> nbd, double& f,
                         std::span<double> g);

/// The task code of a task text (trailing blanks ignored): "START" 1,
/// "NEW_X" 2, "ABNORMAL_TERMINATION_IN_LNSRCH" 3, "RESTART_FROM_LNSRCH" 4,
/// "FG" 10, "FG_LNSRCH" 11, "FG_START" 12, "CONVERGENCE: NORM_OF_PROJECTED_
/// GRADIENT_<=_PGTOL" 21, "CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH" 22,
/// other "CONV…" 20, "STOP…" 30, "WARNING: ROUNDING ERRORS PREVENT PROGRESS"
/// 101, "WARNING: XTOL TEST SATISFIED" 102, "WARNING: STP = STPMAX" 103,
/// "WARNING: STP = STPMIN" 104, other "WARN…" 100, the thirteen "ERROR: …"
/// texts of the library 201–213 (in the order of its checks: N, M, FACTR,
/// NBD, feasibility, then the line-search checks), other "ERROR…" 200, other
/// "ABNO…" 3, other "FG…" 10; anything else 0.
std::int64_t lbfgsb_task_code(std::string_view task_text);

/// The error message of an error task code.
std::string lbfgsb_error_message(std::int64_t code);

}  // namespace detail

/// One L-BFGS-B run: the problem, the settings, and the per-run workspaces
/// and save areas, allocated once here. `task` is the current task code,
/// 1 (start) until the first `setulb` call.
template <class Eval>
struct LbfgsbState {
    LbfgsbState(LbfgsbProblem<Eval> problem_in, LbfgsbSettings settings_in = {})
        : problem(std::move(problem_in)),
          settings(settings_in),
          workspace(problem.x.size(), settings.m) {}

    LbfgsbProblem<Eval> problem;
    LbfgsbSettings settings;
    detail::LbfgsbWorkspace workspace;
    std::int64_t task = 1;

    /// The library's task text after the last call, without trailing blanks.
    std::string task_text() const {
        std::string_view t(workspace.task.data(), workspace.task.size());
        const auto end = t.find_last_not_of(" \0", std::string_view::npos, 2);
        if (end == std::string_view::npos) return {};
        return std::string(t.substr(0, end + 1));
    }
};

/// What `minimize` returns when `pause` stopped it before an evaluation.
inline constexpr std::int64_t LBFGSB_PAUSED = -1;  // no task maps to it

/// Runs `setulb` until it leaves a final task: after code 2 (new iterate) it
/// is called again, after codes 10–15 the evaluation function writes f and g
/// at x first. Returns the final task code (20–25 convergence, 30–40 stop,
/// 100–110 warning, or another code outside the continuing ones), or
/// `LBFGSB_PAUSED` when `pause()` returned true before an evaluation: the
/// state then still asks for it, and `minimize` on it (or on a copy) goes on
/// from there exactly as an uninterrupted run would.
/// Errors: codes 3 and 200–240 give "L-BFGS-B terminated with error (task
/// code {})".
template <class Eval, class Pause>
[[nodiscard]] EvalResult<std::int64_t> minimize(LbfgsbState<Eval>& state, Pause&& pause) {
    auto& p = state.problem;
    for (;;) {
        if (state.task >= 10 && state.task <= 15) {
            if (pause()) return LBFGSB_PAUSED;
            p.evaluate(std::span<double>(p.x), p.f, std::span<double>(p.g));
        }
        state.task = detail::lbfgsb_step(state.workspace, state.settings, p.x, p.l, p.u, p.nbd,
                                         p.f, p.g);
        const std::int64_t code = state.task;
        if (code == 2 || (code >= 10 && code <= 15)) continue;
        if (code == 3 || (code >= 200 && code <= 240))
            return std::unexpected(detail::lbfgsb_error_message(code));
        return code;
    }
}

/// `minimize` without a pause.
template <class Eval>
[[nodiscard]] EvalResult<std::int64_t> minimize(LbfgsbState<Eval>& state) {
    return minimize(state, [] { return false; });
}

/// The box of the estimation problem, one pair per flat parameter of
/// `config` (length n_params): trend and regression coefficients unbounded;
/// AR and seasonal AR coefficients unbounded under `enforce_stationarity`
/// (the transform keeps them stationary), otherwise within [−0.999, 0.999];
/// MA and seasonal MA coefficients likewise under `enforce_invertibility`;
/// the log-variance (absent under `concentrate_scale`) at least −50.
BoundList compute_bounds(const SarimaxConfig& config);

/// Result of an L-BFGS-B run: the final point x (unconstrained coordinates),
/// the value f last written at it, the number of counted evaluations and
/// whether the library reported convergence within the evaluation budget.
struct LbfgsbRunResult {
    std::vector<double> x;
    double f = 0.0;
    std::size_t n_iter = 0;
    bool converged = false;
    /// The score (constrained flat parameters) at x, when the run's last
    /// analytic evaluation was there; empty otherwise.
    std::vector<double> score;
};

/// The evaluation protocol of `run_lbfgsb` on a `SarimaxObjective`.
///
/// Each request within the budget (`counter` < `maxiter`) increments the
/// counter and takes f and g from the analytic value and gradient; when
/// that fails or is not finite, f = −log-likelihood with forward
/// differences of step (|x_i| + 1)·10⁻⁷ for g, and when the log-likelihood
/// fails too, f = `PENALTY_COST` and g = 0. A request beyond the budget sets
/// `budget_exhausted`, does not count, and returns the value with g = 0, so
/// that the projected-gradient test ends the run at the next opportunity.
struct SarimaxLbfgsbEval {
    SarimaxObjective* objective;
    std::uint64_t maxiter;
    std::uint64_t* counter;
    bool* budget_exhausted;

    void operator()(std::span<double> x, double& f, std::span<double> g) const;
};

/// The evaluation protocol of the CSS pre-fit on a `CssObjective`.
///
/// Within the budget: counts the request, f = css(x), and g by central
/// differences of absolute step 10⁻⁷ (non-finite quotients become 0); a
/// value at or above `PENALTY_THRESHOLD`, or not finite, gives
/// f = `PENALTY_COST` and g = 0. Beyond the budget: sets `budget_exhausted`,
/// f = css(x), g = 0, not counted.
struct CssLbfgsbEval {
    const CssObjective* objective;
    std::uint64_t budget;
    std::uint64_t* counter;
    bool* budget_exhausted;

    void operator()(std::span<double> x, double& f, std::span<double> g) const;
};

/// Minimises the negative log-likelihood of a copy of `objective` (empty
/// caches) from x0 (length n_params) in the box `bounds`, with at most
/// `maxiter` counted value-and-gradient evaluations (`SarimaxLbfgsbEval`).
/// `n_iter` is that count, not the library's iteration count; `converged`
/// is true for final task codes 20–25 when the budget was not exhausted.
/// Errors: "L-BFGS-B failed: L-BFGS-B terminated with error (task code {})".
[[nodiscard]]
EvalResult<LbfgsbRunResult> run_lbfgsb(const SarimaxObjective& objective,
                                       std::span<const double> x0, BoundList bounds,
                                       std::size_t maxiter);

/// `run_lbfgsb` with a screen: the run with budget `maxiter`, except that
/// when it asks for an evaluation beyond the first `screen`, the result that
/// `run_lbfgsb` with budget `screen` would return is finished on a copy of
/// the state and handed to `go_on`. The run goes on from where it stands
/// (returning what `run_lbfgsb` with `maxiter` would) only when that returns
/// true; otherwise, or when going on fails, the screened result is returned.
/// A run that ends within the screen returns as it ended. Saves repeating
/// the screen's evaluations where a screened run is taken further. The run
/// uses `settings` (those of `run_lbfgsb` by default).
/// Errors: those of `run_lbfgsb`, from the screen.
[[nodiscard]]
EvalResult<LbfgsbRunResult> run_lbfgsb_screened(
    const SarimaxObjective& objective, std::span<const double> x0, BoundList bounds,
    std::size_t screen, std::size_t maxiter,
    const std::function<bool(const LbfgsbRunResult&)>& go_on, LbfgsbSettings settings = {});

/// The CSS pre-fit's L-BFGS-B stage: minimises the CSS negative
/// log-likelihood of a copy of `objective` from the unconstrained x0 in the
/// box `bounds` with at most `budget` counted evaluations (`CssLbfgsbEval`).
/// The result fields mean what they mean for `run_lbfgsb`.
/// Errors: "L-BFGS-B terminated with error (task code {})".
[[nodiscard]]
EvalResult<LbfgsbRunResult> run_lbfgsb_css_objective(const CssObjective& objective,
                                                     std::span<const double> x0,
                                                     BoundList bounds, std::size_t budget);

}  // namespace tembrel
