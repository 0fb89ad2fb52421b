// The fit coordinates: their map onto the constrained vector, its transposed
// Jacobian, and the reflection of MA roots into the invertible region.

#include "optimizer/coordinates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "kalman.hpp"
#include "initialization.hpp"
#include "polynomial.hpp"
#include "start_params.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

// One fit setup: a configuration and its start vector in constrained form. The tests size their
// search vectors and gradients by start.size(), so it must hold exactly the constrained parameters
// of the configuration.
struct Case {
    std::string name;
    SarimaxConfig config;
    std::vector<double> start;  // constrained
};

// Copies the configuration and overrides four fields. The defaults give no regressors and an
// unconcentrated scale, and keep stationarity enforced.
SarimaxConfig with(SarimaxConfig c, Trend trend, std::size_t n_exog = 0, bool concentrate = false,
                   bool stationarity = true) {
    c.trend_kind = trend;
    c.n_exog = n_exog;
    c.concentrate_scale = concentrate;
    c.enforce_stationarity = stationarity;
    return c;
}

// The seven setups cover each trend kind, differencing, seasonal orders, two regressors, a
// concentrated scale and unconstrained AR. The last setup keeps make_config's own settings
// untouched.
std::vector<Case> cases() {
    return {
        {"ar1 c", with(make_config(1, 0, 0), Trend::c), {2.0, 0.6, 1.5}},
        {"arma21 ct", with(make_config(2, 0, 1), Trend::ct), {0.3, 0.01, 0.5, 0.2, -0.4, 0.8}},
        {"arima111 t", with(make_config(1, 1, 1), Trend::t), {0.02, 0.4, 0.3, 2.0}},
        {"seasonal ar ct exog",
         with(make_config(1, 0, 1, 2, 0, 1, 4), Trend::ct, 2),
         {1.0, 0.05, 3.0, -0.5, 0.4, -0.3, 0.2, 0.1, -0.5, 0.7}},
        {"concentrated c", with(make_config(2, 0, 2, 0, 0, 1, 12), Trend::c, 0, true),
         {0.4, 0.3, -0.2, 1.2, -0.5, -0.6}},
        {"no stationarity c", with(make_config(1, 0, 1), Trend::c, 0, false, false),
         {0.4, 0.8, 0.3, 1.1}},
        {"free ma only", make_config(0, 1, 2, 0, 1, 1, 12), {0.4, 0.2, -0.5, 0.01}},
    };
}

// Deterministic for a given seed: level_t = 0.7·level_{t−1} + 3 + N(0,1), starting from 10. The
// series therefore hovers near the fixed point 3/(1 − 0.7) = 10.
std::vector<double> series(std::size_t n, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double level = 10.0;
    for (auto& v : y) v = (level = 0.7 * level + 3.0 + normal(rng));
    return y;
}

// The seed is fixed at 3, so every call with the same k and n returns the same columns. k = 0
// gives no columns.
ExogColumns regressors(std::size_t k, std::size_t n) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(5.0, 20.0);
    ExogColumns x(k, std::vector<double>(n));
    for (auto& col : x)
        for (auto& v : col) v = normal(rng);
    return x;
}

// Anchors the coordinates at c.start on a fixed 120-value series. The regressor pointer is passed
// only when the configuration has regressors, and is null otherwise.
SearchCoordinates fit_coordinates(const Case& c, std::size_t n = 120) {
    const auto y = series(n, 7);
    const ExogColumns x = regressors(c.config.n_exog, n);
    return SearchCoordinates::for_fit(c.config, y, c.config.n_exog ? &x : nullptr, c.start);
}

}  // namespace

TEST(coordinates_test, the_start_is_the_origin_of_trend_and_regression_and_maps_back) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const SearchCoordinates sc = fit_coordinates(c);
        auto z = sc.from_constrained(c.start);
        ASSERT_OK(z);
        // The first k_trend + n_exog coordinates are the trend and regression ones, which the
        // start maps to zero.
        for (std::size_t k = 0; k < c.config.k_trend() + c.config.n_exog; ++k)
            EXPECT_NEAR((*z)[k], 0.0, 1e-12);
        auto back = sc.to_constrained(*z);
        ASSERT_OK(back);
        for (std::size_t i = 0; i < c.start.size(); ++i)
            EXPECT_NEAR((*back)[i], c.start[i], 1e-12 * (1.0 + std::abs(c.start[i])));
    }
}

// Checks pull_back(z, g) = Jᵀg at random points of spread 0.7. Both the coordinates anchored at
// the start and the plain ones are tested.
TEST(coordinates_test, pull_back_is_the_transposed_jacobian_of_the_map) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        for (const SearchCoordinates& sc : {fit_coordinates(c), SearchCoordinates::plain(c.config)}) {
            const std::size_t n = c.start.size();
            std::vector<double> z(n), g(n);
            for (auto& v : z) v = 0.7 * normal(rng);
            for (auto& v : g) v = normal(rng);
            auto jtg = sc.pull_back(z, g);
            ASSERT_OK(jtg);
            // Central differences of ⟨g, θ(z)⟩ in each coordinate.
            for (std::size_t j = 0; j < n; ++j) {
                // A central difference has truncation error of order h², about 1e-12 here, well
                // inside the 1e-7 tolerance.
                const double h = 1e-6;
                std::vector<double> up = z, down = z;
                up[j] += h;
                down[j] -= h;
                auto tu = sc.to_constrained(up), td = sc.to_constrained(down);
                ASSERT_OK(tu);
                ASSERT_OK(td);
                double fd = 0.0;
                for (std::size_t i = 0; i < n; ++i) fd += g[i] * ((*tu)[i] - (*td)[i]) / (2.0 * h);
                // The plain map keeps its forward-difference Jacobian.
                const double tol = sc.is_plain() ? 1e-5 : 1e-7;
                EXPECT_NEAR((*jtg)[j], fd, tol * (1.0 + std::abs(fd))) << "coordinate " << j;
            }
        }
    }
}

