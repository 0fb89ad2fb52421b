// The conditional-sum-of-squares log-likelihood.

#include "css.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {
SarimaxParams params_of(const SarimaxConfig& config, const std::vector<double>& flat) {
    return *SarimaxParams::from_flat(flat, config);
}
}  // namespace

TEST(css_test, worked_examples) {
    const SarimaxConfig white = make_config(0, 0, 0);
    EXPECT_DOUBLE_EQ(css_loglike_with_exog(std::vector<double>{1, -1, 1, -1}, white,
                                           params_of(white, {1.0}), nullptr),
                     -2.0);
    const SarimaxConfig ar1 = make_config(1, 0, 0);
    EXPECT_DOUBLE_EQ(css_loglike_with_exog(std::vector<double>{1, 2}, ar1,
                                           params_of(ar1, {0.5, 1.0}), nullptr),
                     -0.5 * std::log(2.25) - 0.5);
}

TEST(css_test, arma_residual_recursion_with_differencing_and_regression) {
    // ARIMA(1,1,1) with one regressor, residuals written out by hand:
    // w = Δ(y − βx), e_t = w_t − φ w_{t−1} − θ e_{t−1} from t = 1.
    SarimaxConfig config = make_config(1, 1, 1);
    config.n_exog = 1;
    const double beta = 0.5, phi = 0.4, theta = 0.3;
    const std::vector<double> y = {1.0, 2.5, 2.0, 4.0, 3.5, 5.0};
    const ExogColumns x = {{0.0, 1.0, 0.5, 2.0, 1.0, 1.5}};
    std::vector<double> w;
    for (std::size_t t = 1; t < y.size(); ++t)
        w.push_back((y[t] - y[t - 1]) - beta * (x[0][t] - x[0][t - 1]));
    double e_prev = 0.0, ssr = 0.0;
    for (std::size_t t = 1; t < w.size(); ++t) {
        const double e = w[t] - phi * w[t - 1] - theta * e_prev;
        ssr += e * e;
        e_prev = e;
    }
    const double m = static_cast<double>(w.size() - 1);
    EXPECT_NEAR(css_loglike_with_exog(y, config, params_of(config, {beta, phi, theta, 1.0}), &x),
                -0.5 * m * std::log(ssr / m) - 0.5 * m, 1e-12);
}

TEST(css_test, degenerate_inputs_give_minus_infinity_or_ignore_regressors) {
    const SarimaxConfig diff = make_config(0, 1, 0);
    EXPECT_EQ(css_loglike_with_exog(std::vector<double>(6, 3.0), diff, params_of(diff, {1.0}),
                                    nullptr),
              -INFINITY);
    const SarimaxConfig ar2 = make_config(2, 0, 0);
    EXPECT_EQ(css_loglike_with_exog(std::vector<double>{1.0, 2.0}, ar2,
                                    params_of(ar2, {0.1, 0.1, 1.0}), nullptr),
              -INFINITY);
    // Two columns but one coefficient: the regressors are ignored.
    SarimaxConfig one = make_config(1, 0, 0);
    one.n_exog = 1;
    const ExogColumns two = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    const std::vector<double> y = {0.5, -0.2, 0.9, 0.1};
    const SarimaxConfig plain = make_config(1, 0, 0);
    EXPECT_EQ(css_loglike_with_exog(y, one, params_of(one, {3.0, 0.5, 1.0}), &two),
              css_loglike_with_exog(y, plain, params_of(plain, {0.5, 1.0}), nullptr));
}

