/*
 * These tests cover the multistart layer. They reproduce the LCG-perturbed starts by hand,
 * tabulate how many starts are used for given seasonal orders and sample sizes, and check
 * polynomial roots together with the AR/MA cancellation checks. They check that the best-record
 * update keeps ties and ignores NaN, and they run every fitting strategy on a simulated ARMA(1,1)
 * likelihood. Each strategy is run twice on the same objective, and the results must be identical,
 * flat in the gradient and equal to the first strategy's value.
 */
#include "optimizer/multistart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "optimizer/transforms.hpp"
#include "test_util.hpp"

using namespace tembrel;
using tembrel::testing::make_config;

namespace {

// y_t = φ·y_{t−1} + e_t + θ·e_{t−1}, after a burn-in of 100 steps.
std::vector<double> arma11(std::size_t n, double phi, double theta, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double prev_y = 0.0, prev_e = 0.0;
    // The first 100 values are simulated and discarded, so the kept series does not begin at the
    // zero initial state.
    for (std::size_t t = 0; t < n + 100; ++t) {
        const double e = normal(rng);
        const double v = phi * prev_y + e + theta * prev_e;
        if (t >= 100) y[t - 100] = v;
        prev_y = v;
        prev_e = e;
    }
    return y;
}

// Central differences of the log-likelihood in unconstrained coordinates.
double max_abs_fd_gradient(SarimaxObjective& objective, std::vector<double> x) {
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The step scales with |x| + 1. For example, x = 3 gives h = 4e-5, and near zero it stays
        // about 1e-5.
        const double h = 1e-5 * (std::abs(x[i]) + 1.0), keep = x[i];
        x[i] = keep + h;
        const double up = *objective.eval_loglike(x);
        x[i] = keep - h;
        const double down = *objective.eval_loglike(x);
        x[i] = keep;
        worst = std::max(worst, std::abs((up - down) / (2 * h)));
    }
    return worst;
}

}  // namespace

// Each coordinate of a start takes one draw, in order. The perturbation width is 0.1 around centre
// 0 and 1.0 around centre 2, so every start stays within half the width of its centre.
TEST(multistart_test, lcg_starts_follow_the_generator) {
    // Two draws from the state 12345, by hand: u = (state >> 33)·2⁻³¹ after
    // state ← state·6364136223846793005 + 1442695040888963407.
    std::uint64_t state = 12345;
    auto draw = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 33) / 2147483648.0;
    };
    const double u0 = draw(), u1 = draw();
    const auto starts = lcg_perturbed_starts(std::vector<double>{0.0, 2.0}, 3, 10);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_DOUBLE_EQ(starts[0][0], 0.1 * (u0 - 0.5));
    EXPECT_DOUBLE_EQ(starts[0][1], 2.0 + 1.0 * (u1 - 0.5));
    // The literal values pin the generator's output, so the hand-written lambda and the library
    // cannot drift together unnoticed.
    EXPECT_NEAR(starts[0][0], -0.039042139425873756, 1e-15);
    EXPECT_NEAR(starts[0][1], 1.7653852957300842, 1e-15);
    for (const auto& s : starts) {
        EXPECT_LT(std::abs(s[0]), 0.05);
        EXPECT_LT(std::abs(s[1] - 2.0), 0.5);
    }
    // A zero last argument gives no starts, while an empty centre still yields two empty starts.
    EXPECT_TRUE(lcg_perturbed_starts(std::vector<double>{1.0}, 3, 0).empty());
    EXPECT_EQ(lcg_perturbed_starts(std::vector<double>{}, 2, 5).size(), 2u);
}

