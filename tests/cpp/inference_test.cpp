// Parameter inference (numerical Hessian, outer product of the scores, the
// inverse of the information matrix) and the residual tests.

#include "inference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kalman.hpp"
#include "pipeline.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Φ⁻¹(0.975) and the width of a 95 % interval in standard errors.
constexpr double Z_975 = 1.9599639845400536;
constexpr double WIDTH_95 = 3.919927969080107;

// Upper tails of χ²(1) and χ²(2) in closed form.
double chi2_1_upper(double x) { return std::erfc(std::sqrt(x / 2.0)); }
double chi2_2_upper(double x) { return std::exp(-x / 2.0); }
// Two-sided p-value of the standard normal.
double normal_two_sided(double z) { return std::erfc(std::abs(z) / std::numbers::sqrt2); }

// An AR(1) series with φ = 0.6, σ = 1, from a fixed seed.
std::vector<double> ar1_series(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double u = 0.0;
    for (double& value : y) {
        u = 0.6 * u + normal(rng);
        value = u;
    }
    return y;
}

std::vector<double> first_differences(const std::vector<double>& x) {
    std::vector<double> d(x.size() - 1);
    for (std::size_t t = 0; t + 1 < x.size(); ++t) d[t] = x[t + 1] - x[t];
    return d;
}

MatrixXd diag(std::initializer_list<double> values) {
    VectorXd v(static_cast<Eigen::Index>(values.size()));
    Eigen::Index i = 0;
    for (double value : values) v(i++) = value;
    return v.asDiagonal();
}

}  // namespace

// --- numerical_hessian --------------------------------------------------------

