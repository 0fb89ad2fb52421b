#pragma once
// Helpers shared by the C++ unit tests.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "error.hpp"
#include "linalg.hpp"
#include "params.hpp"
#include "state_space.hpp"
#include "types.hpp"

/// Checks that a `Result` failed with the given variant and exact display text.
#define EXPECT_SARIMAX_ERROR(result, variant, text)                                     \
    do {                                                                                \
        const auto& r_ = (result);                                                      \
        ASSERT_FALSE(r_.has_value()) << "expected the error: " << (text);              \
        EXPECT_EQ(r_.error().kind(), ::tembrel::ErrorKind::variant);                    \
        EXPECT_EQ(r_.error().display(), std::string(text));                             \
    } while (false)

/// Unwraps a `Result`, failing the test with the error's text otherwise.
#define ASSERT_OK(result)                                                               \
    do {                                                                                \
        const auto& r_ = (result);                                                      \
        ASSERT_TRUE(r_.has_value()) << r_.error().display();                            \
    } while (false)

namespace tembrel::testing {

/// The configuration of order (p, d, q)(P, D, Q, s) with every other field at
/// its default.
inline SarimaxConfig make_config(std::size_t p, std::size_t d, std::size_t q, std::size_t P = 0,
                                 std::size_t D = 0, std::size_t Q = 0, std::size_t s = 0) {
    SarimaxConfig c;
    c.p = p; c.d = d; c.q = q; c.P = P; c.D = D; c.Q = Q; c.s = s;
    return c;
}

/// The system of `config` at the flat vector `flat` for n observations.
inline StateSpace build(const SarimaxConfig& config, const std::vector<double>& flat,
                        std::size_t n, const ExogColumns* exog = nullptr) {
    auto params = SarimaxParams::from_flat(flat, config);
    EXPECT_TRUE(params.has_value());
    auto ss = StateSpace::new_(config, *params, n, exog);
    EXPECT_TRUE(ss.has_value()) << ss.error().display();
    return std::move(*ss);
}

/// A matrix written row by row.
inline MatrixXd rows(std::initializer_list<std::initializer_list<double>> r) {
    MatrixXd m(static_cast<Eigen::Index>(r.size()), static_cast<Eigen::Index>(r.begin()->size()));
    Eigen::Index i = 0;
    for (const auto& row : r) {
        Eigen::Index j = 0;
        for (double v : row) m(i, j++) = v;
        ++i;
    }
    return m;
}

/// A regression series y = μ + Σ β_j x_j + ARMA(1,1) noise (φ = 0.6,
/// θ = 0.3, σ = 1, β = 2, −1, 0.5), with a smooth first regressor and noisy
/// others.
struct Data {
    std::vector<double> y;
    ExogColumns exog;
};
inline Data simulate(std::size_t n, std::size_t n_exog, unsigned seed, double level = 0.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    Data d;
    d.exog.assign(n_exog, std::vector<double>(n));
    for (std::size_t t = 0; t < n; ++t) {
        if (n_exog > 0) d.exog[0][t] = std::sin(0.1 * static_cast<double>(t)) + 0.3 * normal(rng);
        for (std::size_t j = 1; j < n_exog; ++j) d.exog[j][t] = normal(rng);
    }
    const double betas[] = {2.0, -1.0, 0.5};
    double u = 0.0, e_prev = 0.0;
    d.y.resize(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double e = normal(rng);
        u = 0.6 * u + e + 0.3 * e_prev;
        e_prev = e;
        double v = level + u;
        for (std::size_t j = 0; j < n_exog; ++j) v += betas[j] * d.exog[j][t];
        d.y[t] = v;
    }
    return d;
}

}  // namespace tembrel::testing
