// The trust-region methods: the step, the radius and acceptance rules on
// scripted costs, the stopping rules, Brent's minimisation, the coordinate
// search, and both strategies on real likelihoods, checked against a
// vanishing finite-difference gradient, another optimiser and the GLS
// coefficients.

#include "optimizer/trust_region.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>

#include "optimizer/profile.hpp"
#include "optimizer/runners.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;
using namespace tembrel::detail;

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

using tembrel::testing::Data;
using tembrel::testing::simulate;

// The largest entry of a central-difference gradient of −log L at x.
double fd_gradient_max(SarimaxObjective& objective, const std::vector<double>& x) {
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        std::vector<double> up = x, down = x;
        const double h = 1e-5 * (std::abs(x[i]) + 1.0);
        up[i] += h;
        down[i] -= h;
        const double g = (objective.cost(up) - objective.cost(down)) / (2.0 * h);
        worst = std::max(worst, std::abs(g));
    }
    return worst;
}

// A cost that returns scripted values in turn, whatever the point.
TrustRegionCost scripted(std::vector<double> values) {
    auto shared = std::make_shared<std::vector<double>>(std::move(values));
    auto next = std::make_shared<std::size_t>(0);
    return [shared, next](std::span<const double>) {
        const double v = (*shared)[std::min(*next, shared->size() - 1)];
        ++*next;
        return v;
    };
}
// A gradient that always returns g (no curvature, so H keeps its value).
TrustRegionGradient constant_gradient(std::vector<double> g) {
    return [g](std::span<const double>) { return std::optional<std::vector<double>>(g); };
}

}  // namespace