TEST(css_test, multiplicative_ma_lags) {
    // (0,0,1)(0,0,1,4) and MA(2): e_t = y_t − Σ_k m_k e_{t−k} over the lags of
    // the expanded polynomial, from t = r (the longest lag), written out here.
    const std::vector<double> y = {0.3, -1.2, 0.8, 0.5, -0.4, 1.1, 0.2, -0.9, 0.6, 0.4, -0.3, 0.7};
    const struct {
        SarimaxConfig config;
        std::vector<double> flat;
        std::vector<std::pair<std::size_t, double>> lags;  // (k, m_k)
    } cases[] = {
        {make_config(0, 0, 1, 0, 0, 1, 4), {0.4, -0.5, 1.0}, {{1, 0.4}, {4, -0.5}, {5, -0.2}}},
        {make_config(0, 0, 2), {0.3, -0.2, 1.0}, {{1, 0.3}, {2, -0.2}}},
        {make_config(0, 0, 0, 0, 0, 1, 4), {0.6, 1.0}, {{4, 0.6}}},
    };
    for (const auto& c : cases) {
        std::size_t r = 0;
        for (const auto& [k, m] : c.lags) r = std::max(r, k);
        std::vector<double> e(y.size(), 0.0);
        double ssr = 0.0;
        for (std::size_t t = r; t < y.size(); ++t) {
            e[t] = y[t];
            for (const auto& [k, m] : c.lags) e[t] -= m * e[t - k];
            ssr += e[t] * e[t];
        }
        const double count = static_cast<double>(y.size() - r);
        EXPECT_NEAR(css_loglike_with_exog(y, c.config, params_of(c.config, c.flat), nullptr),
                    -0.5 * count * std::log(ssr / count) - 0.5 * count, 1e-12);
    }
}

TEST(css_test, missing_values_take_their_prediction_and_are_not_counted) {
    // Written out by hand with ŵ_t = φ·w_(t−1) + θ·e_(t−1), e_t = w_t − ŵ_t;
    // a missing w_t becomes ŵ_t (e_t = 0, not counted).
    const double nan = std::nan("");
    const struct {
        const char* name;
        SarimaxConfig config;
        std::vector<double> flat, y;
        double ssr;
        double count;
    } cases[] = {
        // e = 1.5, (w₂ = 1), 4 − 0.5·1 = 3.5, 3 − 2 = 1.
        {"AR(1)", make_config(1, 0, 0), {0.5, 1.0}, {1, 2, nan, 4, 3}, 15.5, 3},
        // e = 3, (w₂ = 1.5), 2 − 0 = 2, −1 − 1 = −2.
        {"MA(1)", make_config(0, 0, 1), {0.5, 1.0}, {1, 3, nan, 2, -1}, 17.0, 3},
        // e = 2.5, (w₂ = 2.75), 2 − 1.375 = 0.625, −1 − 1.3125 = −2.3125.
        {"ARMA(1,1)", make_config(1, 0, 1), {0.5, 0.5, 1.0}, {1, 3, nan, 2, -1}, 11.98828125, 3},
        // Δy = (1, 2, –, –, −1): e = 1.5, (w₂ = 1, w₃ = 0.5), −1 − 0.25 = −1.25.
        {"ARIMA(1,1,0)", make_config(1, 1, 0), {0.5, 1.0}, {0, 1, 3, nan, 5, 4}, 3.8125, 2},
        // The first differenced value is missing: conditioning on w₁, then
        // e = 4 − 0.5·2 = 3, −1 − 2 = −3.
        {"leading gap", make_config(1, 0, 0), {0.5, 1.0}, {nan, 2, 4, -1}, 18.0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(css_loglike_with_exog(c.y, c.config, params_of(c.config, c.flat), nullptr),
                    -0.5 * c.count * std::log(c.ssr / c.count) - 0.5 * c.count, 1e-12);
    }
}

TEST(css_test, leading_gaps_condition_on_the_first_complete_stretch) {
    // Missing values before the first r consecutive observed ones only move
    // the conditioning stretch: the value is that of the series without them
    // (up to rounding: the recursion with gaps adds its terms in another order).
    const double nan = std::nan("");
    const std::vector<double> tail = {0.3, -1.2, 0.8, 0.5, -0.4, 1.1, 0.2, -0.9, 0.6, 0.4, -0.3, 0.7};
    std::vector<double> gapped = {nan, 1.0, nan};
    gapped.insert(gapped.end(), tail.begin(), tail.end());
    const SarimaxConfig config = make_config(1, 0, 1, 0, 0, 1, 4);
    const SarimaxParams params = params_of(config, {0.4, 0.3, -0.5, 1.0});
    EXPECT_NEAR(css_loglike_with_exog(gapped, config, params, nullptr),
                css_loglike_with_exog(tail, config, params, nullptr), 1e-12);
    // No stretch of r observed values: −∞.
    EXPECT_EQ(css_loglike_with_exog(std::vector<double>{1, nan, 2, nan, 3, nan}, make_config(2, 0, 0),
                                    params_of(make_config(2, 0, 0), {0.1, 0.1, 1.0}), nullptr),
              -INFINITY);
}