TEST(coordinates_test, mean_form_keeps_the_mean_path_when_the_ar_part_moves) {
    // AR(1) with a constant: c = (1 − φ)·μ. Moving the AR coordinate alone
    // keeps μ = c/(1 − φ) fixed.
    const Case c = cases()[0];
    const SearchCoordinates sc = fit_coordinates(c);
    auto z = sc.from_constrained(c.start);
    ASSERT_OK(z);
    (*z)[1] += 0.8;
    auto theta = sc.to_constrained(*z);
    ASSERT_OK(theta);
    EXPECT_NE((*theta)[1], 0.6);
    EXPECT_NEAR((*theta)[0] / (1.0 - (*theta)[1]), 2.0 / (1.0 - 0.6), 1e-12);
    // The same for the pre-fit helper.
    const std::vector<double> moved = {123.0, 0.2, 1.5};
    // The start gives μ = 5, so with φ = 0.2 the carried constant is (1 − 0.2)·5 = 4. The moved
    // value 123 is replaced.
    const auto carried = carry_mean_path(moved, c.start, c.config);
    EXPECT_NEAR(carried[0], 0.8 * 5.0, 1e-12);
}

TEST(coordinates_test, state_intercept_of_a_mean_path_is_hand_derived) {
    // A(L) = (1 − 0.5L − 0.2L²)(1 − 0.3L⁴) = 1 − .5L − .2L² − .3L⁴ + .15L⁵ + .06L⁶:
    // A(1) = 0.21 and Σ k·a_k = .5 + .4 + 1.2 − .75 − .36 = 0.99.
    SarimaxConfig config = make_config(2, 0, 0, 1, 0, 0, 4);
    config.trend_kind = Trend::ct;
    std::vector<double> trend = {3.0, 0.5};
    // Rewrites the trend in place from the AR coefficients 0.5, 0.2 and the seasonal AR 0.3. The
    // constant becomes 0.21·3 + 0.99·0.5 = 1.125 and the slope becomes 0.21·0.5 = 0.105.
    trend_as_state_intercept(trend, config, std::vector<double>{0.5, 0.2},
                             std::vector<double>{0.3});
    EXPECT_NEAR(trend[0], 0.21 * 3.0 + 0.99 * 0.5, 1e-14);
    EXPECT_NEAR(trend[1], 0.21 * 0.5, 1e-14);
}

TEST(coordinates_test, reflected_ma_roots_leave_the_exact_likelihood_unchanged) {
    // (1 + 2L) and (1 + 0.5L) with four times the variance describe the same
    // Gaussian process; so do complex pairs and seasonal factors.
    struct Reflect {
        std::string name;
        SarimaxConfig config;
        std::vector<double> theta;
    };
    const std::vector<Reflect> table = {
        {"ma1", make_config(1, 0, 1), {0.5, 2.0, 1.3}},
        {"ma2 complex", make_config(0, 1, 2), {-0.6, 1.69, 0.8}},  // |r| = 1.3
        {"seasonal ma", make_config(0, 1, 1, 0, 1, 1, 4), {-0.4, -1.6, 0.02}},
        {"mixed", make_config(0, 0, 2), {-2.5, 1.0, 2.0}},  // roots 2 and 0.5
    };
    const auto y = series(200, 5);
    for (const auto& r : table) {
        SCOPED_TRACE(r.name);
        const auto inv = make_invertible(r.theta, r.config);
        ASSERT_EQ(inv.size(), r.theta.size());
        // Every inverted root now lies on or inside the unit circle.
        const std::size_t ma_at = r.config.p;
        std::vector<double> neg(inv.begin() + static_cast<std::ptrdiff_t>(ma_at),
                                inv.begin() + static_cast<std::ptrdiff_t>(ma_at + r.config.q));
        for (double& v : neg) v = -v;
        for (const auto& root : polynomial_roots(neg)) EXPECT_LE(std::abs(root), 1.0 + 1e-12);
        auto loglike = [&](const std::vector<double>& flat) {
            const StateSpace ss = build(r.config, flat, y.size());
            const KalmanInit init = KalmanInit::from_config_default(ss, r.config);
            auto out = kalman_loglike(y, ss, init, false);
            EXPECT_TRUE(out.has_value());
            return out->loglike;
        };
        // Each table entry must actually change; otherwise the likelihood comparison would hold
        // trivially.
        EXPECT_NE(inv, r.theta);
        EXPECT_NEAR(loglike(inv), loglike(r.theta), 1e-8 * std::abs(loglike(r.theta)));
    }
    // Already invertible: returned bit for bit.
    const std::vector<double> inside = {0.5, -0.7, 1.3};
    EXPECT_EQ(make_invertible(inside, make_config(1, 0, 1)), inside);
}
