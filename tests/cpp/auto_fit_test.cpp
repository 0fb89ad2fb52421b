/*
 * Tests the automatic model search: the information-criterion formulas, the rule that turns away
 * AR or MA roots close to the unit circle, and the stepwise search over orders. The stepwise tests
 * run the search on a simulated seasonal series and on non-seasonal ones. They check that the
 * result beats every ranked candidate, that no order set is fitted twice, and that order limits
 * and the model budget hold. They also check that candidates and fit do not change when the oneTBB
 * pool is held to one thread. seasonal_series gives the search a drifting level and a period-12
 * pattern to difference away.
 */
#include "auto_fit.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <random>

#include "test_util.hpp"

using namespace tembrel;
using tembrel::testing::make_config;

namespace {

// A seasonal series: an ARMA(1,1) noise (from the shared simulator) on a
// level that moves as a random walk with drift, plus a fixed monthly pattern.
std::vector<double> seasonal_series(std::size_t n, unsigned seed) {
    auto d = tembrel::testing::simulate(n, 0, seed);
    // The level's steps come from a generator of their own, seeded with seed + 1; only the
    // simulated response d.y is kept.
    std::mt19937_64 rng(seed + 1);
    std::normal_distribution<double> normal;
    double level = 10.0;
    for (std::size_t t = 0; t < n; ++t) {
        // A drift of 0.05 per step plus noise of standard deviation 0.2 makes a random walk with
        // drift, so the series needs an ordinary difference; over 144 values the drift alone adds
        // about 7.2.
        level += 0.05 + 0.2 * normal(rng);
        // t % 12 repeats the sine every 12 steps with amplitude 3, which calls for a seasonal
        // difference at period 12.
        d.y[t] += level + 3.0 * std::sin(2.0 * M_PI * static_cast<double>(t % 12) / 12.0);
    }
    return d.y;
}

}  // namespace

TEST(auto_fit_test, information_criteria_follow_their_formulas) {
    // ℓ = −100, k = 3, n = 50: AIC = 206, AICc = 206 + 2·3·4/46, BIC = 200 + 3·ln 50.
    EXPECT_DOUBLE_EQ(*information_criterion(InformationCriterion::aic, -100.0, 3, 50), 206.0);
    EXPECT_DOUBLE_EQ(*information_criterion(InformationCriterion::aicc, -100.0, 3, 50),
                     206.0 + 24.0 / 46.0);
    EXPECT_DOUBLE_EQ(*information_criterion(InformationCriterion::bic, -100.0, 3, 50),
                     200.0 + 3.0 * std::log(50.0));
    // AICc needs n − k − 1 > 0.
    EXPECT_FALSE(information_criterion(InformationCriterion::aicc, -1.0, 4, 5).has_value());
    // With n = 6 the denominator n − k − 1 is 1, the smallest it may be, and the correction is
    // 2·4·5/1 = 40.
    EXPECT_TRUE(information_criterion(InformationCriterion::aicc, -1.0, 4, 6).has_value());
}

