#include "inference.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>

#include "forecast.hpp"
#include "kalman.hpp"
#include "optimizer/transforms.hpp"
#include "params.hpp"
#include "pipeline.hpp"
#include "score.hpp"
#include "state_space.hpp"

namespace tembrel {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// Relative step of the Hessian's central differences: the truncation error
// is O(h²) and the rounding error O(ε·|f|/h²), balanced near h ≈ ε^(1/4).
constexpr double HESSIAN_STEP = 1e-4;
// Forward-difference step of the transform Jacobian, the one the optimisers'
// gradient chain uses.
constexpr double JACOBIAN_STEP = 1e-7;
// Singular values of the information matrix at or below n_params times this
// count as zero in the pseudo-inverse.
constexpr double PINV_TOLERANCE = 1e-10;

// Boost.Math raises on a bad argument by default. The statistics here are
// allowed to be NaN (a non-finite residual propagates), so every error
// yields its quiet value instead: NaN for a domain error, ∞ for an overflow.
namespace bmp = boost::math::policies;
using QuietPolicy =
    bmp::policy<bmp::domain_error<bmp::ignore_error>, bmp::overflow_error<bmp::ignore_error>,
                bmp::underflow_error<bmp::ignore_error>,
                bmp::evaluation_error<bmp::ignore_error>, bmp::pole_error<bmp::ignore_error>,
                bmp::denorm_error<bmp::ignore_error>>;
using Normal = boost::math::normal_distribution<double, QuietPolicy>;
using ChiSquared = boost::math::chi_squared_distribution<double, QuietPolicy>;
using FisherF = boost::math::fisher_f_distribution<double, QuietPolicy>;

// P(χ²(df) > stat). The upper tail is evaluated directly rather than as
// 1 − cdf, so small p-values keep their digits. Boost refuses an infinite
// argument; its tail is 0.
double chi_squared_upper_tail(double stat, double df) {
    if (std::isnan(stat)) return NaN;
    if (stat == INF) return 0.0;
    return boost::math::cdf(boost::math::complement(ChiSquared(df), stat));
}

std::optional<MatrixXd> general_inverse(const MatrixXd& m) {
    if (!m.allFinite()) return std::nullopt;
    // Full pivoting ranks the pivots, so singularity is reported against
    // the largest pivot rather than discovered as a division by zero.
    const Eigen::FullPivLU<MatrixXd> lu(m);
    if (!lu.isInvertible()) return std::nullopt;
    MatrixXd inverse = lu.inverse();
    if (!inverse.allFinite()) return std::nullopt;
    return inverse;
}

// Σ_k v_k u_kᵀ / σ_k over the singular values σ_k > tolerance.
std::optional<MatrixXd> pseudo_inverse(const MatrixXd& m, double tolerance) {
    if (!m.allFinite()) return std::nullopt;
    const Eigen::JacobiSVD<MatrixXd> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    if (svd.info() != Eigen::Success) return std::nullopt;
    const VectorXd& sigma = svd.singularValues();
    MatrixXd out = MatrixXd::Zero(m.cols(), m.rows());
    for (Eigen::Index k = 0; k < sigma.size(); ++k) {
        if (sigma(k) <= tolerance) continue;
        out.noalias() += svd.matrixV().col(k) * (svd.matrixU().col(k).transpose() / sigma(k));
    }
    if (!out.allFinite()) return std::nullopt;
    return out;
}

}  // namespace

Result<double> eval_loglike_at_unconstrained(std::span<const double> x,
                                             const SarimaxConfig& config,
                                             std::span<const double> y, const ExogColumns* exog) {
    auto constrained = transform_params_inner(x, config, true);
    if (!constrained) return fail(std::move(constrained).error());
    auto params = SarimaxParams::from_flat(*constrained, config);
    if (!params) return fail(std::move(params).error());
    auto output = kalman_eval(y, config, *params, exog);
    if (!output) return fail(std::move(output).error());
    if (!std::isfinite(output->loglike)) return fail(SarimaxError::data("non-finite loglike"));
    return output->loglike;
}

