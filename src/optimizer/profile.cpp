/*
 * Evaluates the exact likelihood with the regression coefficients solved for rather than searched:
 * the profiled vector gets zero β, is mapped to constrained parameters, and `profile_gls` filters
 * the series and every regressor through one batched pass of the regression-free system, solves
 * the weighted normal equations for β and forms the likelihood from the residual innovations.
 * `eval_profiled` then reinserts that β to report full parameters. The analytic gradient reruns
 * `eval_profiled` and then the full-model score at the GLS point, dropping the β entries. The
 * finite-difference gradient calls `eval_profiled` twice per coordinate.
 */
#include "optimizer/profile.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "kalman.hpp"
#include "kalman_batched.hpp"
#include "linalg.hpp"
#include "optimizer/transforms.hpp"
#include "score.hpp"
#include "state_space.hpp"

namespace tembrel {

namespace {

// ln(2π), the per-observation constant of the Gaussian log-density.
constexpr double LN_2PI = 1.8378770664093453;
// A step without a positive innovation variance carries no information; it
// is weighted as if F were 10¹⁰, as the single-series filter does.
constexpr double DEGENERATE_F = 1e10;
// Singular values of the normal matrix below this, relative to the largest
// (or absolutely, for a matrix of norm below 1), are rounding noise of a
// collinear design and dropped: the minimum-norm GLS solution.
constexpr double GLS_SINGULAR_TOL = 1e-12;

// Maps an unconstrained vector through the parameter transform to the structured constrained
// parameters; either step's error becomes its display text.
EvalResult<SarimaxParams> constrained_params(std::span<const double> x,
                                             const SarimaxConfig& config) {
    auto flat = transform_params_inner(x, config, true);
    if (!flat) return std::unexpected(flat.error().display());
    auto params = SarimaxParams::from_flat(*flat, config);
    if (!params) return std::unexpected(params.error().display());
    return std::move(*params);
}

// With no regressors `beta` stays empty, so inserting it adds nothing.
struct GlsFit {
    std::vector<double> beta;
    double loglike = 0.0;
};

// β = A⁺ b through the singular value decomposition A = U Σ Vᵀ.
EvalResult<VectorXd> min_norm_solve(const MatrixXd& a, const VectorXd& b) {
    if (!a.allFinite() || !b.allFinite())
        return std::unexpected(
            std::string("profiled exog GLS solve failed: non-finite normal equations"));
    const Eigen::JacobiSVD<MatrixXd> svd(a, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success)
        return std::unexpected(std::string(
            "profiled exog GLS solve failed: singular value decomposition did not converge"));
    const VectorXd& sigma = svd.singularValues();
    // The cut-off is relative to the largest singular value when that exceeds 1, and 1e-12
    // absolutely otherwise. Example: σ = (5, 1e-13) gives tol = 5e-12, so the second direction is
    // dropped.
    const double tol = GLS_SINGULAR_TOL * std::max(1.0, sigma.size() > 0 ? sigma[0] : 0.0);
    // b in the U basis, each coordinate divided by its singular value. Dropped directions get 0,
    // which makes V·coords the minimum-norm solution of a rank-deficient system.
    VectorXd coords = svd.matrixU().transpose() * b;
    for (Eigen::Index i = 0; i < sigma.size(); ++i)
        coords[i] = sigma[i] > tol ? coords[i] / sigma[i] : 0.0;
    return VectorXd(svd.matrixV() * coords);
}

}  // namespace

// Example: k_trend = 1, x_prof = (t, a, b), beta = (β1, β2) gives (t, β1, β2, a, b). `lead` is
// clamped so a short x_prof cannot be read past its end.
std::vector<double> insert_exog_block(std::span<const double> x_prof, std::span<const double> beta,
                                      const SarimaxConfig& config) {
    const std::size_t lead = std::min(config.k_trend(), x_prof.size());
    std::vector<double> full;
    full.reserve(x_prof.size() + beta.size());
    full.insert(full.end(), x_prof.begin(), x_prof.begin() + static_cast<std::ptrdiff_t>(lead));
    full.insert(full.end(), beta.begin(), beta.end());
    full.insert(full.end(), x_prof.begin() + static_cast<std::ptrdiff_t>(lead), x_prof.end());
    return full;
}

// The inverse of `insert_exog_block` for a full-length vector: with k_trend = 1 and n_exog = 2,
// (t, β1, β2, a, b) gives (t, a, b).
std::vector<double> remove_exog_block(std::span<const double> v, const SarimaxConfig& config) {
    const std::size_t lead = std::min(config.k_trend(), v.size());
    const std::size_t rest = std::min(config.k_trend() + config.n_exog, v.size());
    std::vector<double> prof;
    prof.reserve(lead + (v.size() - rest));
    prof.insert(prof.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(lead));
    prof.insert(prof.end(), v.begin() + static_cast<std::ptrdiff_t>(rest), v.end());
    return prof;
}

ProfiledSarimaxObjective::ProfiledSarimaxObjective(std::vector<double> endog, ExogColumns exog,
                                                   SarimaxConfig config)
    : endog_(std::move(endog)), exog_(std::move(exog)), config_(config) {}

namespace {

// The GLS step for n_exog > 0 at `params` (whose β block is ignored).
EvalResult<GlsFit> profile_gls(const std::vector<double>& endog, const ExogColumns& exog,
                               const SarimaxConfig& config, const SarimaxParams& params) {
    const std::size_t n = endog.size();
    const std::size_t r = config.n_exog;

    // The system without the regression: its observation intercept is zero,
    // and its trend (state intercept and the stationary mean it implies)
    // belongs to the series only.
    SarimaxParams filter_params = params;
    // β is zeroed and the system is built without regressors, so the filter sees only the trend
    // and ARMA parts. The regression is then fitted on the innovations.
    std::fill(filter_params.exog_coeffs.begin(), filter_params.exog_coeffs.end(), 0.0);
    auto system = StateSpace::new_(config, filter_params, n, nullptr);
    if (!system) return std::unexpected(system.error().display());
    const KalmanInit init = KalmanInit::from_config_default(*system, config);

    std::vector<std::span<const double>> columns;
    columns.reserve(r + 2);
    // Column 0 is y, columns 1..r are the regressors, and column r+1 (only when shifted) is the
    // zero series.
    columns.emplace_back(endog);
    for (std::size_t j = 0; j < r; ++j) {
        if (j >= exog.size()) return std::unexpected("missing exog column " + std::to_string(j));
        columns.emplace_back(exog[j]);
    }
    // The batched pass gives every column the same initial mean and state
    // intercept. The mean recursion is affine in (data, a0, c), so the
    // innovations of a zero series are exactly the trend's share, which is
    // taken off the regressor columns below.
    const bool shifted = system->state_intercept.size() > 0 || !init.a0.isZero(0.0);
    std::vector<double> zero_series;
    if (shifted) {
        zero_series.assign(n, 0.0);
        columns.emplace_back(zero_series);
    }

    auto pass = kalman_filter_batched(columns, *system, init);
    if (!pass) return std::unexpected(pass.error().display());
    auto& v = pass->innovations;
    const std::vector<double>& f = pass->innovation_vars;
    // The likelihood counts n_eff observations, not the series length.
    const std::size_t n_eff = pass->n_eff;
    if (n_eff == 0)
        return std::unexpected(std::string("profiled objective has no effective observations"));
    // Steps from the burn-in on count, except the missing ones (NaN
    // innovations in every column).
    const std::size_t t0 = init.burn;
    // Missing steps are read from the y column alone.
    const auto counted = [&](std::size_t t) { return !std::isnan(v[0][t]); };
    // Each regressor column was filtered with the trend and start offset too. Subtracting the zero
    // series' innovations leaves the regressor's own part: a raw innovation of 1.3 with a trend
    // share of 0.3 becomes 1.0.
    if (shifted) {
        const std::vector<double>& trend_share = v[r + 1];
        for (std::size_t j = 1; j <= r; ++j)
            for (std::size_t t = t0; t < f.size(); ++t) v[j][t] -= trend_share[t];
    }

    // Normal equations of the weighted regression of v(y) on the v(x_j).
    const auto ri = static_cast<Eigen::Index>(r);
    MatrixXd a = MatrixXd::Zero(ri, ri);
    VectorXd b = VectorXd::Zero(ri);
    for (std::size_t t = t0; t < f.size(); ++t) {
        if (!counted(t)) continue;
        // A non-positive or non-finite F gets weight 1e-10 instead of dividing by it.
        const double ft = std::isfinite(f[t]) && f[t] > 0.0 ? f[t] : DEGENERATE_F;
        const double w = 1.0 / ft;
        // A is symmetric and is filled in full; b pairs each regressor's innovation with y's.
        for (std::size_t i = 0; i < r; ++i) {
            const double vi = v[i + 1][t];
            for (std::size_t j = 0; j < r; ++j)
                a(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) +=
                    vi * v[j + 1][t] * w;
            b[static_cast<Eigen::Index>(i)] += vi * v[0][t] * w;
        }
    }
    auto beta = min_norm_solve(a, b);
    if (!beta) return std::unexpected(std::move(beta.error()));

    // The residual innovation at the fitted β: e = v(y) − Σ β_j v(x_j).
    double sum_log_f = 0.0, sum_e2_f = 0.0;
    for (std::size_t t = t0; t < f.size(); ++t) {
        if (!counted(t)) continue;
        const double ft = std::isfinite(f[t]) && f[t] > 0.0 ? f[t] : DEGENERATE_F;
        double e = v[0][t];
        for (std::size_t j = 0; j < r; ++j) e -= (*beta)[static_cast<Eigen::Index>(j)] * v[j + 1][t];
        sum_log_f += std::log(ft);
        sum_e2_f += e * e / ft;
    }
    if (!std::isfinite(sum_log_f) || !std::isfinite(sum_e2_f))
        return std::unexpected(std::string("profiled objective produced non-finite Kalman sums"));

    const double big_n = static_cast<double>(n_eff);
    double loglike = 0.0;
    // With the scale concentrated out, σ² = Σe²/F divided by N is substituted back. Example: N =
    // 100 and Σe²/F = 200 give s2 = 2. The 1e-300 floor keeps log(s2) finite for a perfect fit.
    if (config.concentrate_scale) {
        const double s2 = std::max(sum_e2_f / big_n, 1e-300);
        loglike = -0.5 * big_n * LN_2PI - 0.5 * big_n * std::log(s2) - 0.5 * big_n -
                  0.5 * sum_log_f;
    } else {
        // Here the scale is already part of F, so the squared terms enter directly.
        loglike = -0.5 * big_n * LN_2PI - 0.5 * sum_log_f - 0.5 * sum_e2_f;
    }
    if (!std::isfinite(loglike))
        return std::unexpected(std::string("profiled objective produced non-finite loglike"));
    return GlsFit{std::vector<double>(beta->begin(), beta->end()), loglike};
}

}  // namespace

EvalResult<ProfiledEval> ProfiledSarimaxObjective::eval_profiled(
    std::span<const double> x_prof) const {
    // A profiled vector has n_params − n_exog entries, or 0 when that would be negative.
    const std::size_t n_full = config_.n_params();
    const std::size_t r = config_.n_exog;
    const std::size_t expected = n_full > r ? n_full - r : 0;
    if (x_prof.size() != expected)
        return std::unexpected("profiled parameter length mismatch: expected " +
                               std::to_string(expected) + ", got " +
                               std::to_string(x_prof.size()));

    // The β block is a placeholder: `profile_gls` ignores it, and with r = 0 it is empty.
    const std::vector<double> zeros(r, 0.0);
    auto params = constrained_params(insert_exog_block(x_prof, zeros, config_), config_);
    if (!params) return std::unexpected(std::move(params.error()));

    GlsFit gls;
    if (r == 0) {
        // Without regressors there is nothing to profile: one ordinary likelihood pass gives the
        // value and `gls.beta` stays empty.
        auto system = StateSpace::new_(config_, *params, endog_.size(), nullptr);
        if (!system) return std::unexpected(system.error().display());
        const KalmanInit init = KalmanInit::from_config_default(*system, config_);
        auto out = kalman_loglike(endog_, *system, init, config_.concentrate_scale);
        if (!out) return std::unexpected(out.error().display());
        gls.loglike = out->loglike;
    } else {
        auto fitted = profile_gls(endog_, exog_, config_, *params);
        if (!fitted) return std::unexpected(std::move(fitted.error()));
        gls = std::move(*fitted);
    }

    // The GLS β is put back and transformed again, so the returned parameters carry it. The
    // reported value is the negated log-likelihood.
    std::vector<double> full = insert_exog_block(x_prof, gls.beta, config_);
    auto full_params = constrained_params(full, config_);
    if (!full_params) return std::unexpected(std::move(full_params.error()));
    return ProfiledEval{std::move(*full_params), std::move(full), -gls.loglike};
}

EvalResult<std::vector<double>> ProfiledSarimaxObjective::analytical_gradient_negloglike(
    std::span<const double> x_prof) const {
    auto ev = eval_profiled(x_prof);
    if (!ev) return std::unexpected(std::move(ev.error()));
    // Unlike the GLS pass, this system includes the regression, at its GLS coefficients. A null
    // pointer signals that there are no regressors.
    const ExogColumns* exog = exog_.empty() ? nullptr : &exog_;
    auto system = StateSpace::new_(config_, ev->params, endog_.size(), exog);
    if (!system) return std::unexpected(system.error().display());
    const KalmanInit init = KalmanInit::from_config_default(*system, config_);
    // The score is taken in the constrained flat parameters, mapped to unconstrained ones by the
    // transform Jacobian, stripped of its β entries and negated. The β entries are dropped because
    // the profiled likelihood is stationary in β at the GLS point.
    auto g = score(endog_, *system, init, config_, ev->params, config_.concentrate_scale, exog);
    if (!g) return std::unexpected(g.error().display());
    auto gu = apply_transform_jacobian(*g, ev->full_params, config_);
    if (!gu) return std::unexpected(std::move(gu.error()));
    std::vector<double> prof = remove_exog_block(*gu, config_);
    for (double& value : prof) value = -value;
    return prof;
}

EvalResult<std::vector<double>> finite_diff_grad_profile_negll(
    const ProfiledSarimaxObjective& objective, std::span<const double> x_prof, double eps) {
    std::vector<double> point(x_prof.begin(), x_prof.end());
    std::vector<double> g(point.size(), 0.0);
    for (std::size_t i = 0; i < point.size(); ++i) {
        const double saved = point[i];
        // The step grows with the coordinate: x_i = 2 and eps = 1e-6 give h = 3e-6. point[i] is
        // restored after both evaluations so each coordinate is differenced around the original
        // point. Any failed evaluation aborts the whole gradient.
        const double h = (std::abs(saved) + 1.0) * eps;
        point[i] = saved + h;
        auto up = objective.eval_profiled(point);
        if (!up) return std::unexpected(std::move(up.error()));
        point[i] = saved - h;
        auto down = objective.eval_profiled(point);
        if (!down) return std::unexpected(std::move(down.error()));
        g[i] = (up->neg_loglike - down->neg_loglike) / (2.0 * h);
        point[i] = saved;
    }
    return g;
}

}  // namespace tembrel