TEST(trust_region_test, step_is_the_quasi_newton_step_cut_to_the_radius) {
    const MatrixXd id = MatrixXd::Identity(2, 2);
    const std::vector<double> g = {3.0, 4.0};
    const TrustRegionStep cut = trust_region_step(id, g, 1.0);
    EXPECT_NEAR(cut.s[0], -0.6, 1e-15);
    EXPECT_NEAR(cut.s[1], -0.8, 1e-15);
    EXPECT_NEAR(cut.step_norm, 1.0, 1e-15);
    EXPECT_NEAR(cut.predicted_decrease, 5.0, 1e-14);
    const TrustRegionStep full = trust_region_step(id, g, 10.0);
    EXPECT_EQ(full.s, (std::vector<double>{-3.0, -4.0}));
    EXPECT_EQ(full.step_norm, 5.0);
    EXPECT_EQ(full.predicted_decrease, 25.0);
    const TrustRegionStep none = trust_region_step(id, std::vector<double>{0.0, 0.0}, 1.0);
    EXPECT_EQ(none.s, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(none.step_norm, 0.0);
    EXPECT_EQ(none.predicted_decrease, 1e-30);
    const TrustRegionStep nan =
        trust_region_step(id, std::vector<double>{std::nan(""), 1.0}, 1.0);
    EXPECT_EQ(nan.predicted_decrease, 1e-30);
}

TEST(trust_region_test, initial_model_and_radius) {
    const TrustRegionState st =
        trust_region_start({0.0, 0.0, 0.0}, 1.0, {0.0, 10.0, std::nan("")});
    EXPECT_EQ(st.h(0, 0), 100.0);
    EXPECT_DOUBLE_EQ(st.h(1, 1), 0.01);
    EXPECT_EQ(st.h(2, 2), 100.0);
    EXPECT_EQ(st.h(0, 1), 0.0);
    EXPECT_DOUBLE_EQ(st.radius0, 0.34641016151377546);
    EXPECT_EQ(st.radius, st.radius0);
    EXPECT_EQ(trust_region_start({}, 0.0, {}).radius0, 0.0);
}

TEST(trust_region_test, radius_and_acceptance_rules) {
    // One coordinate, g = 1, H = 0.1 (from g0 = 1): the full step is −0.1 and
    // predicts a decrease of 0.1; a radius below 0.1 cuts it to the boundary,
    // where the prediction is the radius. Each row scripts the trial cost.
    struct Row {
        std::string name;
        double h;          // H[0][0]
        double radius;     // Δ before the step
        std::size_t fails; // consecutive rejections before the step
        double f_new;      // scripted trial cost (f = 10)
        double radius_after;
        bool accepted;
    };
    const Row rows[] = {
        // ρ = 0.8 on the boundary (step 0.05 = Δ, predicted 0.05): Δ doubles.
        {"expand on boundary", 0.1, 0.05, 0, 10.0 - 0.8 * 0.05, 0.1, true},
        // ρ = 0.8 inside (step 0.1 < Δ = 0.2): Δ stays.
        {"interior keeps radius", 0.1, 0.2, 0, 10.0 - 0.8 * 0.1, 0.2, true},
        // ρ = 0.8 on the boundary at Δ = 60: doubling stops at 100.
        {"expansion capped", 1000.0, 60.0, 0, 10.0 - 0.8 * 60.0, 100.0, true},
        // ρ = 0.05 and a lower cost: rejected, Δ/4.
        {"small ratio rejected", 0.1, 0.2, 0, 10.0 - 0.05 * 0.1, 0.05, false},
        // ρ = 0.2 is accepted but shrinks Δ.
        {"accepted and shrunk", 0.1, 0.2, 0, 10.0 - 0.2 * 0.1, 0.05, true},
        // Sixth consecutive rejection: ×0.25, then ×0.5.
        {"sixth rejection halves", 0.1, 0.2, 5, 11.0, 0.2 * 0.25 * 0.5, false},
        // A failed evaluation counts as +∞.
        {"failed trial", 0.1, 0.2, 0, INF, 0.05, false},
        // NaN ρ leaves Δ as it is and rejects.
        {"nan ratio", 0.1, 0.2, 0, std::nan(""), 0.2, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TrustRegionState st = trust_region_start({0.0}, 10.0, {1.0});
        st.h(0, 0) = row.h;
        st.radius = row.radius;
        st.fails = row.fails;
        ASSERT_TRUE(trust_region_iterate(st, scripted({row.f_new}), constant_gradient({1.0})));
        EXPECT_DOUBLE_EQ(st.radius, row.radius_after);
        EXPECT_EQ(st.k, 1u);
        if (row.accepted) {
            EXPECT_EQ(st.f, row.f_new);
            EXPECT_LT(st.x[0], 0.0);
            EXPECT_EQ(st.fails, 0u);
        } else {
            EXPECT_EQ(st.f, 10.0);
            EXPECT_EQ(st.x[0], 0.0);
            EXPECT_EQ(st.fails, row.fails + 1);
        }
    }
}

TEST(trust_region_test, accepted_step_updates_the_model_by_bfgs) {
    // On f(x) = ½ xᵀAx the gradient change of a step s is y = A s, and the
    // updated H satisfies the secant condition H y = s.
    const MatrixXd a = rows({{4.0, 1.0}, {1.0, 2.0}});
    auto cost = [&](std::span<const double> x) {
        const Eigen::Map<const VectorXd> v(x.data(), 2);
        return 0.5 * v.dot(a * v);
    };
    auto grad = [&](std::span<const double> x) -> std::optional<std::vector<double>> {
        const VectorXd g = a * Eigen::Map<const VectorXd>(x.data(), 2);
        return std::vector<double>{g[0], g[1]};
    };
    const std::vector<double> x0 = {1.0, -2.0};
    TrustRegionState st = trust_region_start(x0, cost(x0), *grad(x0));
    ASSERT_TRUE(trust_region_iterate(st, cost, grad));
    const VectorXd s = Eigen::Map<const VectorXd>(st.x.data(), 2) -
                       Eigen::Map<const VectorXd>(x0.data(), 2);
    ASSERT_GT(s.norm(), 0.0);
    const VectorXd hy = st.h * (a * s);
    EXPECT_NEAR(hy[0], s[0], 1e-12);
    EXPECT_NEAR(hy[1], s[1], 1e-12);
    EXPECT_NEAR(st.h(0, 1), st.h(1, 0), 1e-15);

    // And the whole iteration finds the minimum at 0.
    const auto out = trust_region_minimize(cost, grad, x0, cost(x0), *grad(x0), 200);
    EXPECT_TRUE(out.converged);
    EXPECT_LT(std::hypot(out.x[0], out.x[1]), 1e-5);
    EXPECT_LT(out.n_iter, 200u);
}

TEST(trust_region_test, stopping_rules) {
    auto never = [](std::span<const double>) { return INF; };
    auto no_gradient = [](std::span<const double>) { return std::optional<std::vector<double>>(); };

    // A start with ‖g0‖ < 1e-5: no iteration, converged.
    auto flat = trust_region_minimize(never, no_gradient, {1.0, 2.0}, 3.0, {3e-6, 4e-6}, 50);
    EXPECT_EQ(flat.n_iter, 0u);
    EXPECT_TRUE(flat.converged);
    EXPECT_EQ(flat.x, (std::vector<double>{1.0, 2.0}));

    // The budget test: ‖g‖ = 5e-4 counts as converged, 2e-3 does not.
    EXPECT_TRUE(trust_region_minimize(never, no_gradient, {0.0, 0.0}, 1.0, {3e-4, 4e-4}, 0).converged);
    EXPECT_FALSE(
        trust_region_minimize(never, no_gradient, {0.0, 0.0}, 1.0, {1.2e-3, 1.6e-3}, 0).converged);
    // An empty problem is converged at once.
    auto empty = trust_region_minimize(never, no_gradient, {}, 1.0, {}, 5);
    EXPECT_TRUE(empty.converged);
    EXPECT_EQ(empty.n_iter, 0u);

    // Every trial fails: Δ collapses; the first two times it falls below
    // 1e-8 it is reset to Δ0, the third time the iteration stops, converged.
    TrustRegionState st = trust_region_start({0.0}, 1.0, {1.0});
    std::size_t resets_seen = 0;
    std::uint64_t steps = 0;
    while (trust_region_iterate(st, never, no_gradient)) {
        ++steps;
        if (st.restarts > resets_seen) {
            ++resets_seen;
            EXPECT_DOUBLE_EQ(st.radius, st.radius0 * 0.25) << "reset " << resets_seen;
            EXPECT_EQ(st.fails, 1u);
        }
        ASSERT_LT(steps, 1000u);
    }
    EXPECT_EQ(st.restarts, 2u);
    EXPECT_LT(st.radius, 1e-8);
    EXPECT_EQ(st.x[0], 0.0);
    auto out = trust_region_minimize(never, no_gradient, {0.0}, 1.0, {1.0}, 1000);
    EXPECT_TRUE(out.converged);
    EXPECT_EQ(out.n_iter, steps);
}

TEST(trust_region_test, coordinate_search_constants) {
    EXPECT_EQ(exog_search_passes(1), 2u);
    EXPECT_EQ(exog_search_passes(3), 4u);
    EXPECT_EQ(exog_search_passes(5), 6u);
    EXPECT_EQ(exog_search_passes(9), 6u);
    EXPECT_DOUBLE_EQ(exog_gain_threshold(1000.0), 1e-6);
    EXPECT_GT(exog_gain_threshold(1000.0), 5e-7);
    EXPECT_EQ(exog_gain_threshold(0.5), 1e-8);
    EXPECT_EQ(exog_probe_width(0.0, 1.0), 0.25);
    EXPECT_EQ(exog_probe_width(8.0, 1.0), 2.0);
    EXPECT_EQ(exog_probe_width(-20.0, 20.0), 5.0);
    EXPECT_EQ(exog_probe_width(3.0, 20.0), 5.0);
    // Scales: sample standard deviation with its floor.
    EXPECT_EQ(series_scale(std::vector<double>{5.0}, 1.0), 1.0);
    EXPECT_EQ(series_scale(std::vector<double>{2.0, 2.0, 2.0}, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(series_scale(std::vector<double>{0.0, 20.0}, 1.0), std::sqrt(200.0));
    EXPECT_EQ(series_scale(std::vector<double>{0.0, 0.2}, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(series_scale(std::vector<double>{0.0, 0.2}, 1e-12), std::sqrt(0.02));
}

TEST(trust_region_test, brent_finds_interval_minima) {
    struct Row {
        std::string name;
        std::function<double(double)> f;
        double lo, hi, x_min, f_min;
    };
    const Row rows[] = {
        {"parabola", [](double x) { return (x - 1.0) * (x - 1.0) + 3.0; }, 0.0, 4.0, 1.0, 3.0},
        {"cosine", [](double x) { return std::cos(x); }, 2.0, 5.0, std::numbers::pi, -1.0},
        {"quartic", [](double x) { return std::pow(x + 2.0, 4) - x; }, -5.0, 1.0,
         -2.0 + std::cbrt(0.25), std::pow(std::cbrt(0.25), 4) + 2.0 - std::cbrt(0.25)},
        {"minimum at the edge", [](double x) { return x; }, 0.0, 1.0, 0.0, 0.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int calls = 0;
        auto counted = [&](double x) {
            ++calls;
            return row.f(x);
        };
        const LineMinimum m = brent_minimize(counted, row.lo, row.hi);
        EXPECT_NEAR(m.x, row.x_min, 1e-4);
        EXPECT_NEAR(m.f, row.f_min, 1e-7);
        EXPECT_LE(calls, 41);
    }
}

TEST(trust_region_test, coordinate_search_reaches_the_gls_coefficients) {
    // With the other parameters held fixed, the coefficient that maximises
    // the likelihood is the GLS one of the profiled objective.
    SarimaxConfig config = make_config(1, 0, 1);
    config.n_exog = 2;
    const Data d = simulate(250, 2, 7);
    SarimaxObjective objective(d.y, d.exog, config);
    std::vector<double> x = {0.0, 0.0, 0.6, 0.3, 0.0};
    double f = objective.cost(x);
    const double f_start = f;
    exog_coordinate_search(objective, config, x, f);
    EXPECT_LT(f, f_start - 1.0);
    EXPECT_DOUBLE_EQ(f, objective.cost(x));
    EXPECT_EQ(x[2], 0.6);
    EXPECT_EQ(x[3], 0.3);
    EXPECT_EQ(x[4], 0.0);
    ProfiledSarimaxObjective profiled(d.y, d.exog, config);
    auto ev = profiled.eval_profiled(std::vector<double>{0.6, 0.3, 0.0});
    ASSERT_TRUE(ev.has_value()) << ev.error();
    EXPECT_NEAR(x[0], ev->params.exog_coeffs[0], 2e-3);
    EXPECT_NEAR(x[1], ev->params.exog_coeffs[1], 2e-3);
    EXPECT_NEAR(f, ev->neg_loglike, 1e-5);
}

TEST(trust_region_test, single_reaches_the_maximum_likelihood) {
    SarimaxConfig config = make_config(1, 0, 1);
    config.n_exog = 1;
    const Data d = simulate(250, 1, 3);
    SarimaxObjective objective(d.y, d.exog, config);
    const std::vector<double> x0 = {0.0, 0.0, 0.0, 0.0};
    auto r = fit_trust_region_single(objective, x0, config, 500);
    ASSERT_OK(r);
    EXPECT_EQ(r->label, "trust-region");
    EXPECT_TRUE(r->converged);
    EXPECT_GT(r->n_iter, 0u);
    EXPECT_DOUBLE_EQ(r->f, objective.cost(r->x));
    EXPECT_LT(fd_gradient_max(objective, r->x), 1e-3);
    // Another optimiser from the same start ends at the same value.
    auto other = run_bfgs(objective, x0, 500);
    ASSERT_TRUE(other.has_value()) << other.error();
    EXPECT_NEAR(r->f, other->f, 1e-6);
    EXPECT_NEAR(r->x[0], 2.0, 0.5);  // the simulated coefficient
}

TEST(trust_region_test, profile_reaches_the_maximum_likelihood) {
    struct Row {
        std::string name;
        SarimaxConfig config;
        std::vector<double> x0;
        double level;
    };
    SarimaxConfig two = make_config(1, 0, 1);
    two.n_exog = 2;
    SarimaxConfig trend = make_config(1, 0, 1);
    trend.n_exog = 1;
    trend.trend_kind = Trend::c;
    trend.concentrate_scale = true;
    const Row rows[] = {
        {"arma(1,1) two regressors", two, {0.0, 0.0, 0.0, 0.0, 0.0}, 0.0},
        {"constant, concentrated", trend, {0.0, 0.0, 0.0, 0.0}, 3.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Data d = simulate(250, row.config.n_exog, 11, row.level);
        SarimaxObjective objective(d.y, d.exog, row.config);
        auto other = run_bfgs(objective, row.x0, 500);
        ASSERT_TRUE(other.has_value()) << other.error();
        for (bool given : {false, true}) {
            SCOPED_TRACE(given ? "start values given" : "warm start");
            auto r = fit_profile_trust_region(objective, row.x0, row.config, 500, given);
            ASSERT_OK(r);
            EXPECT_EQ(r->label, "profile-trust-region");
            EXPECT_LE(r->n_iter, 500u);
            // The reported value is the exact likelihood of the returned vector.
            EXPECT_NEAR(r->f, objective.cost(r->x), 1e-8 * std::abs(r->f));
            EXPECT_LT(fd_gradient_max(objective, r->x), 1e-3);
            EXPECT_NEAR(r->f, other->f, 1e-6);
        }
    }
}

TEST(trust_region_test, profile_budget_is_shared_with_the_warm_start) {
    // maxiter = 4: the warm start gets ⌊3·4/4⌋ = 3 iterations and uses them
    // all from a poor start; the profiled iteration gets the remaining one.
    SarimaxConfig config = make_config(1, 0, 1);
    config.n_exog = 1;
    const Data d = simulate(200, 1, 5);
    const std::vector<double> x0 = {0.0, 0.0, 0.0, 0.0};
    SarimaxObjective objective(d.y, d.exog, config);
    auto warm = fit_trust_region_single(objective, x0, config, 3);
    ASSERT_OK(warm);
    ASSERT_EQ(warm->n_iter, 3u);
    auto r = fit_profile_trust_region(objective, x0, config, 4, false);
    ASSERT_OK(r);
    EXPECT_EQ(r->n_iter, 4u);
    EXPECT_LE(r->f, warm->f + 1e-9);
    // With start values there is no warm start: the whole budget is its own.
    auto given = fit_profile_trust_region(objective, x0, config, 4, true);
    ASSERT_OK(given);
    EXPECT_EQ(given->n_iter, 4u);
    // A budget of one gets no warm start either.
    auto one = fit_profile_trust_region(objective, x0, config, 1, false);
    ASSERT_OK(one);
    EXPECT_EQ(one->n_iter, 1u);
}

TEST(trust_region_test, profile_without_regressors_is_the_single_method) {
    const SarimaxConfig config = make_config(1, 0, 1);
    const Data d = simulate(150, 0, 9);
    SarimaxObjective a(d.y, std::nullopt, config), b(d.y, std::nullopt, config);
    const std::vector<double> x0 = {0.1, 0.1, 0.0};
    auto single = fit_trust_region_single(a, x0, config, 100);
    auto profile = fit_profile_trust_region(b, x0, config, 100, false);
    ASSERT_OK(single);
    ASSERT_OK(profile);
    EXPECT_EQ(profile->x, single->x);
    EXPECT_EQ(profile->f, single->f);
    EXPECT_EQ(profile->n_iter, single->n_iter);
    EXPECT_EQ(profile->converged, single->converged);
    EXPECT_EQ(profile->label, "trust-region");
}

TEST(trust_region_test, unusable_start_falls_back_to_nelder_mead) {
    // σ² = e¹⁰⁰⁰ overflows: the filter fails at the start.
    const SarimaxConfig config = make_config(1, 0, 0);
    const Data d = simulate(80, 0, 2);
    SarimaxObjective objective(d.y, std::nullopt, config);
    const std::vector<double> x0 = {0.2, 1000.0};
    auto start = trust_region_single_start(objective, x0);
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error(), "trust-region: initial cost failed: " + objective.eval_loglike(x0).error());
    auto r = fit_trust_region_single(objective, x0, config, 50);
    ASSERT_OK(r);
    EXPECT_EQ(r->label, "nelder-mead (fallback)");
    auto nm = run_nelder_mead(objective, x0, 50);
    ASSERT_TRUE(nm.has_value());
    EXPECT_EQ(r->x, nm->x);
    EXPECT_EQ(r->f, nm->f);
    EXPECT_EQ(r->n_iter, nm->n_iter);
}

TEST(trust_region_test, single_start_reports_the_gradient_failure) {
    // The value at x0 exists but a finite-difference neighbour does not:
    // e^709.78 is finite, e^(709.78 + 7e-3) is not. (Without the stationary
    // start, whose variance σ²/(1 − φ²) would not be formed at x0 either.)
    SarimaxConfig config = make_config(1, 0, 0);
    config.enforce_stationarity = false;
    const Data d = simulate(80, 0, 2);
    SarimaxObjective objective(d.y, std::nullopt, config);
    const std::vector<double> x0 = {0.2, 709.78};
    ASSERT_TRUE(objective.eval_loglike(x0).has_value());
    std::vector<double> up = x0;
    up[1] += 1e-5 * (709.78 + 1.0);
    const auto neighbour = objective.eval_loglike(up);
    ASSERT_FALSE(neighbour.has_value());
    auto start = trust_region_single_start(objective, x0);
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error(), "trust-region: initial gradient failed: " + neighbour.error());
}

TEST(trust_region_test, profile_error_messages) {
    SarimaxConfig config = make_config(1, 0, 0);
    config.n_exog = 1;
    const Data d = simulate(80, 1, 4);
    SarimaxObjective no_columns(d.y, std::nullopt, config);
    EXPECT_SARIMAX_ERROR(
        fit_profile_trust_region(no_columns, std::vector<double>{0.0, 0.0, 0.0}, config, 10, false),
        InvalidInput, "invalid input: profile-trust-region requires exog columns when n_exog > 0");

    SarimaxObjective objective(d.y, d.exog, config);
    EXPECT_SARIMAX_ERROR(
        fit_profile_trust_region(objective, std::vector<double>{0.0, 0.0, 0.0, 0.0}, config, 10,
                                 true),
        Optimization,
        "optimization failed: profile-trust-region: initial cost failed: profiled parameter "
        "length mismatch: expected 2, got 3");

    // Two coefficients but one column: the warm start's likelihood ignores
    // the missing one, the profiled objective refuses it.
    SarimaxConfig two = config;
    two.n_exog = 2;
    SarimaxObjective short_of_columns(d.y, d.exog, two);
    EXPECT_SARIMAX_ERROR(
        fit_profile_trust_region(short_of_columns, std::vector<double>{0.0, 0.0, 0.0, 0.0}, two,
                                 10, false),
        Optimization,
        "optimization failed: profile-trust-region: initial cost failed: missing exog column 1");
}