MatrixXd numerical_hessian(const HessianTarget& f, std::span<const double> x, double f0) {
    const std::size_t m = x.size();
    const auto size = static_cast<Eigen::Index>(m);
    std::vector<double> h(m);
    for (std::size_t i = 0; i < m; ++i) h[i] = HESSIAN_STEP * std::max(std::abs(x[i]), 1.0);

    std::vector<double> point(x.begin(), x.end());
    // f at x moved by si·h_i along e_i and sj·h_j along e_j (j = m: no second move).
    auto at = [&](std::size_t i, double si, std::size_t j, double sj) {
        point[i] = x[i] + si * h[i];
        if (j < m) point[j] = x[j] + sj * h[j];
        const double value = f(point);
        point[i] = x[i];
        if (j < m) point[j] = x[j];
        return value;
    };

    MatrixXd hessian(size, size);
    for (std::size_t i = 0; i < m; ++i) {
        const double plus = at(i, 1.0, m, 0.0);
        const double minus = at(i, -1.0, m, 0.0);
        hessian(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(i)) =
            (plus - 2.0 * f0 + minus) / (h[i] * h[i]);
    }
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i + 1; j < m; ++j) {
            const double pp = at(i, 1.0, j, 1.0);
            const double pm = at(i, 1.0, j, -1.0);
            const double mp = at(i, -1.0, j, 1.0);
            const double mm = at(i, -1.0, j, -1.0);
            const double value = (pp - pm - mp + mm) / (4.0 * h[i] * h[j]);
            hessian(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = value;
            hessian(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) = value;
        }
    }
    return hessian;
}

InferenceResult inference_from_information(const MatrixXd& information,
                                           std::span<const double> params, double alpha,
                                           std::string method) {
    const std::size_t n = params.size();
    const auto size = static_cast<Eigen::Index>(n);
    TEMBREL_ENSURE(information.rows() == size && information.cols() == size);

    bool used_pseudo_inverse = false;
    MatrixXd cov;
    if (auto inverse = general_inverse(information)) {
        cov = std::move(*inverse);
    } else {
        used_pseudo_inverse = true;
        cov = pseudo_inverse(information, static_cast<double>(n) * PINV_TOLERANCE)
                  .value_or(MatrixXd::Zero(size, size));
    }

    InferenceResult r;
    r.method = std::move(method);
    r.n_params = n;
    r.std_err.resize(n);
    r.z_stat.resize(n);
    r.p_value.resize(n);
    r.ci_lower.resize(n);
    r.ci_upper.resize(n);
    // Φ⁻¹(1 − alpha/2) as the upper quantile of alpha/2, which keeps its
    // accuracy for small alpha where 1 − alpha/2 would round.
    const double z_crit = boost::math::quantile(boost::math::complement(Normal(), alpha / 2.0));
    std::size_t non_finite = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto k = static_cast<Eigen::Index>(i);
        const double c_ii = cov(k, k);
        const double se = c_ii > 0.0 ? std::sqrt(c_ii) : NaN;
        const double z = std::isfinite(se) && se > 0.0 ? params[i] / se : NaN;
        r.std_err[i] = se;
        r.z_stat[i] = z;
        // 2·(1 − Φ(|z|)) from the upper tail directly, so that large |z|
        // keeps a meaningful p-value instead of rounding to 0.
        r.p_value[i] = std::isfinite(z)
                           ? 2.0 * boost::math::cdf(boost::math::complement(Normal(), std::abs(z)))
                           : NaN;
        r.ci_lower[i] = params[i] - z_crit * se;
        r.ci_upper[i] = params[i] + z_crit * se;
        if (!std::isfinite(se)) ++non_finite;
    }
    // Row by row: the transpose of the column-major storage.
    r.cov_params.resize(n * n);
    Eigen::Map<MatrixXd>(r.cov_params.data(), size, size) = cov.transpose();

    if (n > 0 && non_finite == n) {
        r.status = "failed";
        r.message = "all standard errors are non-finite; information matrix may be singular";
    } else if (non_finite > 0) {
        r.status = "partial";
        r.message = std::to_string(non_finite) + " of " + std::to_string(n) +
                    " parameters have non-finite SE (singular information matrix)";
    } else if (used_pseudo_inverse) {
        r.status = "partial";
        r.message =
            "information matrix is near-singular; standard errors may be unreliable. "
            "Consider inference='opg'.";
    } else {
        r.status = "ok";
    }
    return r;
}

