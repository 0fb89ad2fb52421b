// The L-BFGS-B driver: task codes, bounds, the evaluation protocols, runs on
// real likelihoods, and runs on several threads at once.

#include "lbfgsb_wrapper.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <thread>

#include "optimizer/transforms.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

// y_t = phi·y_{t−1} + e_t + theta·e_{t−1}, e_t ~ N(0, scale²), from y_0 = 0.
std::vector<double> arma11_series(std::size_t n, double phi, double theta, double scale,
                                  unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double prev_y = 0.0, prev_e = 0.0;
    for (auto& v : y) {
        const double e = scale * normal(rng);
        v = phi * prev_y + e + theta * prev_e;
        prev_y = v;
        prev_e = e;
    }
    return y;
}

// Central differences of the negative log-likelihood, Richardson-extrapolated
// (error O(h⁴)): a gradient that does not go through the analytic score.
std::vector<double> numeric_gradient(SarimaxObjective& objective, std::vector<double> x) {
    std::vector<double> g(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        auto central = [&](double h) {
            const double saved = x[i];
            x[i] = saved + h;
            const double up = -*objective.eval_loglike(x);
            x[i] = saved - h;
            const double down = -*objective.eval_loglike(x);
            x[i] = saved;
            return (up - down) / (2 * h);
        };
        g[i] = (4 * central(1e-4) - central(2e-4)) / 3;
    }
    return g;
}

double max_abs(const std::vector<double>& v) {
    double m = 0.0;
    for (double a : v) m = std::max(m, std::abs(a));
    return m;
}

// f = Σ (x_i − c_i)² with its exact gradient.
struct Quadratic {
    std::vector<double> centre;
    double sign = 1.0;  // −1 hands the library an ascent direction as gradient
    void operator()(std::span<double> x, double& f, std::span<double> g) const {
        f = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            f += (x[i] - centre[i]) * (x[i] - centre[i]);
            g[i] = sign * 2.0 * (x[i] - centre[i]);
        }
    }
};

}  // namespace

// The table pins the whole mapping. Start, new-point and line-search texts get single digits,
// evaluation requests get 10 to 12, the two convergence texts get 21 and 22, and the evaluation
// limit gets 30. Warnings get codes in the 100s and errors in the 200s. An error text not listed
// gets 200, and an empty text gets 0.
TEST(lbfgsb_wrapper_test, task_texts_map_onto_codes) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {"START", 1},
        {"NEW_X", 2},
        {"ABNORMAL_TERMINATION_IN_LNSRCH", 3},
        {"RESTART_FROM_LNSRCH", 4},
        {"FG", 10},
        {"FG_LNSRCH", 11},
        {"FG_START", 12},
        {"CONVERGENCE: NORM_OF_PROJECTED_GRADIENT_<=_PGTOL", 21},
        {"CONVERGENCE: REL_REDUCTION_OF_F_<=_FACTR*EPSMCH", 22},
        {"STOP: TOTAL NO. of f AND g EVALUATIONS EXCEEDS LIMIT", 30},
        {"WARNING: ROUNDING ERRORS PREVENT PROGRESS", 101},
        {"WARNING: STP = STPMIN", 104},
        {"ERROR: N .LE. 0", 201},
        {"ERROR: NO FEASIBLE SOLUTION", 205},
        {"ERROR: STPMAX .LT. STPMIN", 213},
        {"ERROR: SOMETHING ELSE", 200},
        {"", 0},
    };
    for (const auto& [text, code] : cases) {
        SCOPED_TRACE(text);
        // Fortran strings arrive blank-padded to their declared length.
        std::string padded(text);
        // Every text here is shorter than 60 characters, so each case really gets trailing blanks,
        // and lbfgsb_task_code must strip them before it matches.
        padded.resize(60, ' ');
        EXPECT_EQ(detail::lbfgsb_task_code(padded), code);
    }
}

