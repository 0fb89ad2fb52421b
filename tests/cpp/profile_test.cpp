// The profiled objective: the GLS coefficients and value against an
// independent weighted least squares built from single-series filter passes,
// agreement with the full likelihood, the analytic gradient against finite
// differences, the vector helpers and the error messages.

#include "optimizer/profile.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include "kalman.hpp"
#include "optimizer/transforms.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

std::vector<double> gaussian(std::size_t n, unsigned seed, double scale = 1.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(n);
    for (auto& v : x) v = scale * normal(rng);
    return x;
}

using tembrel::testing::Data;
using tembrel::testing::simulate;

struct Gls {
    std::vector<double> beta;
    double loglike;
};

// The profiled likelihood written out independently: the series is filtered
// with its trend, every regressor on its own with a trendless system (so from
// a zero mean), each by the single-series pass; then the weighted normal
// equations are solved by a Cholesky factorisation.
Gls independent_gls(const Data& d, const SarimaxConfig& config, std::span<const double> x_prof) {
    const std::size_t n = d.y.size();
    const std::size_t r = config.n_exog;
    std::vector<double> zeros(r, 0.0);
    // Zeros fill the β slots only so that the vector has the full model's layout for the
    // constrained transform. The systems built from it get no regressor columns, so β never enters
    // these passes, and the regression is handled by the normal equations below.
    auto flat = *transform_params_inner(insert_exog_block(x_prof, zeros, config), config, true);
    const StateSpace with_trend = build(config, flat, n);
    // The first k_trend entries are the trend coefficients, since the helper test shows the trend
    // leading the vector. The regressor passes run without them because the trend belongs to the
    // mean of y only.
    for (std::size_t i = 0; i < config.k_trend(); ++i) flat[i] = 0.0;
    const StateSpace trendless = build(config, flat, n);
    const KalmanInit init_y = KalmanInit::from_config_default(with_trend, config);
    const KalmanInit init_x = KalmanInit::from_config_default(trendless, config);
    // Both kinds of pass must return their innovations and innovation variances, which the sums
    // below read. The regressor passes use the same two flags.
    auto fy = kalman_core(d.y, with_trend, init_y, false, true);
    EXPECT_TRUE(fy.has_value());
    std::vector<std::vector<double>> vx;
    for (std::size_t j = 0; j < r; ++j) {
        auto fx = kalman_core(d.exog[j], trendless, init_x, false, true);
        EXPECT_TRUE(fx.has_value());
        // The variance recursion depends only on the system matrices and the start covariance, not
        // on the data or the state intercept. So the trendless passes must reproduce the series'
        // variances exactly, which lets one vector f weight every term below.
        EXPECT_EQ(fx->innovation_vars, fy->innovation_vars);
        vx.push_back(fx->innovations);
    }
    const auto& f = fy->innovation_vars;
    // Steps before burn are left out of both the normal equations and the likelihood sums, so m
    // below counts only the steps from burn to n − 1.
    const std::size_t burn = init_y.burn;
    // These are the weighted normal equations A β = b, with A = Σ x_t x_tᵀ / F_t and b = Σ x_t v_t
    // / F_t. Here x_t gathers the filtered regressor innovations at step t, and v_t is the series'
    // innovation.
    MatrixXd a = MatrixXd::Zero(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(r));
    VectorXd b = VectorXd::Zero(static_cast<Eigen::Index>(r));
    for (std::size_t t = burn; t < n; ++t) {
        VectorXd xt(static_cast<Eigen::Index>(r));
        for (std::size_t j = 0; j < r; ++j) xt[static_cast<Eigen::Index>(j)] = vx[j][t];
        a += xt * xt.transpose() / f[t];
        b += xt * fy->innovations[t] / f[t];
    }
    // Cholesky needs A to be positive definite, that is, regressor innovations that are not
    // collinear. The collinear case is tested only against the objective itself, not through this
    // reference.
    const VectorXd beta = a.llt().solve(b);
    double s1 = 0.0, s2 = 0.0;
    // With the GLS β the residual is e_t = v_t − Σ β_j x_{j,t}. s1 collects Σ ln F_t and s2 the
    // weighted sum of squares Σ e_t² / F_t.
    for (std::size_t t = burn; t < n; ++t) {
        double e = fy->innovations[t];
        for (std::size_t j = 0; j < r; ++j) e -= beta[static_cast<Eigen::Index>(j)] * vx[j][t];
        s1 += std::log(f[t]);
        s2 += e * e / f[t];
    }
    const double m = static_cast<double>(n - burn);
    const double ln2pi = std::log(2.0 * std::numbers::pi);
    // Concentrated scale substitutes σ̂² = s2 / m, which turns the quadratic term into −m/2. For
    // example, m = 100 and s2 = 100 give ln(s2/m) = 0 and ll = −50 ln 2π − 50 − s1/2. Without
    // concentration the F_t carry the scale and s2 enters directly.
    const double ll = config.concentrate_scale
                          ? -0.5 * m * ln2pi - 0.5 * m * std::log(s2 / m) - 0.5 * m - 0.5 * s1
                          : -0.5 * m * ln2pi - 0.5 * s1 - 0.5 * s2;
    return {std::vector<double>(beta.begin(), beta.end()), ll};
}