TEST(inference_test, central_differences_are_exact_on_cubics) {
    // Second central differences and the four-point mixed difference are exact
    // for polynomials of degree three, so the Hessian must match the analytic
    // one up to rounding, also where the step scales with |x_i| > 1.
    struct Case {
        const char* name;
        std::vector<double> x;
        std::function<double(std::span<const double>)> f;
        std::function<MatrixXd(std::span<const double>)> hessian;
    };
    const std::vector<Case> cases = {
        {"quadratic form", {0.3, -0.7},
         [](std::span<const double> x) {
             return 2.0 * x[0] * x[0] - 3.0 * x[0] * x[1] + 0.5 * x[1] * x[1] + x[0];
         },
         [](std::span<const double>) { return rows({{4.0, -3.0}, {-3.0, 1.0}}); }},
        {"cubic", {12.0, -2.5, 0.5},
         [](std::span<const double> x) {
             return x[0] * x[0] * x[1] + x[2] * x[2] * x[2] - x[1] * x[2];
         },
         [](std::span<const double> x) {
             return rows({{2.0 * x[1], 2.0 * x[0], 0.0},
                          {2.0 * x[0], 0.0, -1.0},
                          {0.0, -1.0, 6.0 * x[2]}});
         }},
        {"one parameter", {-3.0},
         [](std::span<const double> x) { return x[0] * x[0] * x[0]; },
         [](std::span<const double> x) { return rows({{6.0 * x[0]}}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t calls = 0;
        const HessianTarget counted = [&](std::span<const double> x) {
            ++calls;
            return c.f(x);
        };
        const MatrixXd h = numerical_hessian(counted, c.x, c.f(c.x));
        const MatrixXd expected = c.hessian(c.x);
        const std::size_t m = c.x.size();
        EXPECT_EQ(calls, 2 * m * m);
        for (Eigen::Index i = 0; i < h.rows(); ++i)
            for (Eigen::Index j = 0; j < h.cols(); ++j)
                EXPECT_NEAR(h(i, j), expected(i, j), 1e-4 * std::max(1.0, std::abs(expected(i, j))))
                    << "entry " << i << ", " << j;
    }
}

TEST(inference_test, hessian_steps_scale_with_the_coordinates_and_the_diagonal_comes_first) {
    // h_i = 10⁻⁴·max(|x_i|, 1): 1.2·10⁻³ for x_0 = −12, 10⁻⁴ for x_1 = 0.3.
    const std::vector<double> x = {-12.0, 0.3};
    const double h0 = 1.2e-3, h1 = 1e-4;
    std::vector<std::vector<double>> points;
    const HessianTarget record = [&](std::span<const double> p) {
        points.emplace_back(p.begin(), p.end());
        return 0.0;
    };
    static_cast<void>(numerical_hessian(record, x, 0.0));
    const std::vector<std::vector<double>> expected = {
        {x[0] + h0, x[1]},      {x[0] - h0, x[1]},      {x[0], x[1] + h1},
        {x[0], x[1] - h1},      {x[0] + h0, x[1] + h1}, {x[0] + h0, x[1] - h1},
        {x[0] - h0, x[1] + h1}, {x[0] - h0, x[1] - h1},
    };
    ASSERT_EQ(points.size(), expected.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_DOUBLE_EQ(points[k][0], expected[k][0]);
        EXPECT_DOUBLE_EQ(points[k][1], expected[k][1]);
    }
}

TEST(inference_test, a_failed_evaluation_spoils_only_the_entries_that_use_it) {
    // f fails wherever x_0 lies above its base value: every difference along
    // +e_0 is lost, the rest of the matrix is not.
    const std::vector<double> x = {0.5, 1.5, -2.0};
    const HessianTarget f = [&](std::span<const double> p) {
        if (p[0] > x[0]) return NaN;
        return p[0] * p[0] + p[1] * p[2];
    };
    const MatrixXd h = numerical_hessian(f, x, 0.25 + 1.5 * -2.0);
    for (Eigen::Index j = 0; j < 3; ++j) {
        EXPECT_TRUE(std::isnan(h(0, j))) << j;
        EXPECT_TRUE(std::isnan(h(j, 0))) << j;
    }
    EXPECT_NEAR(h(1, 1), 0.0, 1e-6);
    EXPECT_NEAR(h(2, 2), 0.0, 1e-6);
    EXPECT_NEAR(h(1, 2), 1.0, 1e-6);
    EXPECT_EQ(h(1, 2), h(2, 1));
}

// --- inference_from_information ----------------------------------------------

TEST(inference_test, information_inverse_gives_the_statuses_and_messages) {
    const std::string partial_one =
        "1 of 2 parameters have non-finite SE (singular information matrix)";
    const std::string all_failed =
        "all standard errors are non-finite; information matrix may be singular";
    const std::string near_singular =
        "information matrix is near-singular; standard errors may be unreliable. "
        "Consider inference='opg'.";
    struct Case {
        const char* name;
        MatrixXd information;
        std::vector<double> std_err;  // NaN where not finite
        MatrixXd cov;
        const char* status;
        std::optional<std::string> message;
    };
    const std::vector<Case> cases = {
        {"regular", rows({{4.0, 0.0}, {0.0, 25.0}}), {0.5, 0.2},
         rows({{0.25, 0.0}, {0.0, 0.04}}), "ok", std::nullopt},
        {"correlated", rows({{2.0, 1.0}, {1.0, 2.0}}), {std::sqrt(2.0 / 3.0), std::sqrt(2.0 / 3.0)},
         rows({{2.0 / 3.0, -1.0 / 3.0}, {-1.0 / 3.0, 2.0 / 3.0}}), "ok", std::nullopt},
        // Not symmetric, so that the row order of cov_params shows.
        {"upper triangular", rows({{2.0, 1.0}, {0.0, 4.0}}), {std::sqrt(0.5), 0.5},
         rows({{0.5, -0.125}, {0.0, 0.25}}), "ok", std::nullopt},
        // A flat direction: the pseudo-inverse leaves its variance at 0.
        {"zero row and column", rows({{4.0, 0.0}, {0.0, 0.0}}), {0.5, NaN},
         rows({{0.25, 0.0}, {0.0, 0.0}}), "partial", partial_one},
        // Indefinite: the inverse exists but one variance is negative.
        {"indefinite", rows({{4.0, 0.0}, {0.0, -1.0}}), {0.5, NaN},
         rows({{0.25, 0.0}, {0.0, -1.0}}), "partial", partial_one},
        // Rank one: the pseudo-inverse of [1 1; 1 1] is the matrix over 4.
        {"rank one", rows({{1.0, 1.0}, {1.0, 1.0}}), {0.5, 0.5},
         rows({{0.25, 0.25}, {0.25, 0.25}}), "partial", near_singular},
        // The pivots differ by 10¹⁶: the inverse is refused, while both
        // singular values stay above the pseudo-inverse's tolerance 2·10⁻¹⁰.
        {"badly scaled", diag({1e8, 1e-8}), {1e-4, 1e4}, diag({1e-8, 1e8}), "partial",
         near_singular},
        // Rank one with its one singular value, 2·10⁻¹⁰, at the tolerance
        // n·10⁻¹⁰: dropped too.
        {"at the tolerance", rows({{1e-10, 1e-10}, {1e-10, 1e-10}}), {NaN, NaN},
         MatrixXd::Zero(2, 2), "failed", all_failed},
        {"zero", MatrixXd::Zero(2, 2), {NaN, NaN}, MatrixXd::Zero(2, 2), "failed", all_failed},
        {"not finite", rows({{4.0, NaN}, {NaN, 1.0}}), {NaN, NaN}, MatrixXd::Zero(2, 2), "failed",
         all_failed},
    };
    const std::vector<double> params = {0.7, -1.2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const InferenceResult r = inference_from_information(c.information, params, 0.05, "opg");
        EXPECT_EQ(r.method, "opg");
        EXPECT_EQ(r.n_params, 2u);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.message, c.message);
        ASSERT_EQ(r.cov_params.size(), 4u);
        for (Eigen::Index i = 0; i < 2; ++i)
            for (Eigen::Index j = 0; j < 2; ++j)
                EXPECT_NEAR(r.cov_params[static_cast<std::size_t>(i * 2 + j)], c.cov(i, j),
                            1e-12 * std::max(1.0, std::abs(c.cov(i, j))));
        for (std::size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const double se = c.std_err[i];
            if (std::isnan(se)) {
                EXPECT_TRUE(std::isnan(r.std_err[i]));
                EXPECT_TRUE(std::isnan(r.z_stat[i]));
                EXPECT_TRUE(std::isnan(r.p_value[i]));
                EXPECT_TRUE(std::isnan(r.ci_lower[i]));
                EXPECT_TRUE(std::isnan(r.ci_upper[i]));
                continue;
            }
            EXPECT_NEAR(r.std_err[i], se, 1e-12 * se);
            const double z = params[i] / se;
            EXPECT_NEAR(r.z_stat[i], z, 1e-12 * std::abs(z));
            EXPECT_NEAR(r.p_value[i], normal_two_sided(z), 1e-13 + 1e-12 * normal_two_sided(z));
            EXPECT_NEAR(r.ci_lower[i], params[i] - Z_975 * se, 1e-12 * (1.0 + se));
            EXPECT_NEAR(r.ci_upper[i], params[i] + Z_975 * se, 1e-12 * (1.0 + se));
        }
    }
}

TEST(inference_test, critical_value_is_the_normal_quantile) {
    const struct {
        double alpha, z_crit;
    } table[] = {{0.05, Z_975}, {0.1, 1.6448536269514722}, {0.01, 2.5758293035489004},
                 {0.5, 0.6744897501960817}, {1e-10, 6.466951087240516}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.alpha);
        const InferenceResult r =
            inference_from_information(diag({1.0 / 9.0}), std::vector<double>{2.0}, row.alpha,
                                       "hessian");
        ASSERT_EQ(r.status, "ok");
        EXPECT_NEAR(r.std_err[0], 3.0, 1e-14);
        EXPECT_NEAR((r.ci_upper[0] - 2.0) / 3.0, row.z_crit, 4e-15 * row.z_crit);
    }
    const InferenceResult r =
        inference_from_information(diag({4.0}), std::vector<double>{1.0}, 0.05, "hessian");
    EXPECT_NEAR(r.ci_upper[0] - r.ci_lower[0], WIDTH_95 * r.std_err[0], 1e-15);
    // A far-out z keeps a p-value instead of rounding 1 − Φ to zero.
    const InferenceResult far =
        inference_from_information(diag({1.0}), std::vector<double>{10.0}, 0.05, "hessian");
    EXPECT_NEAR(far.p_value[0], 1.5239706048321e-23, 1e-12 * 1.5239706048321e-23);
    // alpha is not screened here: NaN gives NaN bounds, never an exception.
    const InferenceResult nan_level =
        inference_from_information(diag({1.0}), std::vector<double>{1.0}, NaN, "hessian");
    EXPECT_EQ(nan_level.status, "ok");
    EXPECT_TRUE(std::isnan(nan_level.ci_lower[0]));
}

// --- compute_inference --------------------------------------------------------

TEST(inference_test, model_without_parameters_is_answered_whatever_the_method) {
    SarimaxConfig config = make_config(0, 0, 0);
    config.concentrate_scale = true;
    ASSERT_EQ(config.n_params(), 0u);
    const std::vector<double> y = ar1_series(20, 1);
    for (const char* method : {"hessian", "opg", "OPG", "anything"}) {
        SCOPED_TRACE(method);
        auto r = compute_inference(y, config, {}, 0.05, method, nullptr);
        ASSERT_OK(r);
        EXPECT_EQ(r->method, method);
        EXPECT_EQ(r->status, "ok");
        EXPECT_FALSE(r->message.has_value());
        EXPECT_EQ(r->n_params, 0u);
        EXPECT_TRUE(r->std_err.empty() && r->z_stat.empty() && r->p_value.empty() &&
                    r->ci_lower.empty() && r->ci_upper.empty() && r->cov_params.empty());
    }
}

TEST(inference_test, method_names_are_exact) {
    const SarimaxConfig config = make_config(1, 0, 0);
    const std::vector<double> y = ar1_series(30, 2);
    for (const char* method : {"OPG", "Hessian", "hessian ", ""}) {
        SCOPED_TRACE(method);
        EXPECT_SARIMAX_ERROR(compute_inference(y, config, std::vector<double>{0.5, 1.0}, 0.05,
                                               method, nullptr),
                             InvalidInput,
                             "invalid input: unknown inference method '" + std::string(method) +
                                 "', expected 'hessian' or 'opg'");
    }
}

TEST(inference_test, hessian_errors_pass_through) {
    const SarimaxConfig ar1 = make_config(1, 0, 0);
    const std::vector<double> y = ar1_series(40, 3);
    struct Case {
        const char* name;
        std::vector<double> y;
        std::vector<double> params;
        ErrorKind kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"negative variance", y, {0.5, -1.0}, ErrorKind::Data,
         "data error: variance sigma2 must be positive, got -1"},
        // φ within 10⁻¹⁶ of the unit root: the stationary transform is flat
        // to double precision there, so its forward difference is 0.
        {"saturated transform", y, {1.0 - 1e-16, 1.0}, ErrorKind::Data,
         "data error: transform Jacobian is singular; cannot map the Hessian to constrained space"},
        // Squared innovations overflow: the filter refuses the likelihood.
        {"overflowing data", std::vector<double>(40, 1e200), {0.5, 1.0}, ErrorKind::Data,
         "data error: non-finite Kalman statistics encountered (possible NaN/Inf in inputs)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = compute_inference(c.y, ar1, c.params, 0.05, "hessian", nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().display(), c.text);
    }
}

TEST(inference_test, hessian_without_transforms_is_the_negative_likelihood_curvature) {
    // With neither constraint enforced and the scale concentrated the
    // transform is the identity, so the information is −∂²ℓ/∂θ² at any point;
    // compare with a central-difference Hessian of a different step.
    SarimaxConfig config = make_config(1, 0, 1);
    config.enforce_stationarity = false;
    config.enforce_invertibility = false;
    config.concentrate_scale = true;
    const std::vector<double> y = ar1_series(120, 4);
    const std::vector<double> theta = {0.55, 0.1};
    auto loglike = [&](double phi, double ma) {
        auto params = SarimaxParams::from_flat(std::vector<double>{phi, ma}, config);
        auto out = kalman_eval(y, config, *params, nullptr);
        EXPECT_TRUE(out.has_value());
        return out->loglike;
    };
    const double e = 1e-3, a = theta[0], b = theta[1];
    const double f0 = loglike(a, b);
    MatrixXd info(2, 2);
    info(0, 0) = -(loglike(a + e, b) - 2 * f0 + loglike(a - e, b)) / (e * e);
    info(1, 1) = -(loglike(a, b + e) - 2 * f0 + loglike(a, b - e)) / (e * e);
    info(0, 1) = info(1, 0) = -(loglike(a + e, b + e) - loglike(a + e, b - e) -
                                loglike(a - e, b + e) + loglike(a - e, b - e)) /
                              (4 * e * e);
    const MatrixXd cov = info.inverse();

    auto r = compute_inference(y, config, theta, 0.05, "hessian", nullptr);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, "ok");
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j)
            EXPECT_NEAR(r->cov_params[i * 2 + j],
                        cov(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)),
                        1e-4 * std::abs(cov(0, 0)))
                << i << ", " << j;
}