TEST(lbfgsb_wrapper_test, bounds_are_written_per_kind_and_a_short_list_leaves_the_rest_free) {
    // This problem is only inspected and never minimised, so the default Quadratic with an empty
    // centre is never evaluated.
    LbfgsbProblem problem(std::vector<double>(5, 0.0), Quadratic{});
    // Four pairs for five coordinates. Lower-only maps to 1, both sides to 2, upper-only to 3 and
    // neither to 0, and the unlisted fifth coordinate also gets 0.
    set_bounds(problem, BoundList{{-1.0, std::nullopt}, {-2.0, 2.0}, {std::nullopt, 3.0},
                                  {std::nullopt, std::nullopt}});
    EXPECT_EQ(problem.nbd, (std::vector<LbfgsbInt>{1, 2, 3, 0, 0}));
    // Only the sides that were given are checked; what l and u hold for an absent side is not
    // asserted.
    EXPECT_EQ(problem.l[0], -1.0);
    EXPECT_EQ(problem.l[1], -2.0);
    EXPECT_EQ(problem.u[1], 2.0);
    EXPECT_EQ(problem.u[2], 3.0);

    // A run with only the first coordinate bounded: the bound is active
    // there, the other coordinates reach the unconstrained minimum.
    LbfgsbProblem run(std::vector<double>{0.0, 0.0, 0.0}, Quadratic{{2.0, -3.0, 50.0}});
    set_bounds(run, BoundList{{-1.0, 1.0}});
    // The state takes the problem by move, and the solution is read back from state.problem after
    // the run.
    LbfgsbState state(std::move(run));
    const auto code = minimize(state);
    ASSERT_TRUE(code.has_value()) << code.error();
    // The range 20 to 25 accepts either convergence code from the task-code table (21 or 22)
    // without fixing which test stopped the run.
    EXPECT_GE(*code, 20);
    EXPECT_LE(*code, 25);
    // The check is exact equality because a coordinate held at its bound is exactly the bound
    // value.
    EXPECT_EQ(state.problem.x[0], 1.0);
    EXPECT_NEAR(state.problem.x[1], -3.0, 1e-6);
    EXPECT_NEAR(state.problem.x[2], 50.0, 1e-6);
}