TEST(auto_fit_test, roots_near_the_unit_circle_are_ruled_out) {
    struct Case {
        const char* name;
        SarimaxConfig config;
        // The ARMA coefficients are followed by one more value, 1.0.
        std::vector<double> params;
        bool clear;
    };
    // The cases fall on both sides of the cut-off: modulus 0.98 passes and 0.995 fails, for AR and
    // MA alike. The period-4 cases show that the seasonal polynomials are checked too, with a
    // seasonal MA root on the circle ruled out.
    const Case cases[] = {
        {"AR 0.5", make_config(1, 0, 0), {0.5, 1.0}, true},
        {"AR 0.995", make_config(1, 0, 0), {0.995, 1.0}, false},
        {"MA -0.995", make_config(0, 0, 1), {-0.995, 1.0}, false},
        {"MA 0.98", make_config(0, 0, 1), {0.98, 1.0}, true},
        // (1 − 1.8L + 0.9L²): inverted roots of modulus √0.9 ≈ 0.949.
        {"AR(2) complex", make_config(2, 0, 0), {1.8, -0.9, 1.0}, true},
        {"seasonal MA -1", make_config(0, 0, 0, 0, 0, 1, 4), {-1.0, 1.0}, false},
        {"seasonal AR 0.9", make_config(0, 0, 0, 1, 0, 0, 4), {0.9, 1.0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roots_clear_of_unit_circle(c.params, c.config), c.clear);
    }
}

// The result is a local minimum of the criterion over the neighbourhood the
// search walks: no ranked candidate beats it, every candidate is fitted once,
// and the chosen model's neighbours were all tried.
TEST(auto_fit_test, stepwise_search_ends_at_the_best_of_its_neighbourhood) {
    const std::vector<double> y = seasonal_series(144, 7);
    // d = 1 and D = 1 at period 12 are fixed here, so the search varies only p, q, P, Q and the
    // constant.
    SarimaxConfig base = make_config(0, 1, 0, 0, 1, 0, 12);
    const AutoFitSettings settings;
    auto r = stepwise_search(y, nullptr, base, settings);
    ASSERT_OK(r);
    ASSERT_FALSE(r->candidates.empty());
    for (std::size_t i = 0; i < r->candidates.size(); ++i) {
        const Candidate& c = r->candidates[i];
        // A candidate whose fit failed has no criterion, only a non-empty error text.
        if (c.criterion) EXPECT_GE(*c.criterion, r->criterion);
        else EXPECT_FALSE(c.error.empty());
        // Each candidate is compared with all earlier ones, so any repeated order set fails.
        for (std::size_t j = 0; j < i; ++j) EXPECT_FALSE(c.orders == r->candidates[j].orders);
        // d + D = 2: never a constant.
        EXPECT_FALSE(c.orders.constant);
    }
    EXPECT_EQ(r->config.d, 1u);
    EXPECT_EQ(r->config.D, 1u);
    EXPECT_EQ(r->config.trend_kind, Trend::n);
    auto tried = [&](std::size_t p, std::size_t q, std::size_t P, std::size_t Q) {
        for (const Candidate& c : r->candidates)
            if (c.orders == CandidateOrders{p, q, P, Q, false}) return true;
        return false;
    };
    const SarimaxConfig& m = r->config;
    // Each neighbour inside the limits, one step away in p, in Q, or in p and q together, must
    // appear among the candidates.
    if (m.p > 0) EXPECT_TRUE(tried(m.p - 1, m.q, m.P, m.Q));
    if (m.p < settings.max_p) EXPECT_TRUE(tried(m.p + 1, m.q, m.P, m.Q));
    if (m.Q < settings.max_Q) EXPECT_TRUE(tried(m.p, m.q, m.P, m.Q + 1));
    if (m.p < settings.max_p && m.q < settings.max_q)
        EXPECT_TRUE(tried(m.p + 1, m.q + 1, m.P, m.Q));
    // The fit is the chosen model's and scores the stated criterion.
    EXPECT_EQ(r->fit.params.size(), m.n_params());
    // The sample is 144 − 1 − 12 = 131, the values left after one ordinary and one seasonal
    // difference.
    EXPECT_DOUBLE_EQ(r->criterion, *information_criterion(InformationCriterion::aicc,
                                                          r->fit.loglike, r->fit.n_params,
                                                          144 - 1 - 12));
}

TEST(auto_fit_test, stepwise_search_honours_its_limits_and_budget) {
    const std::vector<double> y = tembrel::testing::simulate(200, 0, 3, 5.0).y;
    struct Case {
        const char* name;
        AutoFitSettings settings;
    };
    // Each settings object changes one field from the defaults, so each case tests one limit.
    AutoFitSettings small_orders;
    small_orders.max_p = 1;
    small_orders.max_q = 1;
    AutoFitSettings budget;
    budget.max_models = 3;
    AutoFitSettings no_mean;
    no_mean.allow_mean = false;
    AutoFitSettings bic;
    bic.ic = InformationCriterion::bic;
    const Case cases[] = {{"max p, q = 1", small_orders},
                          {"three models", budget},
                          {"no mean", no_mean},
                          {"bic", bic}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = stepwise_search(y, nullptr, make_config(0, 0, 0), c.settings);
        ASSERT_OK(r);
        EXPECT_LE(r->candidates.size(), c.settings.max_models);
        for (const Candidate& cand : r->candidates) {
            EXPECT_LE(cand.orders.p, c.settings.max_p);
            EXPECT_LE(cand.orders.q, c.settings.max_q);
            // make_config(0, 0, 0) has no season, so P and Q must stay 0.
            EXPECT_EQ(cand.orders.P + cand.orders.Q, 0u);  // no season
            if (!c.settings.allow_mean) EXPECT_FALSE(cand.orders.constant);
        }
    }
}

TEST(auto_fit_test, stepwise_search_does_not_depend_on_the_thread_count) {
    const std::vector<double> y = tembrel::testing::simulate(120, 0, 11, 2.0).y;
    const SarimaxConfig base = make_config(0, 0, 0, 0, 0, 0, 4);
    auto many = stepwise_search(y, nullptr, base, AutoFitSettings{});
    // An error value that must be overwritten inside the block; "not run" survives only if the
    // serial search never returns.
    Result<StepwiseResult> one = fail(SarimaxError::data("not run"));
    {
        // While this object lives, oneTBB runs with one thread; the block ends its life before the
        // comparison.
        tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
        one = stepwise_search(y, nullptr, base, AutoFitSettings{});
    }
    ASSERT_OK(many);
    ASSERT_OK(one);
    EXPECT_EQ(many->fit.params, one->fit.params);
    ASSERT_EQ(many->candidates.size(), one->candidates.size());
    for (std::size_t i = 0; i < many->candidates.size(); ++i) {
        EXPECT_TRUE(many->candidates[i].orders == one->candidates[i].orders);
        // Exact equality: the criteria and their order must not depend on scheduling.
        EXPECT_EQ(many->candidates[i].criterion, one->candidates[i].criterion);
    }
}