// One configuration under test. x_prof is the unconstrained vector with the regression block
// removed, and level is passed to simulate for the series.
struct Case {
    std::string name;
    SarimaxConfig config;
    std::vector<double> x_prof;  // unconstrained, without β
    double level;
};

// There are four cases: ARMA(1,1) without trend, a constant with concentrated scale, ARIMA(1,1,0)
// with constant and slope, and AR(2) with enforce_stationarity off. Each x_prof holds trend
// entries, then AR, MA and, unless the scale is concentrated, the variance. For the ct case, {0.2,
// 0.01, −0.4, 0.2} is two trend entries, one AR and the variance.
std::vector<Case> cases() {
    std::vector<Case> out;
    SarimaxConfig arma = make_config(1, 0, 1);
    arma.n_exog = 2;
    out.push_back({"arma(1,1) two regressors", arma, {0.7, 0.3, 0.1}, 0.0});
    SarimaxConfig trend = make_config(1, 0, 1);
    trend.n_exog = 1;
    trend.trend_kind = Trend::c;
    trend.concentrate_scale = true;
    out.push_back({"constant, concentrated", trend, {1.2, 0.7, 0.3}, 3.0});
    SarimaxConfig ct = make_config(1, 1, 0);
    ct.n_exog = 3;
    ct.trend_kind = Trend::ct;
    out.push_back({"arima(1,1,0) ct three regressors", ct, {0.2, 0.01, -0.4, 0.2}, 1.0});
    SarimaxConfig diffuse = make_config(2, 0, 0);
    diffuse.n_exog = 1;
    diffuse.enforce_stationarity = false;
    out.push_back({"diffuse start", diffuse, {0.5, 0.1, 0.0}, 0.0});
    return out;
}

// The absolute difference is divided by |b|, but never by less than 1, so large log-likelihoods
// are compared relatively and values near zero absolutely. For example, a = −1001 and b = −1000
// give 10⁻³, while a = 0.2 and b = 0.1 give 0.1.
double relative_gap(double a, double b) { return std::abs(a - b) / std::max(1.0, std::abs(b)); }

}  // namespace