TEST(inference_test, opg_under_simple_differencing_scores_the_differenced_model) {
    // ARIMA(1,1,0) with a constant and one regressor, simply differenced:
    // the likelihood is that of an AR(1) regression on Δy with regressor Δx
    // and the constant counted from the first difference. The information
    // must be Σ_t g_t g_tᵀ of that likelihood's own terms; here the g_t are
    // central differences of ℓ_t = −½(ln 2π + ln F_t + v_t²/F_t) from plain
    // filter passes over series differenced by hand.
    SarimaxConfig config = make_config(1, 1, 0);
    config.trend_kind = Trend::c;
    config.n_exog = 1;
    config.simple_differencing = true;
    const std::size_t n = 90;
    // Integrated series: the regression holds between the differences.
    const Data data = simulate(n, 1, 7, 2.0);
    std::vector<double> y = data.y;
    ExogColumns exog = data.exog;
    for (std::size_t t = 1; t < n; ++t) {
        y[t] += y[t - 1];
        exog[0][t] += exog[0][t - 1];
    }
    const std::vector<double> theta = {0.4, 1.8, 0.5, 1.3};

    SarimaxConfig levels = config;
    levels.d = 0;
    levels.simple_differencing = false;
    const std::vector<double> dy = first_differences(y);
    const ExogColumns dx = {first_differences(exog[0])};
    auto terms = [&](const std::vector<double>& flat) {
        auto params = SarimaxParams::from_flat(flat, levels);
        auto system = StateSpace::new_(levels, *params, dy.size(), &dx);
        const KalmanInit init = KalmanInit::from_config_default(*system, levels);
        EXPECT_EQ(init.burn, 0u);
        auto out = kalman_core(dy, *system, init, false, true);
        EXPECT_TRUE(out.has_value());
        std::vector<double> ll(dy.size());
        for (std::size_t t = 0; t < dy.size(); ++t) {
            const double f = out->innovation_vars[t], v = out->innovations[t];
            ll[t] = -0.5 * (std::log(2.0 * std::numbers::pi) + std::log(f) + v * v / f);
        }
        return ll;
    };
    const std::size_t m = theta.size();
    std::vector<std::vector<double>> g(dy.size(), std::vector<double>(m));
    for (std::size_t i = 0; i < m; ++i) {
        const double h = 1e-5 * std::max(1.0, std::abs(theta[i]));
        std::vector<double> plus = theta, minus = theta;
        plus[i] += h;
        minus[i] -= h;
        const std::vector<double> lp = terms(plus), lm = terms(minus);
        for (std::size_t t = 0; t < dy.size(); ++t) g[t][i] = (lp[t] - lm[t]) / (2 * h);
    }
    MatrixXd info = MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    for (const auto& row : g) {
        const Eigen::Map<const VectorXd> gv(row.data(), static_cast<Eigen::Index>(m));
        info += gv * gv.transpose();
    }
    const MatrixXd cov = info.inverse();

    auto r = compute_inference(y, config, theta, 0.05, "opg", &exog);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, "ok");
    for (std::size_t i = 0; i < m; ++i) {
        SCOPED_TRACE(i);
        const auto k = static_cast<Eigen::Index>(i);
        const double se = std::sqrt(cov(k, k));
        EXPECT_NEAR(r->std_err[i], se, 1e-5 * se);
    }
}