namespace detail {

Result<MatrixXd> opg_information(std::span<const double> y, const SarimaxConfig& config,
                                 const SarimaxParams& params, const ExogColumns* exog) {
    // The scores must be those of the likelihood the filter computes: under
    // simple differencing that is the likelihood of the differenced series
    // with differenced regressors and a trend counted from the first
    // difference, not of the series as given.
    auto setup = likelihood_setup(y, config, params, exog);
    if (!setup) return fail(std::move(setup).error());
    const std::vector<double>& series = setup->series();
    auto rows = score_obs(series, setup->system, setup->init, config, params,
                          config.concentrate_scale, setup->columns(config));
    if (!rows) return fail(std::move(rows).error());

    const std::size_t n = series.size();
    const std::size_t burn = config.k_diff();
    if (n <= burn)
        return fail(SarimaxError::data("n=" + std::to_string(n) + " <= burn=" +
                                       std::to_string(burn)));
    // Σ_t g_t g_tᵀ over the rows, one per observation that counts. Scaling
    // their mean by n − d − s·D instead would count the burn-in of a fully
    // diffuse start (k_states observations, not d + s·D) as information.
    const std::size_t n_params = config.n_params();
    const auto size = static_cast<Eigen::Index>(n_params);
    MatrixXd information = MatrixXd::Zero(size, size);
    for (const std::vector<double>& g : *rows) {
        TEMBREL_ENSURE(g.size() == n_params);
        const Eigen::Map<const VectorXd> gv(g.data(), size);
        information.noalias() += gv * gv.transpose();
    }
    return information;
}

Result<MatrixXd> hessian_information(std::span<const double> y, const SarimaxConfig& config,
                                     std::span<const double> params, const ExogColumns* exog) {
    auto x = transform_params_inner(params, config, false);
    if (!x) return fail(std::move(x).error());
    auto f0 = eval_loglike_at_unconstrained(*x, config, y, exog);
    if (!f0) return fail(std::move(f0).error());

    // A failed evaluation near the boundary of the admissible region makes
    // only the entries that needed it NaN; the inverse step then decides.
    const HessianTarget loglike = [&](std::span<const double> point) {
        auto value = eval_loglike_at_unconstrained(point, config, y, exog);
        return value ? *value : NaN;
    };
    const MatrixXd hessian = numerical_hessian(loglike, *x, *f0);

    // J = ∂c/∂x, column i by a forward difference along e_i.
    auto c0 = transform_params_inner(*x, config, true);
    if (!c0) return fail(std::move(c0).error());
    const std::size_t n = x->size();
    const auto size = static_cast<Eigen::Index>(n);
    MatrixXd jacobian(size, size);
    std::vector<double> point = *x;
    for (std::size_t i = 0; i < n; ++i) {
        point[i] = (*x)[i] + JACOBIAN_STEP;
        auto moved = transform_params_inner(point, config, true);
        if (!moved) return fail(std::move(moved).error());
        point[i] = (*x)[i];
        for (std::size_t j = 0; j < n; ++j)
            jacobian(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(i)) =
                ((*moved)[j] - (*c0)[j]) / JACOBIAN_STEP;
    }
    auto jacobian_inverse = general_inverse(jacobian);
    if (!jacobian_inverse)
        return fail(SarimaxError::data(
            "transform Jacobian is singular; cannot map the Hessian to constrained space"));

    // With c = c(x), ∂²ℓ/∂x² = Jᵀ·(∂²ℓ/∂c²)·J plus terms in the gradient,
    // which vanish at a maximum; so ∂²ℓ/∂c² = J⁻ᵀ·H·J⁻¹ there.
    const MatrixXd hessian_c = jacobian_inverse->transpose() * hessian * *jacobian_inverse;
    return MatrixXd(-hessian_c);
}

}  // namespace detail

