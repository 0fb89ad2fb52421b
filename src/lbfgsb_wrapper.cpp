#include "lbfgsb_wrapper.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
// L-BFGS-B 3.0 (Fortran 77, compiled by gfortran). The character arguments
// `task` and `csave` are CHARACTER*60; gfortran passes their lengths as
// trailing hidden arguments of type size_t, in the order of the strings.
// `lsave` is LOGICAL(4), the integers are INTEGER(4).
void setulb_(const tembrel::LbfgsbInt* n, const tembrel::LbfgsbInt* m, double* x, const double* l,
             const double* u, const tembrel::LbfgsbInt* nbd, double* f, double* g,
             const double* factr, const double* pgtol, double* wa, tembrel::LbfgsbInt* iwa,
             char* task, const tembrel::LbfgsbInt* iprint, char* csave, tembrel::LbfgsbInt* lsave,
             tembrel::LbfgsbInt* isave, double* dsave, std::size_t task_len,
             std::size_t csave_len);

// The library times its own stages for the statistics it prints at a
// high `iprint`, which this wrapper never asks for: its `timer_` reads the
// process's CPU time on every iteration, a system call that sums over every
// thread of the process (a seventh of a small fit's time, and a lock that
// parallel fits share). This definition takes the place of the archive's
// (the build links the static archive, whose timer is a member of its own
// that the linker then leaves out); the statistics read zero.
void timer_(double* ttime) { *ttime = 0.0; }

// The library's only output is Fortran WRITE statements to unit 6: its
// statistics at a high `iprint`, which this wrapper never asks for, and
// one note that it prints whatever `iprint` says, when its line search is
// handed a direction that does not descend ("ascent direction in
// projection gd = …", which the wrapper reports as task code 3 anyway). A
// library must not write to its caller's standard output, so the entry
// points of gfortran's WRITE that the archive calls are defined here, for
// the archive's calls only (the module keeps its symbols to itself), and
// do nothing.
void _gfortran_st_write(void*) {}
void _gfortran_st_write_done(void*) {}
void _gfortran_transfer_array_write(void*, void*, int, std::size_t) {}
void _gfortran_transfer_character_write(void*, const char*, std::size_t) {}
void _gfortran_transfer_integer_write(void*, const void*, int) {}
void _gfortran_transfer_real_write(void*, const void*, int) {}
}