// For every case, the objective's value and β must agree with the independent reference. Its full
// parameter vector must be x_prof with the fitted β inserted right after the trend entries.
TEST(profile_test, value_and_coefficients_match_an_independent_gls) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const Data d = simulate(200, c.config.n_exog, 17, c.level);
        ProfiledSarimaxObjective objective(d.y, d.exog, c.config);
        auto ev = objective.eval_profiled(c.x_prof);
        ASSERT_TRUE(ev.has_value()) << ev.error();
        const Gls ref = independent_gls(d, c.config, c.x_prof);
        EXPECT_LT(relative_gap(-ev->neg_loglike, ref.loglike), 1e-10);
        ASSERT_EQ(ev->params.exog_coeffs.size(), ref.beta.size());
        for (std::size_t j = 0; j < ref.beta.size(); ++j)
            EXPECT_NEAR(ev->params.exog_coeffs[j], ref.beta[j], 1e-8) << "beta " << j;
        // This is exact equality: removing the β block gives back the profiled entries unchanged
        // on their way into full_params.
        EXPECT_EQ(remove_exog_block(ev->full_params, c.config), c.x_prof);
        for (std::size_t j = 0; j < ref.beta.size(); ++j)
            EXPECT_EQ(ev->full_params[c.config.k_trend() + j], ev->params.exog_coeffs[j]);
    }
}

TEST(profile_test, value_is_the_full_likelihood_maximised_over_beta) {
    // At the GLS coefficients the profiled value is the exact likelihood of
    // the full model (the filter with the regression as observation
    // intercept), and moving any coefficient away lowers that likelihood.
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const Data d = simulate(200, c.config.n_exog, 23, c.level);
        ProfiledSarimaxObjective objective(d.y, d.exog, c.config);
        auto ev = objective.eval_profiled(c.x_prof);
        ASSERT_TRUE(ev.has_value()) << ev.error();
        SarimaxObjective full(d.y, d.exog, c.config);
        // full_params carries β, so the full objective runs the filter with the regression
        // included, and its log-likelihood must equal the profiled value.
        auto ll = full.eval_loglike(ev->full_params);
        ASSERT_TRUE(ll.has_value()) << ll.error();
        EXPECT_LT(relative_gap(-ev->neg_loglike, *ll), 1e-10);
        for (std::size_t j = 0; j < c.config.n_exog; ++j) {
            // Both directions on each coordinate must lower the likelihood strictly. The
            // likelihood falls as the weighted sum of squares rises, and that sum is smallest at
            // the GLS β.
            for (double step : {-1e-3, 1e-3}) {
                std::vector<double> moved = ev->full_params;
                moved[c.config.k_trend() + j] += step;
                auto lower = full.eval_loglike(moved);
                ASSERT_TRUE(lower.has_value());
                EXPECT_LT(*lower, *ll) << "beta " << j << " step " << step;
            }
        }
    }
}

TEST(profile_test, analytic_gradient_matches_finite_differences) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const Data d = simulate(200, c.config.n_exog, 29, c.level);
        ProfiledSarimaxObjective objective(d.y, d.exog, c.config);
        auto g = objective.analytical_gradient_negloglike(c.x_prof);
        ASSERT_TRUE(g.has_value()) << g.error();
        ASSERT_EQ(g->size(), c.x_prof.size());
        // The objective's own finite-difference helper, with step 1e-5, is checked against the
        // same central difference as the analytic gradient.
        auto fd = finite_diff_grad_profile_negll(objective, c.x_prof, 1e-5);
        ASSERT_TRUE(fd.has_value()) << fd.error();
        for (std::size_t i = 0; i < c.x_prof.size(); ++i) {
            // A central difference written out here, with a wider step.
            std::vector<double> up(c.x_prof), down(c.x_prof);
            // The step scales with the coordinate; for example, x = 0.7 gives h = 1.7 × 10⁻⁴.
            const double h = 1e-4 * (std::abs(c.x_prof[i]) + 1.0);
            up[i] += h;
            down[i] -= h;
            const double central = (objective.eval_profiled(up)->neg_loglike -
                                    objective.eval_profiled(down)->neg_loglike) /
                                   (2.0 * h);
            // The tolerance is 10⁻⁴ absolute for small derivatives and becomes relative once
            // |central| exceeds 1.
            const double tol = 1e-4 * std::max(1.0, std::abs(central));
            EXPECT_NEAR((*g)[i], central, tol) << "coordinate " << i;
            EXPECT_NEAR((*fd)[i], central, tol) << "coordinate " << i;
        }
    }
}

