#pragma once
// The exact negative log-likelihood with the regression coefficients
// concentrated out by generalised least squares.
//
// For fixed ARMA, trend and variance parameters the model is
//     y_t − μ_t = Σ_j β_j x_{j,t} + u_t,   u an ARMA process,
// and the Kalman filter is linear in the data: the innovations of y − Xβ are
// v(y) − Σ_j β_j v(x_j), where v(y) is filtered with the trend and v(x_j)
// without it, all with the same F_t. The log-likelihood is then a weighted
// least-squares criterion in β,
//     −½ Σ_t [ln F_t + (v_t(y) − Σ_j β_j v_t(x_j))² / F_t],
// maximised by the GLS solution of A β = b with A_ij = Σ v(x_i) v(x_j)/F and
// b_j = Σ v(x_j) v(y)/F. One batched pass gives every v.

#include <cstddef>
#include <span>
#include <vector>

#include "optimizer/objective.hpp"
#include "params.hpp"
#include "types.hpp"

namespace tembrel {

/// One evaluation of the profiled objective.
struct ProfiledEval {
    /// The full constrained parameters, with the GLS coefficients as β.
    SarimaxParams params;
    /// The full unconstrained vector, with the GLS coefficients inserted.
    std::vector<double> full_params;
    /// The negative profiled log-likelihood.
    double neg_loglike = 0.0;
};

/// The full unconstrained vector from a profiled one: the first `k_trend`
/// entries of `x_prof`, then `beta`, then the rest of `x_prof`.
std::vector<double> insert_exog_block(std::span<const double> x_prof, std::span<const double> beta,
                                      const SarimaxConfig& config);

/// The profiled vector from a full one: the first `k_trend` entries of `v`,
/// then `v` from index `k_trend` + `n_exog` on (a shorter `v` loses what it
/// does not have).
std::vector<double> remove_exog_block(std::span<const double> v, const SarimaxConfig& config);

/// The exact negative log-likelihood as a function of the profiled vector,
/// the unconstrained vector of `SarimaxObjective` without the `n_exog`
/// regression coefficients (length n_params − n_exog). Holds only its data;
/// every evaluation is independent.
class ProfiledSarimaxObjective {
public:
    /// `endog` is the series the likelihood sees, `exog` one column per
    /// regressor of its length (empty without regressors).
    ProfiledSarimaxObjective(std::vector<double> endog, ExogColumns exog, SarimaxConfig config);

    /// The GLS coefficients and the profiled value at `x_prof`.
    /// Errors (messages): "profiled parameter length mismatch: expected {},
    /// got {}", "missing exog column {}", "profiled objective has no effective
    /// observations", "profiled exog GLS solve failed: {}", "profiled
    /// objective produced non-finite Kalman sums", "profiled objective
    /// produced non-finite loglike", and the display texts of the transform,
    /// `from_flat`, the system construction and the filters.
    EvalResult<ProfiledEval> eval_profiled(std::span<const double> x_prof) const;

    /// The gradient of `eval_profiled`'s value with respect to `x_prof`: the
    /// analytic score of the full likelihood at the GLS point, carried through
    /// the transform, without the β entries (the profiled likelihood is
    /// stationary in β there). Errors: those of `eval_profiled`, the system
    /// construction, `score` and the transform Jacobian.
    EvalResult<std::vector<double>> analytical_gradient_negloglike(
        std::span<const double> x_prof) const;

    const SarimaxConfig& config() const noexcept { return config_; }
    const std::vector<double>& endog() const noexcept { return endog_; }
    const ExogColumns& exog() const noexcept { return exog_; }

private:
    std::vector<double> endog_;
    ExogColumns exog_;
    SarimaxConfig config_;
};

/// Central differences of the negative profiled log-likelihood,
/// (f(x + h e_i) − f(x − h e_i)) / 2h with h = (|x_i| + 1)·eps.
/// Errors: the message of the first failing evaluation.
EvalResult<std::vector<double>> finite_diff_grad_profile_negll(
    const ProfiledSarimaxObjective& objective, std::span<const double> x_prof, double eps);

}  // namespace tembrel
