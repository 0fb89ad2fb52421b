// The unbounded runners: their starting configuration, the iteration cap,
// the solvers on functions with known minima, and the exact maximum of an
// AR(1) likelihood.

#include "optimizer/runners.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "optimizer/transforms.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

std::vector<double> ar1_series(std::size_t n, double phi, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double prev = 0.0;
    for (auto& v : y) v = prev = phi * prev + normal(rng);
    return y;
}

// The exact Gaussian AR(1) likelihood with the stationary start:
//   ℓ(φ, σ²) = −(n/2) ln(2πσ²) + ½ ln(1 − φ²) − S(φ) / (2σ²),
//   S(φ) = (1 − φ²) y₁² + Σ_{t≥2} (y_t − φ y_{t−1})² = A − 2Bφ + Cφ²,
// with A = Σ_{t=1..n} y_t², B = Σ_{t=2..n} y_t y_{t−1}, C = Σ_{t=2..n−1} y_t².
// Profiling σ² gives σ̂² = S(φ)/n, and dℓ/dφ = 0 becomes the cubic
//   h(φ) = n (B − Cφ)(1 − φ²) − φ S(φ) = 0,
// with h(−1) = S(−1) > 0 > −S(1) = h(1): bisection finds the root in (−1, 1).
struct Ar1Reference {
    double phi;
    double sigma2;
    double a, b, c;
    double n;

    explicit Ar1Reference(const std::vector<double>& y) : phi(0), sigma2(0), a(0), b(0), c(0) {
        n = static_cast<double>(y.size());
        for (std::size_t t = 0; t < y.size(); ++t) {
            a += y[t] * y[t];
            if (t >= 1) b += y[t] * y[t - 1];
            if (t >= 1 && t + 1 < y.size()) c += y[t] * y[t];
        }
        double lo = -1.0, hi = 1.0;
        for (int it = 0; it < 200; ++it) {
            const double mid = 0.5 * (lo + hi);
            (h(mid) > 0 ? lo : hi) = mid;
        }
        phi = 0.5 * (lo + hi);
        sigma2 = s(phi) / n;
    }
    double s(double p) const { return a - 2 * b * p + c * p * p; }
    double h(double p) const { return n * (b - c * p) * (1 - p * p) - p * s(p); }
    // d(−ℓ)/dφ and d(−ℓ)/d(ln σ²).
    double dnegll_dphi(double p, double s2) const {
        return -(-p / (1 - p * p) - (-2 * b + 2 * c * p) / (2 * s2));
    }
    double dnegll_dlogvar(double p, double s2) const { return n / 2 - s(p) / (2 * s2); }
};

using Runner = EvalResult<RunnerResult> (*)(const SarimaxObjective&, std::span<const double>,
                                            std::size_t);
struct NamedRunner {
    const char* name;
    Runner run;
};
const NamedRunner RUNNERS[] = {
    {"nelder-mead", run_nelder_mead},
    {"bfgs", run_bfgs},
    {"lbfgs", run_lbfgs},
};

double rosenbrock(std::span<const double> x) {
    return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2);
}
std::vector<double> rosenbrock_gradient(std::span<const double> x) {
    return {-400 * x[0] * (x[1] - x[0] * x[0]) - 2 * (1 - x[0]), 200 * (x[1] - x[0] * x[0])};
}

}  // namespace