namespace tembrel {

namespace detail {

namespace {

constexpr double CSS_FD_STEP = 1e-7;
constexpr double FD_STEP = 1e-7;

// The error texts of the library in the order of its checks: the input
// checks of `errclb`, then those of the line search `dcsrch`.
constexpr std::string_view ERROR_TEXTS[] = {
    "ERROR: N .LE. 0",
    "ERROR: M .LE. 0",
    "ERROR: FACTR .LT. 0",
    "ERROR: INVALID NBD",
    "ERROR: NO FEASIBLE SOLUTION",
    "ERROR: STP .LT. STPMIN",
    "ERROR: STP .GT. STPMAX",
    "ERROR: INITIAL G .GE. ZERO",
    "ERROR: FTOL .LT. ZERO",
    "ERROR: GTOL .LT. ZERO",
    "ERROR: XTOL .LT. ZERO",
    "ERROR: STPMIN .LT. ZERO",
    "ERROR: STPMAX .LT. STPMIN",
};

constexpr std::string_view WARNING_TEXTS[] = {
    "WARNING: ROUNDING ERRORS PREVENT PROGRESS",
    "WARNING: XTOL TEST SATISFIED",
    "WARNING: STP = STPMAX",
    "WARNING: STP = STPMIN",
};

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Writes a blank-padded Fortran string.
void set_fortran_string(std::array<char, 60>& dest, std::string_view text) {
    dest.fill(' ');
    std::copy(text.begin(), text.end(), dest.begin());
}

bool all_finite(std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

}  // namespace

LbfgsbWorkspace::LbfgsbWorkspace(std::size_t n, LbfgsbInt m)
    : wa(m > 0 ? n * (2 * static_cast<std::size_t>(m) + 5) +
                     static_cast<std::size_t>(m) * (11 * static_cast<std::size_t>(m) + 8)
               : 0,
         0.0),
      iwa(3 * n, 0) {
    set_fortran_string(task, "START");
}

std::int64_t lbfgsb_task_code(std::string_view text) {
    // The library pads its 60 characters with blanks (or NUL). Trimmed by a
    // plain loop: `find_last_not_of` calls memchr once per character, and
    // this runs on every evaluation.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\0')) --end;
    text = text.substr(0, end);

    if (text == "START") return 1;
    if (text == "NEW_X") return 2;
    if (starts_with(text, "ABNO")) return 3;
    if (starts_with(text, "RESTART")) return 4;
    if (text == "FG_LNSRCH") return 11;
    if (text == "FG_START") return 12;
    if (starts_with(text, "FG")) return 10;
    if (text == "CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL") return 21;
    if (text == "CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH") return 22;
    if (starts_with(text, "CONV")) return 20;
    if (starts_with(text, "STOP")) return 30;
    for (std::size_t i = 0; i < std::size(WARNING_TEXTS); ++i)
        if (text == WARNING_TEXTS[i]) return 101 + static_cast<std::int64_t>(i);
    if (starts_with(text, "WARN")) return 100;
    for (std::size_t i = 0; i < std::size(ERROR_TEXTS); ++i)
        if (text == ERROR_TEXTS[i]) return 201 + static_cast<std::int64_t>(i);
    if (starts_with(text, "ERROR")) return 200;
    return 0;
}

std::string lbfgsb_error_message(std::int64_t code) {
    return "L-BFGS-B terminated with error (task code " + std::to_string(code) + ")";
}

std::int64_t lbfgsb_step(LbfgsbWorkspace& ws, const LbfgsbSettings& settings,
                         std::span<double> x, std::span<const double> l,
                         std::span<const double> u, std::span<const LbfgsbInt> nbd, double& f,
                         std::span<double> g) {
    const std::size_t size = x.size();
    TEMBREL_ENSURE(g.size() == size && l.size() == size && u.size() == size &&
                   nbd.size() == size && ws.iwa.size() == 3 * size);
    TEMBREL_ENSURE(size <= static_cast<std::size_t>(std::numeric_limits<LbfgsbInt>::max()));
    const LbfgsbInt n = static_cast<LbfgsbInt>(size);
    // The library checks n > 0 and m > 0 itself (task "ERROR: N .LE. 0" or
    // "ERROR: M .LE. 0") before touching any array; empty vectors may hand
    // out null pointers, so give it a valid one.
    double dummy = 0.0;
    LbfgsbInt idummy = 0;
    setulb_(&n, &settings.m, size ? x.data() : &dummy, size ? l.data() : &dummy,
            size ? u.data() : &dummy, size ? nbd.data() : &idummy, &f, size ? g.data() : &dummy,
            &settings.factr, &settings.pgtol, ws.wa.empty() ? &dummy : ws.wa.data(),
            size ? ws.iwa.data() : &idummy, ws.task.data(), &settings.iprint, ws.csave.data(),
            ws.lsave.data(), ws.isave.data(), ws.dsave.data(), ws.task.size(), ws.csave.size());
    return lbfgsb_task_code(std::string_view(ws.task.data(), ws.task.size()));
}

}  // namespace detail

BoundList compute_bounds(const SarimaxConfig& config) {
    constexpr double COEFF_BOUND = 0.999;
    constexpr double LOG_VARIANCE_FLOOR = -50.0;
    const BoundPair free{std::nullopt, std::nullopt};
    const BoundPair unit{-COEFF_BOUND, COEFF_BOUND};
    const BoundPair& ar = config.enforce_stationarity ? free : unit;
    const BoundPair& ma = config.enforce_invertibility ? free : unit;

    BoundList bounds;
    bounds.reserve(config.n_params());
    bounds.insert(bounds.end(), config.k_trend() + config.n_exog, free);
    bounds.insert(bounds.end(), config.p, ar);
    bounds.insert(bounds.end(), config.q, ma);
    bounds.insert(bounds.end(), config.P, ar);
    bounds.insert(bounds.end(), config.Q, ma);
    if (!config.concentrate_scale) bounds.emplace_back(LOG_VARIANCE_FLOOR, std::nullopt);
    return bounds;
}

void SarimaxLbfgsbEval::operator()(std::span<double> x, double& f, std::span<double> g) const {
    auto negloglike = [this](std::span<const double> at) -> std::optional<double> {
        auto ll = objective->eval_loglike(at);
        if (!ll || !std::isfinite(*ll)) return std::nullopt;
        return -*ll;
    };

    if (*counter >= maxiter) {
        // Out of budget: a zero gradient satisfies the projected-gradient
        // test, so the library stops at its next convergence check.
        *budget_exhausted = true;
        std::fill(g.begin(), g.end(), 0.0);
        f = negloglike(x).value_or(PENALTY_COST);
        return;
    }
    ++*counter;

    if (auto both = objective->eval_negloglike_with_gradient(x);
        both && std::isfinite(both->first) && both->second.size() == g.size() &&
        detail::all_finite(both->second)) {
        f = both->first;
        std::copy(both->second.begin(), both->second.end(), g.begin());
        return;
    }

    const auto f0 = negloglike(x);
    if (!f0) {
        // A point where the likelihood itself fails: the penalty value makes
        // the line search back off, the zero gradient carries no direction.
        f = PENALTY_COST;
        std::fill(g.begin(), g.end(), 0.0);
        return;
    }
    // The analytic gradient failed where the value did not: forward
    // differences, with a failed neighbour counted as no change.
    f = *f0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double saved = x[i];
        const double h = (std::abs(saved) + 1.0) * detail::FD_STEP;
        x[i] = saved + h;
        const double fi = negloglike(x).value_or(f);
        x[i] = saved;
        const double gi = (fi - f) / h;
        g[i] = std::isfinite(gi) ? gi : 0.0;
    }
}

void CssLbfgsbEval::operator()(std::span<double> x, double& f, std::span<double> g) const {
    if (*counter >= budget) {
        *budget_exhausted = true;
        std::fill(g.begin(), g.end(), 0.0);
        f = objective->cost(x);
        return;
    }
    ++*counter;

    f = objective->cost(x);
    if (!std::isfinite(f) || f >= PENALTY_THRESHOLD) {
        f = PENALTY_COST;
        std::fill(g.begin(), g.end(), 0.0);
        return;
    }
    // A CSS value costs one pass of the residual recursion, so central
    // differences (error O(h²)) are affordable; the absolute step suits the
    // unconstrained coordinates, which the pre-fit keeps within ±10.
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double saved = x[i];
        x[i] = saved + detail::CSS_FD_STEP;
        const double up = objective->cost(x);
        x[i] = saved - detail::CSS_FD_STEP;
        const double down = objective->cost(x);
        x[i] = saved;
        const double gi = (up - down) / (2.0 * detail::CSS_FD_STEP);
        g[i] = std::isfinite(gi) ? gi : 0.0;
    }
}