TEST(profile_test, trend_coefficients_move_the_profiled_value) {
    // The trend stays a free parameter of the profiled objective: its
    // coefficient changes the value, and the value still equals the full
    // likelihood there.
    const Case c = cases()[1];
    const Data d = simulate(150, c.config.n_exog, 31, c.level);
    ProfiledSarimaxObjective objective(d.y, d.exog, c.config);
    std::vector<double> other = c.x_prof;
    other[0] += 0.5;
    auto a = objective.eval_profiled(c.x_prof);
    auto b = objective.eval_profiled(other);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_GT(std::abs(a->neg_loglike - b->neg_loglike), 1e-3);
    SarimaxObjective full(d.y, d.exog, c.config);
    // The shifted point must still match the full likelihood at its own re-fitted β.
    EXPECT_LT(relative_gap(-b->neg_loglike, *full.eval_loglike(b->full_params)), 1e-10);
}

TEST(profile_test, without_regressors_it_is_the_plain_objective) {
    SarimaxConfig config = make_config(2, 1, 1);
    config.trend_kind = Trend::t;
    const Data d = simulate(120, 0, 3, 0.0);
    ProfiledSarimaxObjective objective(d.y, {}, config);
    SarimaxObjective plain(d.y, std::nullopt, config);
    // With no regressors there is no β block. The five entries are the slope, two AR, one MA and
    // the variance, and value and gradient must equal the plain objective's at them.
    const std::vector<double> x = {0.02, 0.4, -0.3, 0.2, 0.1};
    auto ev = objective.eval_profiled(x);
    ASSERT_TRUE(ev.has_value()) << ev.error();
    EXPECT_DOUBLE_EQ(ev->neg_loglike, plain.cost(x));
    // With no β block to insert, full_params is the input vector itself.
    EXPECT_EQ(ev->full_params, x);
    auto g = objective.analytical_gradient_negloglike(x);
    auto g_plain = plain.analytical_gradient_negloglike(x);
    ASSERT_TRUE(g.has_value() && g_plain.has_value());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ((*g)[i], (*g_plain)[i]);
}

// The β block goes right after the trend entries. With two entries for ct, {8, 9} lands at
// positions 2 and 3; with none for Trend::n, it leads the vector.
TEST(profile_test, exog_block_helpers) {
    SarimaxConfig config = make_config(1, 0, 1);
    config.trend_kind = Trend::ct;
    config.n_exog = 2;
    const std::vector<double> prof = {1, 2, 3, 4, 5};
    const std::vector<double> beta = {8, 9};
    const std::vector<double> full = insert_exog_block(prof, beta, config);
    EXPECT_EQ(full, (std::vector<double>{1, 2, 8, 9, 3, 4, 5}));
    EXPECT_EQ(remove_exog_block(full, config), prof);
    config.trend_kind = Trend::n;
    EXPECT_EQ(insert_exog_block(prof, beta, config), (std::vector<double>{8, 9, 1, 2, 3, 4, 5}));
}