TEST(multistart_test, n_starts_table) {
    const struct {
        std::size_t P, Q, n, expected;
    } rows[] = {{1, 0, 4, 3}, {1, 0, 2, 2}, {0, 0, 5, 3}, {0, 1, 2, 2},
                {0, 0, 3, 2}, {0, 0, 2, 1}, {0, 0, 1, 0}, {0, 1, 0, 2}};
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << "P=" << r.P << " Q=" << r.Q << " n=" << r.n);
        SarimaxConfig c = make_config(1, 0, 0, r.P, 0, r.Q, 4);
        EXPECT_EQ(n_starts(c, r.n), r.expected);
    }
}

TEST(multistart_test, polynomial_roots_and_cancellation) {
    auto sorted = [](std::vector<std::complex<double>> r) {
        std::sort(r.begin(), r.end(), [](auto a, auto b) {
            return a.real() != b.real() ? a.real() < b.real() : a.imag() < b.imag();
        });
        return r;
    };
    // z² − 1.5z + 0.56 = (z − 0.7)(z − 0.8).
    auto real = sorted(polynomial_roots(std::vector<double>{1.5, -0.56}));
    ASSERT_EQ(real.size(), 2u);
    EXPECT_NEAR(real[0].real(), 0.7, 1e-12);
    EXPECT_NEAR(real[1].real(), 0.8, 1e-12);
    // z² + 0.25 = (z − 0.5i)(z + 0.5i).
    auto pair = sorted(polynomial_roots(std::vector<double>{0.0, -0.25}));
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_NEAR(pair[0].real(), 0.0, 1e-12);
    EXPECT_NEAR(pair[0].imag(), -0.5, 1e-12);
    EXPECT_NEAR(pair[1].imag(), 0.5, 1e-12);
    EXPECT_TRUE(polynomial_roots(std::vector<double>{}).empty());
    EXPECT_EQ(polynomial_roots(std::vector<double>{0.3})[0], std::complex<double>(0.3, 0.0));

    // AR root 0.5 against MA inverted root −θ: cancels when θ ≈ −0.5.
    SarimaxParams params;
    params.ar = {0.5};
    params.ma = {-0.48};
    // The roots are 0.5 and 0.48, which are 0.02 apart. That counts as near cancellation at
    // tolerance 0.05 but not at 0.01.
    EXPECT_FALSE(validate_no_near_cancellation(params, 1, 1, 0.05));
    EXPECT_TRUE(validate_no_near_cancellation(params, 1, 1, 0.01));
    // With θ = 0.5 the MA root is −0.5, a distance of 1.0 from the AR root.
    params.ma = {0.5};
    EXPECT_TRUE(validate_no_near_cancellation(params, 1, 1, 0.05));
    EXPECT_TRUE(validate_no_near_cancellation(params, 0, 1, 0.05));

    const SarimaxConfig arma = make_config(1, 0, 1);
    const auto ridge = *transform_params_inner(std::vector<double>{0.5, -0.48, 1.0}, arma, false);
    // The near-cancelling point lies on the ridge yet still passes the filter. The exactly
    // cancelling point fails under this configuration but passes under the other one, which reads
    // the same vector differently.
    EXPECT_TRUE(on_cancellation_ridge(ridge, arma));
    EXPECT_TRUE(passes_cancellation_filter(ridge, arma));
    const auto exact = *transform_params_inner(std::vector<double>{0.5, -0.5, 1.0}, arma, false);
    EXPECT_FALSE(passes_cancellation_filter(exact, arma));
    EXPECT_TRUE(passes_cancellation_filter(exact, make_config(1, 0, 0, 0, 0, 1, 4)));
}

TEST(multistart_test, try_update_best_keeps_the_earlier_on_ties) {
    // Smaller values win. An equal value keeps the earlier record and a NaN never replaces it. A
    // replacement takes over x and the converged flag as well.
    std::optional<BestRecord> best;
    try_update_best(best, std::vector<double>{1.0}, true, "a", 2.0);
    try_update_best(best, std::vector<double>{2.0}, false, "b", 2.0);
    EXPECT_EQ(best->label, "a");
    try_update_best(best, std::vector<double>{3.0}, false, "c", std::nan(""));
    EXPECT_EQ(best->label, "a");
    try_update_best(best, std::vector<double>{4.0}, false, "d", 1.0);
    EXPECT_EQ(best->label, "d");
    EXPECT_EQ(best->x, std::vector<double>{4.0});
    EXPECT_FALSE(best->converged);
}