TEST(runners_test, initial_simplex_and_inverse_hessian) {
    // The simplex of `run_nelder_mead` (threshold 10⁻⁸, 5 %, 0.00025) and
    // the one of the CSS pre-fit (threshold 0.1, 5 %, 0.025).
    const std::vector<double> x0 = {0.0, 2.0, 1e-9, -0.05};
    EXPECT_EQ(initial_simplex(x0, 1e-8, 0.05, 0.00025),
              (std::vector<std::vector<double>>{{0.0, 2.0, 1e-9, -0.05},
                                                {0.00025, 2.0, 1e-9, -0.05},
                                                {0.0, 2.1, 1e-9, -0.05},
                                                {0.0, 2.0, 1e-9 + 0.00025, -0.05},
                                                {0.0, 2.0, 1e-9, -0.05 + 0.05 * -0.05}}));
    EXPECT_EQ(initial_simplex(x0, 0.1, 0.05, 0.025),
              (std::vector<std::vector<double>>{{0.0, 2.0, 1e-9, -0.05},
                                                {0.025, 2.0, 1e-9, -0.05},
                                                {0.0, 2.1, 1e-9, -0.05},
                                                {0.0, 2.0, 1e-9 + 0.025, -0.05},
                                                {0.0, 2.0, 1e-9, -0.05 + 0.025}}));

    const std::vector<double> g0 = {0.0, 10.0, NAN, -2.0, 1e-4};
    const std::vector<double> diag = bfgs_initial_inverse_hessian(g0);
    const std::vector<double> expected = {100.0, 0.01, 100.0, 0.05, 100.0};
    ASSERT_EQ(diag.size(), expected.size());
    for (std::size_t i = 0; i < diag.size(); ++i) EXPECT_DOUBLE_EQ(diag[i], expected[i]) << i;
}

TEST(runners_test, no_iterations_leave_the_best_start_unconverged) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const SarimaxObjective objective(ar1_series(100, 0.5, 1), std::nullopt, config);
    const std::vector<double> x0 = {0.0, 2.0};
    // Nelder-Mead reports the best vertex of its initial simplex.
    const std::vector<std::vector<double>> vertices = {{0.0, 2.0}, {0.00025, 2.0}, {0.0, 2.1}};
    for (const auto& [name, run] : RUNNERS) {
        SCOPED_TRACE(name);
        const auto r = run(objective, x0, 0);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->n_iter, 0u);
        EXPECT_FALSE(r->converged);
        SarimaxObjective check = objective;
        if (std::string(name) == "nelder-mead") {
            std::vector<double> best = vertices[0];
            for (const auto& v : vertices)
                if (check.cost(v) < check.cost(best)) best = v;
            EXPECT_EQ(r->x, best);
        } else {
            EXPECT_EQ(r->x, x0);
        }
        EXPECT_EQ(r->f, check.cost(r->x));
    }
}

TEST(runners_test, solvers_find_known_minima) {
    const SolverSettings settings;
    // Rosenbrock's valley from (−1.2, 1): minimum 0 at (1, 1).
    const std::vector<double> start = {-1.2, 1.0};
    const std::vector<double> identity = {1, 0, 0, 1};
    const auto nm = nelder_mead(rosenbrock, initial_simplex(start, 1e-8, 0.05, 0.00025),
                                settings, 2000);
    const auto bf = bfgs(rosenbrock, rosenbrock_gradient, start, identity, settings, 500);
    const auto lb = lbfgs(rosenbrock, rosenbrock_gradient, start, settings, 500);
    const std::pair<const char*, const EvalResult<SolverOutcome>*> outcomes[] = {
        {"nelder-mead", &nm}, {"bfgs", &bf}, {"lbfgs", &lb}};
    for (const auto& [name, outcome] : outcomes) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(outcome->has_value()) << outcome->error();
        const SolverOutcome& o = **outcome;
        EXPECT_EQ(o.reason, StopReason::Converged);
        ASSERT_TRUE(o.best_param.has_value());
        // Nelder-Mead stops on the spread of values (10⁻⁶), which bounds the
        // distance to the minimum only through the curvature.
        const double tol = std::string(name) == "nelder-mead" ? 5e-2 : 1e-5;
        EXPECT_NEAR((*o.best_param)[0], 1.0, tol);
        EXPECT_NEAR((*o.best_param)[1], 1.0, 2 * tol);
        EXPECT_EQ(o.best_cost, rosenbrock(*o.best_param));
    }

    // A wall of penalty values (with zero slope, as the objectives report
    // them) in front of the minimum at x = 2: the line search backs off
    // without overflow and the run ends short of the wall.
    auto walled = [](std::span<const double> x) {
        return x[0] < 1.5 ? (x[0] - 2) * (x[0] - 2) : PENALTY_COST;
    };
    auto walled_gradient = [](std::span<const double> x) {
        return std::vector<double>{x[0] < 1.5 ? 2 * (x[0] - 2) : 0.0};
    };
    const auto wall = bfgs(walled, walled_gradient, std::vector<double>{0.0},
                           std::vector<double>{1.0}, settings, 100);
    ASSERT_TRUE(wall.has_value()) << wall.error();
    EXPECT_LT((*wall->best_param)[0], 1.5);
    EXPECT_GT((*wall->best_param)[0], 1.49);

    SolverSettings bad;
    bad.ls_curvature = 1e-5;
    EXPECT_EQ(bfgs(rosenbrock, rosenbrock_gradient, start, identity, bad, 10).error(),
              "'ls_curvature' must satisfy ls_sufficient_decrease < ls_curvature < 1");
    EXPECT_EQ(bfgs([](std::span<const double>) { return NAN; }, rosenbrock_gradient, start,
                   identity, settings, 10)
                  .error(),
              "the cost at the start point is not finite");
}