TEST(profile_test, error_messages) {
    SarimaxConfig config = make_config(1, 0, 0);
    config.n_exog = 1;
    const Data d = simulate(60, 1, 5, 0.0);
    ProfiledSarimaxObjective objective(d.y, d.exog, config);
    // n_params = 3 (β, φ, σ²); the profiled vector has 2 entries.
    EXPECT_EQ(objective.eval_profiled(std::vector<double>{0.1, 0.0, 0.2}).error(),
              "profiled parameter length mismatch: expected 2, got 3");
    // The finite-difference gradient checks the length as well and reports the same message.
    EXPECT_EQ(finite_diff_grad_profile_negll(objective, std::vector<double>{0.1}, 1e-5).error(),
              "profiled parameter length mismatch: expected 2, got 1");

    SarimaxConfig two = config;
    two.n_exog = 2;
    // Two regressors are configured but only one column is given. The message names the missing
    // column by its zero-based index.
    ProfiledSarimaxObjective missing(d.y, d.exog, two);
    EXPECT_EQ(missing.eval_profiled(std::vector<double>{0.1, 0.0}).error(),
              "missing exog column 1");

    SarimaxConfig diffuse = config;
    diffuse.enforce_stationarity = false;
    const std::vector<double> one = {1.0};
    // This is one observation with stationarity not enforced. The start takes a burn-in of one
    // step, which leaves no step to count.
    ProfiledSarimaxObjective too_short(one, ExogColumns{{2.0}}, diffuse);
    EXPECT_EQ(too_short.eval_profiled(std::vector<double>{0.1, 0.0}).error(),
              "data error: Not enough observations: n=1 <= burn=1");

    ExogColumns with_nan = d.exog;
    // A NaN at step 7 of the regressor passes through its filtered innovations into the normal
    // equations, and the solve refuses them.
    with_nan[0][7] = std::numeric_limits<double>::quiet_NaN();
    ProfiledSarimaxObjective nan_exog(d.y, with_nan, config);
    EXPECT_EQ(nan_exog.eval_profiled(std::vector<double>{0.1, 0.0}).error(),
              "profiled exog GLS solve failed: non-finite normal equations");

    // A series so large that the squared residuals overflow while the normal
    // equations stay finite.
    std::vector<double> huge = d.y;
    // Scaled by 10²⁰⁰, the series' innovations stay finite, and so do their products with the
    // unit-scale regressors in b. Their squares, near 10⁴⁰⁰, exceed the double range, so the
    // Kalman sums become infinite.
    for (double& v : huge) v *= 1e200;
    ProfiledSarimaxObjective overflow(huge, d.exog, config);
    EXPECT_EQ(overflow.eval_profiled(std::vector<double>{0.1, 0.0}).error(),
              "profiled objective produced non-finite Kalman sums");

    SarimaxConfig bad = config;
    // D = 2 with s = 4 fails when the system is built, and the message carries the builder's error
    // after a prefix.
    bad.D = 2;
    bad.s = 4;
    ProfiledSarimaxObjective unbuildable(d.y, d.exog, bad);
    EXPECT_EQ(unbuildable.eval_profiled(std::vector<double>{0.1, 0.0}).error(),
              "state space construction failed: Seasonal differencing D > 1 is not yet supported");
}

TEST(profile_test, collinear_regressors_get_the_minimum_norm_solution) {
    // Two copies of one regressor: the GLS coefficient of the single column
    // is split evenly, and the value is that of the single-column model.
    SarimaxConfig one = make_config(1, 0, 0);
    one.n_exog = 1;
    SarimaxConfig two = one;
    two.n_exog = 2;
    const Data d = simulate(120, 1, 41, 0.0);
    ProfiledSarimaxObjective single(d.y, d.exog, one);
    // The same column twice makes A singular, yet the objective still returns a solution. Among
    // all β₁ + β₂ = β̂, the minimum-norm one is β₁ = β₂ = β̂/2.
    ProfiledSarimaxObjective doubled(d.y, ExogColumns{d.exog[0], d.exog[0]}, two);
    const std::vector<double> x = {0.4, 0.1};
    auto a = single.eval_profiled(x);
    auto b = doubled.eval_profiled(x);
    ASSERT_TRUE(a.has_value() && b.has_value()) << b.error();
    EXPECT_NEAR(b->params.exog_coeffs[0], 0.5 * a->params.exog_coeffs[0], 1e-8);
    EXPECT_NEAR(b->params.exog_coeffs[1], 0.5 * a->params.exog_coeffs[0], 1e-8);
    // The fitted mean is unchanged, so the value matches the single-column model.
    EXPECT_LT(relative_gap(b->neg_loglike, a->neg_loglike), 1e-10);
}