// The cases show the coordinate layout. The first two coordinates are always free. Positions 2 and
// 4 follow enforce_stationarity and positions 3 and 5 follow enforce_invertibility: each is free
// under its transform and otherwise boxed to ±0.999. The last coordinate is bounded below only and
// disappears when the scale is concentrated.
TEST(lbfgsb_wrapper_test, compute_bounds_follow_the_transforms) {
    const BoundPair free{std::nullopt, std::nullopt};
    const BoundPair unit{-0.999, 0.999};
    const BoundPair log_var{-50.0, std::nullopt};
    SarimaxConfig base = make_config(1, 1, 1, 1, 0, 1, 4);
    base.trend_kind = Trend::c;
    base.n_exog = 1;
    struct Case {
        const char* name;
        bool stationarity, invertibility, concentrate;
        BoundList expected;
    } cases[] = {
        {"both transforms", true, true, false, {free, free, free, free, free, free, log_var}},
        {"no transforms", false, false, false, {free, free, unit, unit, unit, unit, log_var}},
        {"AR transform only", true, false, false, {free, free, free, unit, free, unit, log_var}},
        {"concentrated scale", false, true, true, {free, free, unit, free, unit, free}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SarimaxConfig config = base;
        config.enforce_stationarity = c.stationarity;
        config.enforce_invertibility = c.invertibility;
        config.concentrate_scale = c.concentrate;
        EXPECT_EQ(compute_bounds(config), c.expected);
    }
}

// Each library failure turns into an error whose message carries the numeric task code. The codes
// are 3 when the line search cannot descend, 205 for a lower bound above its upper, and 201 for
// zero coordinates.
TEST(lbfgsb_wrapper_test, library_errors_become_messages) {
    struct Case {
        const char* name;
        std::vector<double> x0;
        BoundList bounds;
        double sign;
        const char* message;
    } cases[] = {
        // A gradient of the wrong sign: no step along −g lowers f.
        {"ascent direction", {3.0, -2.0}, {}, -1.0, "L-BFGS-B terminated with error (task code 3)"},
        {"lower above upper", {3.0, -2.0}, {{2.0, 1.0}}, 1.0,
         "L-BFGS-B terminated with error (task code 205)"},
        {"no coordinates", {}, {}, 1.0, "L-BFGS-B terminated with error (task code 201)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The centre has two entries; with the empty start the evaluation loop never reads it.
        LbfgsbProblem problem(c.x0, Quadratic{{1.0, 1.0}, c.sign});
        set_bounds(problem, c.bounds);
        LbfgsbState state(std::move(problem));
        const auto code = minimize(state);
        ASSERT_FALSE(code.has_value());
        EXPECT_EQ(code.error(), c.message);
    }
}

// The eval functor gets a limit of 2 and a shared counter. A counter below the limit is
// incremented and the point is evaluated normally. At the limit the counter stays put and the
// exhausted flag is raised. The value is still returned, but the gradient is zeroed, so the
// optimiser sees no descent direction.
TEST(lbfgsb_wrapper_test, evaluation_protocols_penalise_failures_and_respect_the_budget) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const std::vector<double> y = arma11_series(80, 0.5, 0.0, 1.0, 3);
    SarimaxObjective objective(y, std::nullopt, config);
    const std::vector<double> good = {0.3, 0.1};
    // The reference value comes from a temporary copy, so objective itself keeps empty caches, and
    // each case below starts from its own fresh copy.
    const double negll_good = -*SarimaxObjective(objective).eval_loglike(good);

    struct Case {
        const char* name;
        std::vector<double> x;
        std::uint64_t start_count;
        double f;
        bool zero_gradient;
        std::uint64_t end_count;
        bool exhausted;
    } cases[] = {
        // exp(800) overflows: the filter fails, so do the value and the gradient.
        {"failing point", {0.2, 800.0}, 0, PENALTY_COST, true, 1, false},
        {"within budget", good, 0, negll_good, false, 1, false},
        {"budget spent", good, 2, negll_good, true, 2, true},
        {"budget spent at a failing point", {0.2, 800.0}, 2, PENALTY_COST, true, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t counter = c.start_count;
        bool exhausted = false;
        // Each case works on its own copy, so no cached evaluation from an earlier case can leak
        // into the next one.
        SarimaxObjective own = objective;
        const SarimaxLbfgsbEval eval{&own, 2, &counter, &exhausted};
        // The sentinel 7.0 means an expected all-zero gradient must really have been written by
        // the eval.
        std::vector<double> x = c.x, g(2, 7.0);
        double f = 0.0;
        eval(x, f, g);
        // The eval must leave the point untouched; it neither projects nor rewrites x.
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(f, c.f);
        EXPECT_EQ(counter, c.end_count);
        EXPECT_EQ(exhausted, c.exhausted);
        if (c.zero_gradient)
            EXPECT_EQ(g, std::vector<double>(2, 0.0));
        else
            EXPECT_GT(max_abs(g), 0.0);
    }

    // The CSS protocol: a series of zeros has a zero sum of squares, whose
    // CSS value is not finite.
    const CssObjective flat(std::vector<double>(20, 0.0), std::nullopt, config);
    std::uint64_t counter = 0;
    bool exhausted = false;
    const CssLbfgsbEval css_eval{&flat, 1, &counter, &exhausted};
    std::vector<double> x = good, g(2, 7.0);
    double f = 0.0;
    css_eval(x, f, g);
    EXPECT_EQ(f, PENALTY_COST);
    EXPECT_EQ(g, std::vector<double>(2, 0.0));
    EXPECT_EQ(counter, 1u);
    EXPECT_FALSE(exhausted);
}

// With a budget of 0 no iteration runs, and the start comes back bit for bit. Its value is still
// the negative log-likelihood at x0, so one evaluation happens even without budget.
TEST(lbfgsb_wrapper_test, no_budget_returns_the_start_unconverged) {
    SarimaxConfig config = make_config(1, 0, 1);
    const std::vector<double> y = arma11_series(100, 0.6, 0.3, 1.0, 11);
    const SarimaxObjective objective(y, std::nullopt, config);
    const std::vector<double> x0 = {0.2, 0.1, 0.0};
    const auto run = run_lbfgsb(objective, x0, compute_bounds(config), 0);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->n_iter, 0u);
    EXPECT_FALSE(run->converged);
    EXPECT_EQ(run->x, x0);
    EXPECT_EQ(run->f, -*SarimaxObjective(objective).eval_loglike(x0));
}

TEST(lbfgsb_wrapper_test, run_reaches_a_stationary_point_of_the_likelihood) {
    SarimaxConfig config = make_config(1, 0, 1);
    config.trend_kind = Trend::c;
    const std::vector<double> y = arma11_series(200, 0.6, 0.3, 1.5, 5);
    SarimaxObjective objective(y, std::nullopt, config);
    const std::vector<double> x0 = {0.0, 0.0, 0.0, 0.0};
    const auto run = run_lbfgsb(objective, x0, compute_bounds(config), 200);
    ASSERT_TRUE(run.has_value()) << run.error();
    // Convergence is required within the budget of 200, and the reported f must match a fresh
    // evaluation at the reported x.
    EXPECT_TRUE(run->converged);
    EXPECT_GT(run->n_iter, 0u);
    EXPECT_LE(run->n_iter, 200u);
    EXPECT_DOUBLE_EQ(run->f, -*objective.eval_loglike(run->x));
    // The finite-difference gradient vanishes: relative to the curvature
    // (about n = 200 per unit of x), an error of 10⁻³ is a 10⁻⁵ step.
    EXPECT_LT(max_abs(numeric_gradient(objective, run->x)), 2e-3);
    // And it is a minimum, not a saddle: every axis step goes uphill.
    for (std::size_t i = 0; i < run->x.size(); ++i)
        for (double h : {-0.01, 0.01}) {
            // Steps of ±0.01 along each axis from the reported optimum.
            std::vector<double> p = run->x;
            p[i] += h;
            EXPECT_GT(-*objective.eval_loglike(p), run->f) << "coordinate " << i << " step " << h;
        }
}

// The screened run is the run with the screen's budget when it stops there,
// and the run with the whole budget when it goes on, to the last bit; a run
// that ends within the screen is not paused at all.
TEST(lbfgsb_wrapper_test, screened_run_equals_the_plain_runs_it_stands_for) {
    // The plain runs are computed first. screen is half the iterations of the converged run, and
    // part must be unconverged, so the screen really interrupts the run.
    SarimaxConfig config = make_config(1, 0, 1);
    config.trend_kind = Trend::c;
    const SarimaxObjective objective(arma11_series(200, 0.6, 0.3, 1.5, 5), std::nullopt, config);
    const std::vector<double> x0 = {0.0, 0.0, 0.0, 0.0};
    const auto same = [](const LbfgsbRunResult& a, const LbfgsbRunResult& b) {
        EXPECT_EQ(a.x, b.x);
        EXPECT_EQ(a.f, b.f);
        EXPECT_EQ(a.n_iter, b.n_iter);
        EXPECT_EQ(a.converged, b.converged);
    };
    const auto whole = run_lbfgsb(objective, x0, compute_bounds(config), 200);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    const std::size_t screen = whole->n_iter / 2;
    const auto part = run_lbfgsb(objective, x0, compute_bounds(config), screen);
    ASSERT_TRUE(part.has_value()) << part.error();
    ASSERT_FALSE(part->converged);
    // The callback sees the paused result and decides: false returns the paused run as is, and
    // true resumes it so that it ends exactly as the uninterrupted run did.
    for (const bool go_on : {false, true}) {
        std::optional<LbfgsbRunResult> seen;
        const auto run = run_lbfgsb_screened(objective, x0, compute_bounds(config), screen, 200,
                                             [&](const LbfgsbRunResult& screened) {
                                                 seen = screened;
                                                 return go_on;
                                             });
        ASSERT_TRUE(run.has_value()) << run.error();
        ASSERT_TRUE(seen.has_value());
        same(*seen, *part);
        same(*run, go_on ? *whole : *part);
    }
    bool asked = false;
    // Here the screen of 200 is at least the converged run's iteration count. The run finishes
    // before any pause, so the callback, which would set asked, is never called.
    const auto early = run_lbfgsb_screened(objective, x0, compute_bounds(config), 200, 300,
                                           [&](const LbfgsbRunResult&) { return asked = true; });
    ASSERT_TRUE(early.has_value()) << early.error();
    EXPECT_FALSE(asked);
    same(*early, *whole);
}

// With both transforms off, the AR (index 0) and MA (index 1) coefficients are raw and boxed to
// ±0.999, and index 2 is the log variance with floor −50. Each case drives one coordinate onto its
// bound.
TEST(lbfgsb_wrapper_test, run_keeps_raw_coefficients_and_the_log_variance_in_the_box) {
    SarimaxConfig config = make_config(1, 0, 1);
    config.enforce_stationarity = false;
    config.enforce_invertibility = false;
    struct Case {
        const char* name;
        std::vector<double> y;
        std::size_t coordinate;  // the coordinate whose bound becomes active
        double bound;
    } cases[] = {
        // An explosive series: the likelihood rises towards φ > 1.
        {"explosive AR", arma11_series(150, 1.03, 0.0, 1.0, 21), 0, 0.999},
        // A strongly non-invertible MA part: the likelihood wants θ at −1.
        {"overdifferenced", [] {
             // Differencing white noise gives d_t = e_{t+1} − e_t, an MA(1) with θ = −1, just
             // outside the box.
             auto e = arma11_series(151, 0.0, 0.0, 1.0, 8);
             std::vector<double> d(150);
             for (std::size_t t = 0; t < d.size(); ++t) d[t] = e[t + 1] - e[t];
             return d;
         }(), 1, -0.999},
        // A series of scale 10⁻³⁰: the variance wants to be about 10⁻⁶⁰ (log −138).
        {"tiny scale", arma11_series(150, 0.4, 0.2, 1e-30, 4), 2, -50.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SarimaxObjective objective(c.y, std::nullopt, config);
        // The budget of 500 leaves room for the run to settle on the bound. No convergence is
        // required, only feasibility and the active bound.
        const auto run = run_lbfgsb(objective, std::vector<double>{0.1, 0.1, 0.0},
                                    compute_bounds(config), 500);
        ASSERT_TRUE(run.has_value()) << run.error();
        // Feasibility is checked for every case, not only for the coordinate that should hit its
        // bound.
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_GE(run->x[i], -0.999);
            EXPECT_LE(run->x[i], 0.999);
        }
        // In the tiny-scale case ln(10⁻⁶⁰) ≈ −138.2 is below the floor, so the log variance
        // settles at exactly −50 within 1e-6.
        EXPECT_GE(run->x[2], -50.0);
        EXPECT_NEAR(run->x[c.coordinate], c.bound, 1e-6);
    }
}

TEST(lbfgsb_wrapper_test, css_run_moves_into_the_box_and_fits_the_ar_coefficient) {
    SarimaxConfig config = make_config(1, 0, 0);
    config.trend_kind = Trend::c;
    const std::vector<double> y = arma11_series(120, 0.7, 0.0, 1.0, 9);
    // The CSS estimate of an AR(1) without differencing: least squares
    // through the origin on t = 2 … n.
    double num = 0.0, den = 0.0;
    for (std::size_t t = 1; t < y.size(); ++t) {
        num += y[t] * y[t - 1];
        den += y[t - 1] * y[t - 1];
    }
    // phi_ols = Σ y_t·y_{t−1} / Σ y_{t−1}², the closed-form minimiser of the conditional sum of
    // squares.
    const double phi_ols = num / den;

    const CssObjective objective(y, std::nullopt, config);
    const BoundList box(3, BoundPair{-10.0, 10.0});
    // The CSS value ignores the trend and the variance: both stay where the
    // projection onto the box put them.
    const std::vector<double> x0 = {25.0, 0.0, 15.0};
    // The start {25, 0, 15} lies outside the ±10 box in coordinates 0 and 2, so the run has to
    // project it first.
    const auto run = run_lbfgsb_css_objective(objective, x0, box, 300);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_TRUE(run->converged);
    EXPECT_EQ(run->x[0], 10.0);
    EXPECT_EQ(run->x[2], 10.0);
    // The flag true maps optimiser coordinates to model coefficients, the same mapping the CSS
    // cost check in the objective tests uses. Index 1 is then the AR coefficient.
    const auto constrained = *transform_params_inner(run->x, config, true);
    EXPECT_NEAR(constrained[1], phi_ols, 1e-5);

    // Without budget the start is only projected into the box.
    const auto none = run_lbfgsb_css_objective(objective, x0, box, 0);
    ASSERT_TRUE(none.has_value()) << none.error();
    // The projection clamps 25 and 15 to 10 and leaves 0 as it is.
    EXPECT_EQ(none->x, (std::vector<double>{10.0, 0.0, 10.0}));
    EXPECT_EQ(none->n_iter, 0u);
    EXPECT_FALSE(none->converged);
}

// Each thread repeats its own problem four times and writes only to its own row of parallel. The
// results must equal the sequential runs bit for bit, so any state shared between concurrent runs
// would show up as a difference.
TEST(lbfgsb_wrapper_test, concurrent_runs_match_sequential_runs) {
    SarimaxConfig arma = make_config(1, 0, 1);
    arma.trend_kind = Trend::c;
    SarimaxConfig ar2 = make_config(2, 1, 0);
    const SarimaxObjective objectives[] = {
        SarimaxObjective(arma11_series(150, 0.5, 0.4, 1.0, 31), std::nullopt, arma),
        SarimaxObjective(arma11_series(150, 0.3, 0.0, 2.0, 32), std::nullopt, ar2),
    };
    const std::vector<double> starts[] = {{0.0, 0.1, 0.1, 0.0}, {0.1, 0.0, 0.5}};
    const SarimaxConfig* configs[] = {&arma, &ar2};
    constexpr int REPEATS = 4;

    auto run = [&](int k) {
        auto r = run_lbfgsb(objectives[k], starts[k], compute_bounds(*configs[k]), 200);
        EXPECT_TRUE(r.has_value());
        return *r;
    };
    // The sequential reference is computed before any worker starts.
    LbfgsbRunResult sequential[2] = {run(0), run(1)};
    LbfgsbRunResult parallel[2][REPEATS];
    std::thread workers[2];
    for (int k = 0; k < 2; ++k)
        workers[k] = std::thread([&, k] {
            for (int rep = 0; rep < REPEATS; ++rep) parallel[k][rep] = run(k);
        });
    // All workers are joined before the comparisons read parallel.
    for (auto& w : workers) w.join();
    for (int k = 0; k < 2; ++k)
        for (int rep = 0; rep < REPEATS; ++rep) {
            SCOPED_TRACE("problem " + std::to_string(k) + ", repetition " + std::to_string(rep));
            EXPECT_EQ(parallel[k][rep].x, sequential[k].x);
            EXPECT_EQ(parallel[k][rep].f, sequential[k].f);
            EXPECT_EQ(parallel[k][rep].n_iter, sequential[k].n_iter);
            EXPECT_EQ(parallel[k][rep].converged, sequential[k].converged);
        }
}