TEST(runners_test, runners_reach_the_exact_ar1_maximum) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const std::vector<double> y = ar1_series(200, 0.6, 7);
    const Ar1Reference ref(y);
    const SarimaxObjective objective(y, std::nullopt, config);
    const std::vector<double> x0 = {0.0, 0.0};
    for (const auto& [name, run] : RUNNERS) {
        SCOPED_TRACE(name);
        const auto r = run(objective, x0, 1000);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(r->converged);
        EXPECT_GT(r->n_iter, 0u);
        const auto constrained = *transform_params_inner(r->x, config, true);
        // Nelder-Mead's spread test of 10⁻⁶ on values allows errors of about
        // √(10⁻⁶ / curvature) in the coordinates.
        const double tol = std::string(name) == "nelder-mead" ? 2e-3 : 2e-5;
        EXPECT_NEAR(constrained[0], ref.phi, tol);
        EXPECT_NEAR(constrained[1] / ref.sigma2, 1.0, 10 * tol);
    }
}

TEST(runners_test, finite_difference_gradient_matches_the_closed_form_and_reports_failures) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const std::vector<double> y = ar1_series(60, 0.4, 12);
    const Ar1Reference ref(y);
    SarimaxObjective objective(y, std::nullopt, config);
    // x = (u, ln σ²); for one coefficient the stationary transform is
    // φ = −u / √(1 + u²), so dφ/du = −(1 + u²)^(−3/2).
    const double u = 0.3, log_var = 0.2;
    const double phi = -u / std::sqrt(1 + u * u), s2 = std::exp(log_var);
    ASSERT_DOUBLE_EQ((*transform_params_inner(std::vector<double>{u, log_var}, config, true))[0],
                     phi);
    const auto g = finite_diff_grad_negll(objective, std::vector<double>{u, log_var}, 1e-5);
    ASSERT_TRUE(g.has_value()) << g.error();
    EXPECT_NEAR((*g)[0], -ref.dnegll_dphi(phi, s2) * std::pow(1 + u * u, -1.5), 1e-5);
    EXPECT_NEAR((*g)[1], ref.dnegll_dlogvar(phi, s2), 1e-5);

    EXPECT_EQ(finite_diff_grad_negll(objective, std::vector<double>{}, 1e-5)->size(), 0u);
    // σ² = e⁸⁰⁰ overflows, and the filter refuses the point.
    const auto failed = finite_diff_grad_negll(objective, std::vector<double>{0.2, 800.0}, 1e-5);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(),
              "data error: non-finite Kalman statistics encountered (possible NaN/Inf in inputs)");
}