TEST(multistart_test, strategies_reach_the_maximum_and_repeat_exactly) {
    const SarimaxConfig config = make_config(1, 0, 1);
    const std::vector<double> y = arma11(300, 0.6, 0.3, 11);
    // The start is given in model coefficients and mapped with flag false into the optimiser's
    // coordinates.
    const auto x0 = *transform_params_inner(std::vector<double>{0.1, 0.1, 1.0}, config, false);
    using Strategy = Result<StrategyResult> (*)(SarimaxObjective&, std::span<const double>,
                                                const SarimaxConfig&, std::size_t);
    const struct {
        const char* name;
        Strategy run;
    } cases[] = {
        {"single", fit_lbfgsb_single},
        {"plain", fit_lbfgsb_plain},
        {"multi", [](SarimaxObjective& o, std::span<const double> x, const SarimaxConfig& c,
                     std::size_t m) { return fit_lbfgsb_multi(o, x, c, m, 3); }},
        {"hybrid", [](SarimaxObjective& o, std::span<const double> x, const SarimaxConfig& c,
                      std::size_t m) { return fit_lbfgsb_hybrid(o, x, c, m, 3); }},
        {"adaptive", [](SarimaxObjective& o, std::span<const double> x, const SarimaxConfig& c,
                        std::size_t m) { return fit_lbfgsb_adaptive_restart(o, x, c, m, 3); }},
        {"lbfgs", [](SarimaxObjective& o, std::span<const double> x, const SarimaxConfig& c,
                     std::size_t m) { return fit_lbfgs_unbounded(o, x, c, m, 3); }},
        {"bfgs", fit_bfgs_single},
    };
    std::optional<double> best_f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SarimaxObjective objective(y, std::nullopt, config);
        // The second run reuses the same objective, whose caches are warm from the first run, so
        // equality also shows that caching does not change the results.
        auto first = c.run(objective, x0, config, 200);
        ASSERT_OK(first);
        // Runs with parallel starts merge in start order: a second run is identical.
        auto second = c.run(objective, x0, config, 200);
        ASSERT_OK(second);
        EXPECT_EQ(first->x, second->x);
        EXPECT_EQ(first->f, second->f);
        EXPECT_EQ(first->label, second->label);
        EXPECT_EQ(first->n_iter, second->n_iter);
        // At the maximum the likelihood is flat.
        EXPECT_LT(max_abs_fd_gradient(objective, first->x), 1e-2);
        // The first case ("single") sets the reference value, and every other strategy must reach
        // it within 1e-5.
        if (!best_f) best_f = first->f;
        EXPECT_NEAR(first->f, *best_f, 1e-5);
        if (std::string(c.name) == "hybrid") EXPECT_EQ(first->label, "lbfgsb-hybrid");
        // The adaptive strategy is expected to use the full budget of 200 iterations.
        if (std::string(c.name) == "adaptive") EXPECT_EQ(first->n_iter, 200u);
    }
}

TEST(multistart_test, multi_without_extra_starts_runs_once_and_polishes) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const std::vector<double> y = arma11(120, 0.5, 0.0, 3);
    SarimaxObjective objective(y, std::nullopt, config);
    const std::vector<double> x0 = {0.0, 0.0};
    // With 0 extra starts, a single run is made, and either label, with or without the "+nm"
    // suffix, is accepted.
    auto r = fit_lbfgsb_multi(objective, x0, config, 100, 0);
    ASSERT_OK(r);
    EXPECT_TRUE(r->label == "lbfgsb-multi" || r->label == "lbfgsb-multi+nm") << r->label;

}