Result<InferenceResult> compute_inference(std::span<const double> y, const SarimaxConfig& config,
                                          std::span<const double> params, double alpha,
                                          std::string_view method, const ExogColumns* exog) {
    if (params.empty()) {
        InferenceResult empty;
        empty.method = std::string(method);
        empty.status = "ok";
        return empty;
    }
    Result<MatrixXd> information = [&]() -> Result<MatrixXd> {
        if (method == "opg") {
            auto structured = SarimaxParams::from_flat(params, config);
            if (!structured) return fail(std::move(structured).error());
            return detail::opg_information(y, config, *structured, exog);
        }
        if (method == "hessian") return detail::hessian_information(y, config, params, exog);
        return fail(SarimaxError::invalid_input("unknown inference method '" +
                                                std::string(method) +
                                                "', expected 'hessian' or 'opg'"));
    }();
    if (!information) return fail(std::move(information).error());
    return inference_from_information(*information, params, alpha, std::string(method));
}

namespace detail {

namespace {

// Ljung-Box: Q = N(N + 2) Σ_{k=1}^{L} r_k² / (N − k) with the sample
// autocorrelations r_k of the demeaned values (Ljung and Box, 1978), on the
// observed values taken as one consecutive sample.
void ljung_box(std::span<const double> z, double mean, double s2, std::size_t n_params,
               DiagnosticsResult& r) {
    const std::size_t n = z.size();
    const std::size_t lags = std::min<std::size_t>(std::max<std::size_t>(n / 5, 1), 10);
    r.ljung_box_df = lags;
    if (s2 <= 0.0) return;  // no spread: the neutral values
    double q = 0.0;
    for (std::size_t k = 1; k <= lags; ++k) {
        double acov = 0.0;
        for (std::size_t i = 0; i + k < n; ++i) acov += (z[i] - mean) * (z[i + k] - mean);
        const double rk = acov / s2;
        q += rk * rk / static_cast<double>(n - k);
    }
    const double count = static_cast<double>(n);
    q *= count * (count + 2.0);
    // The fitted coefficients use up degrees of freedom, but never all of them.
    r.ljung_box_df = n_params < lags ? lags - n_params : lags;
    r.ljung_box_stat = q;
    r.ljung_box_pvalue = chi_squared_upper_tail(q, static_cast<double>(r.ljung_box_df));
}

// Jarque-Bera: (N/6)·(g1² + g2²/4) with the moment estimators of the
// skewness g1 and the excess kurtosis g2 (Jarque and Bera, 1980).
void jarque_bera(std::span<const double> z, double mean, double s2, DiagnosticsResult& r) {
    const double count = static_cast<double>(z.size());
    const double var = s2 / count;
    if (z.size() < 3 || var <= 0.0) return;  // the neutral values
    double m3 = 0.0, m4 = 0.0;
    for (double value : z) {
        const double d = value - mean;
        m3 += d * d * d;
        m4 += d * d * d * d;
    }
    const double g1 = (m3 / count) / std::pow(var, 1.5);
    const double g2 = (m4 / count) / (var * var) - 3.0;
    const double jb = count / 6.0 * (g1 * g1 + g2 * g2 / 4.0);
    r.jarque_bera_stat = jb;
    r.jarque_bera_pvalue = chi_squared_upper_tail(jb, 2.0);
}

// Sum of squares and count of the observed values of one block of periods.
struct BlockSquares {
    double sum_squares = 0.0;
    std::size_t observed = 0;
};

BlockSquares block_squares(std::span<const double> block) {
    BlockSquares b;
    for (double value : block) {
        if (std::isnan(value)) continue;
        b.sum_squares += value * value;
        ++b.observed;
    }
    return b;
}

// Heteroskedasticity (Harvey, 1990, §5.4): H = Σ z_t² over the last h
// periods / Σ z_t² over the first h, h = N/3 rounded to the nearest (N/3 is
// never halfway between integers, so that is (N + 1)/3). The blocks are
// periods of time, so a missing period stays in its block and adds nothing
// to it. With m₁, m₂ the observed counts of the first and last block,
// (H·m₁/m₂) ~ F(m₂, m₁) under the null; the p-value is two-sided. The
// residuals are not demeaned: under the model they have mean zero.
void heteroskedasticity(std::span<const double> x, DiagnosticsResult& r) {
    const std::size_t n = x.size();
    const std::size_t h = (n + 1) / 3;
    if (h < 2) return;  // the neutral values
    const BlockSquares first = block_squares(x.first(h));
    const BlockSquares last = block_squares(x.last(h));
    if (first.observed < 2 || last.observed < 2) return;
    if (!std::isfinite(first.sum_squares) || !std::isfinite(last.sum_squares)) {
        // An infinite residual leaves the ratio undefined.
        r.het_stat = NaN;
        r.het_pvalue = NaN;
        return;
    }
    if (first.sum_squares <= 0.0) {
        r.het_stat = INF;
        r.het_pvalue = 0.0;
        return;
    }
    const double ratio = last.sum_squares / first.sum_squares;
    r.het_stat = ratio;
    if (std::isnan(ratio)) {
        r.het_pvalue = NaN;
    } else if (ratio == INF) {
        r.het_pvalue = 0.0;
    } else {
        const double m_first = static_cast<double>(first.observed);
        const double m_last = static_cast<double>(last.observed);
        const double scaled = ratio * m_first / m_last;
        // Both tails from Boost, so the smaller one keeps its digits.
        const FisherF f(m_last, m_first);
        const double lower = boost::math::cdf(f, scaled);
        const double upper = boost::math::cdf(boost::math::complement(f, scaled));
        r.het_pvalue = 2.0 * std::min(lower, upper);
    }
}

}  // namespace

DiagnosticsResult residual_tests(std::span<const double> x, std::size_t n_params) {
    DiagnosticsResult r;
    // The observed values in order; a NaN is a missing period.
    std::vector<double> z;
    z.reserve(x.size());
    for (double value : x)
        if (!std::isnan(value)) z.push_back(value);
    if (!z.empty()) {
        double sum = 0.0;
        for (double value : z) sum += value;
        const double mean = sum / static_cast<double>(z.size());
        double s2 = 0.0;
        for (double value : z) s2 += (value - mean) * (value - mean);
        ljung_box(z, mean, s2, n_params, r);
        jarque_bera(z, mean, s2, r);
    }
    heteroskedasticity(x, r);
    return r;
}

}  // namespace detail

Result<DiagnosticsResult> compute_diagnostics(std::span<const double> y,
                                              const SarimaxConfig& config,
                                              std::span<const double> params,
                                              const ExogColumns* exog) {
    auto structured = SarimaxParams::from_flat(params, config);
    if (!structured) return fail(std::move(structured).error());
    auto residuals = residuals_pipeline(y, config, *structured, exog);
    if (!residuals) return fail(std::move(residuals).error());
    const std::span<const double> x = residuals->standardized_residuals;
    return detail::residual_tests(x.subspan(std::min(residuals->burn, x.size())), params.size());
}

}  // namespace tembrel