TEST(inference_test, flat_direction_is_partial_and_leaves_the_rest_alone) {
    // A regressor that is identically zero leaves the likelihood flat along
    // its coefficient: that standard error is NaN, and the others are those of
    // the model without the regressor.
    SarimaxConfig with_x = make_config(1, 0, 0);
    with_x.n_exog = 1;
    const SarimaxConfig without_x = make_config(1, 0, 0);
    const std::vector<double> y = ar1_series(80, 5);
    const ExogColumns zeros = {std::vector<double>(y.size(), 0.0)};
    for (const char* method : {"hessian", "opg"}) {
        SCOPED_TRACE(method);
        auto flat = compute_inference(y, with_x, std::vector<double>{0.0, 0.55, 0.9}, 0.05,
                                      method, &zeros);
        auto plain = compute_inference(y, without_x, std::vector<double>{0.55, 0.9}, 0.05,
                                       method, nullptr);
        ASSERT_OK(flat);
        ASSERT_OK(plain);
        EXPECT_EQ(flat->status, "partial");
        EXPECT_EQ(flat->message,
                  "1 of 3 parameters have non-finite SE (singular information matrix)");
        EXPECT_TRUE(std::isnan(flat->std_err[0]));
        EXPECT_EQ(plain->status, "ok");
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_NEAR(flat->std_err[i + 1], plain->std_err[i], 1e-9 * plain->std_err[i]);
    }
}