EvalResult<LbfgsbRunResult> run_lbfgsb(const SarimaxObjective& objective,
                                       std::span<const double> x0, BoundList bounds,
                                       std::size_t maxiter) {
    // A screen as long as the budget never pauses the run.
    return run_lbfgsb_screened(objective, x0, std::move(bounds), maxiter, maxiter,
                               [](const LbfgsbRunResult&) { return false; });
}

EvalResult<LbfgsbRunResult> run_lbfgsb_screened(
    const SarimaxObjective& objective, std::span<const double> x0, BoundList bounds,
    std::size_t screen, std::size_t maxiter,
    const std::function<bool(const LbfgsbRunResult&)>& go_on, LbfgsbSettings settings) {
    SarimaxObjective own = objective;  // the copy starts with empty caches
    std::uint64_t counter = 0;
    bool budget_exhausted = false;
    LbfgsbProblem problem(x0, SarimaxLbfgsbEval{&own, maxiter, &counter, &budget_exhausted});
    set_bounds(problem, std::move(bounds));
    LbfgsbState state(std::move(problem), settings);
    const auto finish = [](const auto& s, const EvalResult<std::int64_t>& code,
                           std::uint64_t count, bool exhausted, const SarimaxObjective& evaluated) {
        LbfgsbRunResult r{s.problem.x, s.problem.f, static_cast<std::size_t>(count),
                          *code >= 20 && *code <= 25 && !exhausted, {}};
        if (const std::vector<double>* score = evaluated.score_at(r.x)) r.score = *score;
        return r;
    };
    // Beyond the whole budget there is nothing to screen.
    auto code = minimize(state, [&] { return screen < maxiter && counter == screen; });
    if (!code) return std::unexpected("L-BFGS-B failed: " + code.error());
    if (*code != LBFGSB_PAUSED) return finish(state, code, counter, budget_exhausted, own);
    // The screen's own ending: the same state, out of budget from here on,
    // on a copy of the objective.
    auto screened_state = state;
    SarimaxObjective screened_own = objective;
    std::uint64_t screened_counter = counter;
    bool screened_exhausted = false;
    screened_state.problem.evaluate =
        SarimaxLbfgsbEval{&screened_own, screen, &screened_counter, &screened_exhausted};
    const auto screened_code = minimize(screened_state);
    if (!screened_code) return std::unexpected("L-BFGS-B failed: " + screened_code.error());
    LbfgsbRunResult screened =
        finish(screened_state, screened_code, screened_counter, screened_exhausted, screened_own);
    if (!go_on(screened)) return screened;
    code = minimize(state);
    if (!code) return screened;
    return finish(state, code, counter, budget_exhausted, own);
}

EvalResult<LbfgsbRunResult> run_lbfgsb_css_objective(const CssObjective& objective,
                                                     std::span<const double> x0,
                                                     BoundList bounds, std::size_t budget) {
    const CssObjective own = objective;
    std::uint64_t counter = 0;
    bool budget_exhausted = false;
    LbfgsbProblem problem(x0, CssLbfgsbEval{&own, budget, &counter, &budget_exhausted});
    set_bounds(problem, std::move(bounds));
    LbfgsbState state(std::move(problem));
    auto code = minimize(state);
    if (!code) return std::unexpected(std::move(code.error()));
    return LbfgsbRunResult{state.problem.x, state.problem.f, static_cast<std::size_t>(counter),
                           *code >= 20 && *code <= 25 && !budget_exhausted, {}};
}

}  // namespace tembrel
