#pragma once
// Inference on estimated parameters and tests on the standardized residuals.
//
// The covariance of the estimates is the inverse of an information matrix,
// either the negative numerical Hessian of the log-likelihood (taken in the
// optimiser's unconstrained coordinates, where the likelihood is smooth up
// to the stationarity boundary, and mapped back to the natural parameters)
// or the outer product of the exact per-observation scores. A singular
// information matrix is not an error: its inverse falls back to a
// pseudo-inverse and the result says so through a status and a message.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "linalg.hpp"
#include "params.hpp"
#include "types.hpp"

namespace tembrel {

/// Standard errors and the quantities derived from them, all of length
/// `n_params` and in the order of the flat parameter vector.
struct InferenceResult {
    std::string method;              ///< the method name as requested
    std::vector<double> std_err;     ///< √C_ii, NaN when C_ii ≤ 0 or not finite
    std::vector<double> z_stat;      ///< params / std_err, NaN without a finite positive SE
    std::vector<double> p_value;     ///< two-sided normal p-values, NaN for a non-finite z
    std::vector<double> ci_lower;    ///< params − z_crit·std_err
    std::vector<double> ci_upper;    ///< params + z_crit·std_err
    std::vector<double> cov_params;  ///< C, n_params × n_params written row by row
    std::string status;              ///< "ok", "partial" or "failed"
    std::optional<std::string> message;  ///< why the status is not "ok"
    std::size_t n_params = 0;
};

/// The log-likelihood (`kalman_eval`) at the unconstrained vector x (length
/// `config.n_params()`), mapped to the natural parameters by
/// `transform_params_inner`.
/// Errors: `Data` "non-finite loglike"; otherwise those of the transform,
/// `SarimaxParams::from_flat` and `kalman_eval`, unchanged.
[[nodiscard]] Result<double> eval_loglike_at_unconstrained(std::span<const double> x,
                                                           const SarimaxConfig& config,
                                                           std::span<const double> y,
                                                           const ExogColumns* exog);

/// A function evaluated by `numerical_hessian`; NaN stands for a failed evaluation.
using HessianTarget = std::function<double(std::span<const double>)>;

/// The Hessian of f at x (m values, m × m result) by central differences with
/// steps h_i = 10⁻⁴·max(|x_i|, 1), given f0 = f(x):
///     H_ii = (f(x + h_i e_i) − 2 f0 + f(x − h_i e_i)) / h_i²,
///     H_ij = (f(++) − f(+−) − f(−+) + f(−−)) / (4 h_i h_j)   for i ≠ j.
/// The diagonal is evaluated first (two calls per entry), then the pairs
/// i < j in row order (four calls each), 2·m² calls in all. A failed call
/// makes the entries that use it NaN.
[[nodiscard]] MatrixXd numerical_hessian(const HessianTarget& f, std::span<const double> x,
                                         double f0);

/// Standard errors, z statistics, p-values and 1 − alpha normal intervals of
/// `params` from the information matrix `information` (n × n, n =
/// params.size()). C = I⁻¹; when the general inverse fails, the SVD
/// pseudo-inverse with singular values ≤ n·10⁻¹⁰ dropped, or 0 if that cannot
/// be formed either. The status is "failed" when no standard error is finite,
/// "partial" when some are not or when the pseudo-inverse was needed, "ok"
/// otherwise. Never fails.
[[nodiscard]] InferenceResult inference_from_information(const MatrixXd& information,
                                                         std::span<const double> params,
                                                         double alpha, std::string method);

/// Inference at the natural parameters `params` (length `config.n_params()`)
/// of the model `config` for the series y (n values) and the optional
/// regressor columns. `method` is "hessian" (negative numerical Hessian,
/// computed in unconstrained coordinates and mapped through the inverse
/// transform Jacobian) or "opg" (outer product of the per-observation scores
/// of the likelihood the filter computes, on the series and regressors as
/// the filter sees them, i.e. after simple differencing when it is set).
/// Without parameters the result is empty with status "ok", whatever `method`.
/// Errors: `InvalidInput` for any other method name; `Data` "non-finite
/// loglike", "transform Jacobian is singular; cannot map the Hessian to
/// constrained space" or "n={} <= burn={}"; those of the transforms,
/// `prepare_endog`, `StateSpace::new_`, `kalman_eval` and `score_obs`.
[[nodiscard]] Result<InferenceResult> compute_inference(std::span<const double> y,
                                                        const SarimaxConfig& config,
                                                        std::span<const double> params,
                                                        double alpha, std::string_view method,
                                                        const ExogColumns* exog);

/// Three tests on the standardized one-step residuals.
struct DiagnosticsResult {
    double ljung_box_stat = 0.0;      ///< Q over L = min(max(⌊N/5⌋, 1), 10) lags
    double ljung_box_pvalue = 1.0;    ///< upper χ²(df) tail of Q
    std::size_t ljung_box_df = 1;     ///< L − n_params when n_params < L, else L
    double jarque_bera_stat = 0.0;    ///< (N/6)·(g1² + g2²/4)
    double jarque_bera_pvalue = 1.0;  ///< upper χ²(2) tail
    double het_stat = 1.0;    ///< sum of squares of the last third over the first
    double het_pvalue = 1.0;  ///< two-sided F(m_last, m_first) p-value of H·m_first/m_last
};

/// The tests on the standardized residuals of `residuals_pipeline` at the
/// natural parameters `params` (length `config.n_params()`), from the first
/// period that counts in the likelihood on: the residuals of the burn-in
/// come from the diffuse start (variances ~10⁶σ², standardized values ≈ 0)
/// and would only dilute the tests. Missing periods (NaN) are left out.
/// Errors: those of `SarimaxParams::from_flat` and `residuals_pipeline`.
[[nodiscard]] Result<DiagnosticsResult> compute_diagnostics(std::span<const double> y,
                                                            const SarimaxConfig& config,
                                                            std::span<const double> params,
                                                            const ExogColumns* exog);

namespace detail {

/// The Ljung-Box, Jarque-Bera and heteroskedasticity tests on the
/// standardized residuals x of consecutive periods, a NaN marking a missing
/// period, for a model with `n_params` parameters. Ljung-Box and Jarque-Bera
/// use the N observed values, in order, as one sample; the
/// heteroskedasticity test compares the first and last thirds of the
/// periods, each block's sum of squares over its observed values. Degenerate
/// samples (nothing observed, zero spread, too short for a test) give the
/// neutral values; infinite residuals give non-finite statistics or p-values.
/// Never fails.
DiagnosticsResult residual_tests(std::span<const double> x, std::size_t n_params);

/// The information matrix of the "opg" method: Σ_t g_t g_tᵀ over the score
/// rows of the observations that count in the likelihood of the series the
/// filter sees (N values).
/// Errors: those of `prepare_endog`, `StateSpace::new_` and `score_obs`;
/// `Data` "n={} <= burn={}".
[[nodiscard]] Result<MatrixXd> opg_information(std::span<const double> y,
                                               const SarimaxConfig& config,
                                               const SarimaxParams& params,
                                               const ExogColumns* exog);

/// The information matrix of the "hessian" method, −J⁻ᵀ·H·J⁻¹, with H the
/// numerical Hessian in unconstrained coordinates and J the forward-difference
/// Jacobian of the map to the natural parameters.
/// Errors: those of the transforms and of the base evaluation; `Data` for a
/// singular J.
[[nodiscard]] Result<MatrixXd> hessian_information(std::span<const double> y,
                                                   const SarimaxConfig& config,
                                                   std::span<const double> params,
                                                   const ExogColumns* exog);

}  // namespace detail

}  // namespace tembrel