// --- residual tests -------------------------------------------------------

TEST(inference_test, residual_tests_match_hand_computed_values) {
    struct Case {
        const char* name;
        std::vector<double> x;
        std::size_t n_params;
        DiagnosticsResult expected;
    };
    // Alternating ±1, N = 10: m = 0, S2 = 10, L = 2, r_1 = −0.9, r_2 = 0.8,
    // Q = 10·12·(0.81/9 + 0.64/8) = 20.4; g1 = 0, g2 = 1 − 3, JB = 10/6;
    // h = 3 and both end blocks hold two of one sign and one of the other.
    const std::vector<double> alternating = {1, -1, 1, -1, 1, -1, 1, -1, 1, -1};
    const std::vector<Case> cases = {
        {"empty", {}, 2, {0.0, 1.0, 1, 0.0, 1.0, 1.0, 1.0}},
        // L = 1, r_1 = 0; σ² = 2/3, g2 = (2/3)/(4/9) − 3 = −1.5, JB = 0.28125; h = 1.
        {"1, 2, 3", {1, 2, 3}, 0, {0.0, 1.0, 1, 0.28125, chi2_2_upper(0.28125), 1.0, 1.0}},
        {"1, 2, 3 with parameters", {1, 2, 3}, 5,
         {0.0, 1.0, 1, 0.28125, chi2_2_upper(0.28125), 1.0, 1.0}},
        {"alternating", alternating, 0,
         {20.4, chi2_2_upper(20.4), 2, 10.0 / 6.0, chi2_2_upper(10.0 / 6.0), 1.0, 1.0}},
        {"alternating, one parameter", alternating, 1,
         {20.4, chi2_1_upper(20.4), 1, 10.0 / 6.0, chi2_2_upper(10.0 / 6.0), 1.0, 1.0}},
        // Two values: Jarque-Bera needs three.
        // Two values: r_1 = −1/2, Q = 2·4·(1/4)/1 = 2; Jarque-Bera needs three.
        {"two values", {1, 3}, 0, {2.0, chi2_1_upper(2.0), 1, 0.0, 1.0, 1.0, 1.0}},
        // Constant: no spread for Ljung-Box or Jarque-Bera; h = 2 > 1. Zeros
        // leave the first block without any sum of squares; a nonzero
        // constant gives equal sums (H = 1, the median of F(4, 4)).
        {"constant", std::vector<double>(5, 0.0), 0, {0.0, 1.0, 1, 0.0, 1.0, INF, 0.0}},
        {"constant, nonzero", std::vector<double>(12, 3.5), 0, {0.0, 1.0, 2, 0.0, 1.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiagnosticsResult r = detail::residual_tests(c.x, c.n_params);
        const DiagnosticsResult& e = c.expected;
        EXPECT_NEAR(r.ljung_box_stat, e.ljung_box_stat, 1e-12 * (1 + e.ljung_box_stat));
        EXPECT_NEAR(r.ljung_box_pvalue, e.ljung_box_pvalue, 1e-12 * e.ljung_box_pvalue);
        EXPECT_EQ(r.ljung_box_df, e.ljung_box_df);
        EXPECT_NEAR(r.jarque_bera_stat, e.jarque_bera_stat, 1e-12 * (1 + e.jarque_bera_stat));
        EXPECT_NEAR(r.jarque_bera_pvalue, e.jarque_bera_pvalue, 1e-12 * e.jarque_bera_pvalue);
        if (std::isinf(e.het_stat)) {
            EXPECT_EQ(r.het_stat, e.het_stat);
        } else {
            EXPECT_NEAR(r.het_stat, e.het_stat, 1e-12 * e.het_stat);
        }
        EXPECT_NEAR(r.het_pvalue, e.het_pvalue, 1e-12);
    }
}

TEST(inference_test, ljung_box_lags_and_degrees_of_freedom) {
    struct Case {
        std::size_t n, n_params, df;
    };
    const Case cases[] = {{50, 3, 7},  {50, 12, 10}, {50, 9, 1}, {50, 10, 10}, {4, 0, 1},
                          {14, 1, 1},  {15, 1, 2},   {49, 0, 9}, {500, 0, 10}, {500, 4, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE("n=" + std::to_string(c.n) + " n_params=" + std::to_string(c.n_params));
        std::vector<double> x(c.n);
        for (std::size_t i = 0; i < c.n; ++i) x[i] = std::sin(1.3 * static_cast<double>(i * i));
        EXPECT_EQ(detail::residual_tests(x, c.n_params).ljung_box_df, c.df);
    }
}

TEST(inference_test, heteroskedasticity_compares_the_outer_thirds) {
    // The F(d₁, d₂) distribution function is I_u(d₁/2, d₂/2) at
    // u = d₁x/(d₁x + d₂), and I_u(a, 1) = uᵃ: F(2, 2) is x/(1 + x) and
    // F(3, 2) is (1.5x/(1 + 1.5x))^1.5.
    auto two_sided = [](double c) { return 2.0 * std::min(c, 1.0 - c); };
    auto f22 = [](double x) { return x / (1.0 + x); };
    auto f32 = [](double x) { return std::pow(1.5 * x / (1.0 + 1.5 * x), 1.5); };
    struct Case {
        const char* name;
        std::vector<double> x;
        double stat, pvalue;
    };
    const std::vector<Case> cases = {
        // N = 6, h = 2: Σ(2², 8²) = 68 against Σ(1², 3²) = 10, the middle ignored.
        {"six values", {1, 3, 100, -50, 2, 8}, 6.8, two_sided(f22(6.8))},
        {"six values, blocks swapped", {2, 8, 100, -50, 1, 3}, 10.0 / 68.0,
         two_sided(f22(10.0 / 68.0))},
        // N = 4 rounds to h = 1: no test.
        {"four values", {1, 3, 5, 20}, 1.0, 1.0},
        // N = 5 rounds up to h = 2: Σ(1², 5²) = 26 against Σ(0², 2²) = 4.
        {"five values", {0, 2, 7, 1, 5}, 6.5, two_sided(f22(6.5))},
        // N = 9, h = 3; the gap in the first block leaves m₁ = 2 observed:
        // H = (1 + 4 + 4)/(1 + 9) = 0.9 and H·m₁/m₃ = 0.6 against F(3, 2).
        {"a gap in the first block", {1, NaN, 3, 50, -20, 7, 1, 2, -2}, 0.9,
         two_sided(f32(0.6))},
        // A block with one observed value is too short for a test.
        {"one observed value in a block", {NaN, NaN, 3, 50, -20, 7, 1, 2, -2}, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiagnosticsResult r = detail::residual_tests(c.x, 0);
        EXPECT_NEAR(r.het_stat, c.stat, 1e-13 * c.stat);
        EXPECT_NEAR(r.het_pvalue, c.pvalue, 1e-12);
    }
}

TEST(inference_test, missing_periods_leave_the_sample_and_infinities_propagate) {
    std::vector<double> x(30, 0.5);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += std::cos(static_cast<double>(i));
    // Ljung-Box and Jarque-Bera see the observed values as one sample.
    std::vector<double> gapped = x;
    gapped.insert(gapped.begin() + 3, NaN);
    gapped.push_back(NaN);
    const DiagnosticsResult with_gaps = detail::residual_tests(gapped, 1);
    const DiagnosticsResult without = detail::residual_tests(x, 1);
    EXPECT_EQ(with_gaps.ljung_box_stat, without.ljung_box_stat);
    EXPECT_EQ(with_gaps.ljung_box_df, without.ljung_box_df);
    EXPECT_EQ(with_gaps.jarque_bera_stat, without.jarque_bera_stat);
    EXPECT_TRUE(std::isfinite(with_gaps.het_stat) && std::isfinite(with_gaps.het_pvalue));
    // Nothing observed: the neutral values.
    const DiagnosticsResult none = detail::residual_tests(std::vector<double>(9, NaN), 1);
    EXPECT_EQ(none.ljung_box_stat, 0.0);
    EXPECT_EQ(none.jarque_bera_pvalue, 1.0);
    EXPECT_EQ(none.het_stat, 1.0);

    std::vector<double> y = x;
    y[3] = INF;
    const DiagnosticsResult r = detail::residual_tests(y, 1);
    EXPECT_FALSE(std::isfinite(r.ljung_box_stat) && std::isfinite(r.ljung_box_pvalue));
    EXPECT_FALSE(std::isfinite(r.jarque_bera_stat) && std::isfinite(r.jarque_bera_pvalue));
    EXPECT_FALSE(std::isfinite(r.het_stat) && std::isfinite(r.het_pvalue));
}

TEST(inference_test, diagnostics_run_on_the_standardized_residuals_the_filter_sees) {
    // White noise with variance σ²: the residuals are y itself and the
    // standardized ones y/σ, whose tests are those of y (all three are
    // scale-free). Under simple differencing of a random walk the filter sees Δy.
    const std::vector<double> y = ar1_series(60, 6);
    const SarimaxConfig white = make_config(0, 0, 0);
    auto direct = detail::residual_tests(y, 1);
    auto r = compute_diagnostics(y, white, std::vector<double>{4.0}, nullptr);
    ASSERT_OK(r);
    EXPECT_NEAR(r->ljung_box_stat, direct.ljung_box_stat, 1e-12 * direct.ljung_box_stat);
    EXPECT_NEAR(r->jarque_bera_stat, direct.jarque_bera_stat, 1e-10 * direct.jarque_bera_stat);
    EXPECT_NEAR(r->het_stat, direct.het_stat, 1e-12 * direct.het_stat);

    SarimaxConfig walk = make_config(0, 1, 0);
    walk.simple_differencing = true;
    const std::vector<double> dy = first_differences(y);
    auto differenced = detail::residual_tests(dy, 1);
    auto rw = compute_diagnostics(y, walk, std::vector<double>{1.0}, nullptr);
    ASSERT_OK(rw);
    EXPECT_NEAR(rw->ljung_box_stat, differenced.ljung_box_stat, 1e-12 * differenced.ljung_box_stat);
    EXPECT_EQ(rw->ljung_box_df, differenced.ljung_box_df);
    EXPECT_NEAR(rw->het_stat, differenced.het_stat, 1e-12 * differenced.het_stat);

    EXPECT_SARIMAX_ERROR(compute_diagnostics(y, white, std::vector<double>{1.0, 2.0}, nullptr),
                         ParamLength, "parameter length mismatch: expected 1, got 2");
}
