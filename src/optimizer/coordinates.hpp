#pragma once
// The coordinates an optimiser searches in, and their exact map onto the
// constrained flat parameter vector.
//
// The public unconstrained vector (`transform_params_inner`) keeps the trend
// as the state intercept c and the regression coefficients on the data's
// scale. For an optimiser those are poor coordinates: the mean of the ARMA
// part is c/φ(1)Φ(1), so a fixed mean is the curved ridge c = μ·φ(1)Φ(1),
// and c, β and the transformed ARMA coefficients differ in scale by orders
// of magnitude. A quasi-Newton run follows such a ridge badly and can stop
// where Σφ ≈ 0 and the mean equals c. The fit coordinates instead carry
//
//   trend    the mean μ and slope δ of the ARMA part's mean path
//            m_t = μ + δ·(t − t̄), centred and divided by their scales;
//   exog     (β − β₀)/s_β, with s_β the ratio of the series' and the
//            regressor's spread after differencing;
//   AR       the stationary transform, as in the public coordinates;
//   MA       the coefficients themselves, unconstrained: an exact Gaussian
//            likelihood is unchanged when an MA root is reflected across
//            the unit circle (with σ² scaled by its squared modulus), so a
//            maximum on the invertibility boundary — an over-differenced
//            series, a deterministic season — is an ordinary stationary
//            point here, where the invertible transform would reach it only
//            at infinity. `make_invertible` reflects the result back;
//   σ²       its logarithm, as in the public coordinates.
//
// The mean path maps exactly onto the state intercept: with
// A(L) = φ(L)Φ(L^s) = 1 − Σ a_k L^k, applying A to m_t gives
//   c + b·t = A(1)·(μ − δ·t̄) + δ·S + A(1)·δ·t,   S = Σ k·a_k,
// so c = A(1)(μ − δt̄) + δS and b = A(1)δ (trend "t" keeps b = A(1)δ alone).
// The mean form needs A(1) > 0 throughout, which only the stationary
// transform guarantees; without it the trend keeps the intercept form,
// only centred and scaled.

#include <span>
#include <vector>

#include "error.hpp"
#include "types.hpp"

namespace tembrel {

/// A map between search coordinates z and the constrained flat vector θ
/// (layout trend | exog | AR | MA | seasonal AR | seasonal MA | σ²), with
/// its transposed Jacobian. A plain value; copies are independent.
class SearchCoordinates {
public:
    /// The public unconstrained coordinates of `transform_params_inner`.
    static SearchCoordinates plain(const SarimaxConfig& config);

    /// The fit coordinates around the constrained start θ₀ (length
    /// n_params): offsets so that θ₀ maps to zero trend and regression
    /// coordinates, scales from the prepared series `y` (differenced as the
    /// model differences it) and the regressor columns `exog` (absent or
    /// one column per regressor, at least as long as `y`).
    static SearchCoordinates for_fit(const SarimaxConfig& config, std::span<const double> y,
                                     const ExogColumns* exog, std::span<const double> start);

    /// θ at z. Errors: `ParamLength` for a wrong length.
    [[nodiscard]] Result<std::vector<double>> to_constrained(std::span<const double> z) const;
    /// z at θ. Errors: `ParamLength`; `Data` "variance sigma2 must be
    /// positive, got {}" for σ² ≤ 0.
    [[nodiscard]] Result<std::vector<double>> from_constrained(std::span<const double> theta) const;
    /// Jᵀ·g for J = ∂θ/∂z at z, g a gradient with respect to θ (at least
    /// n_params entries). Errors: those of `to_constrained`.
    [[nodiscard]] Result<std::vector<double>> pull_back(std::span<const double> z,
                                                        std::span<const double> g) const;
    /// The same with θ = `to_constrained(z)` already at hand.
    [[nodiscard]] Result<std::vector<double>> pull_back(std::span<const double> z,
                                                        std::span<const double> theta,
                                                        std::span<const double> g) const;

    /// True when the MA blocks are searched without the invertibility
    /// transform, so that a result needs `make_invertible`.
    bool free_ma() const noexcept { return free_ma_; }
    bool is_plain() const noexcept { return plain_; }
    const SarimaxConfig& config() const noexcept { return config_; }

private:
    explicit SearchCoordinates(const SarimaxConfig& config) : config_(config) {}

    SarimaxConfig config_;
    bool plain_ = true;
    bool mean_form_ = false;
    bool free_ma_ = false;
    double time_centre_ = 0.0;
    std::vector<double> trend_offset_, trend_scale_;
    std::vector<double> exog_offset_, exog_scale_;
};

/// A prepared series (or regressor column) as the ARMA part sees it:
/// differenced by d and D unless the model differences before filtering.
std::vector<double> working_series(std::span<const double> x, const SarimaxConfig& config);

/// θ with its trend block replaced so that the mean path of its ARMA part
/// equals that of `reference` (same layout): for an AR estimate that moved
/// while the trend stayed, as in a pre-fit that does not see the trend.
/// Unchanged when either AR polynomial has a root at one.
std::vector<double> carry_mean_path(std::span<const double> theta,
                                    std::span<const double> reference,
                                    const SarimaxConfig& config);

/// θ with every inverted root of the MA and of the seasonal MA polynomial
/// that lies outside the unit circle replaced by its reflection 1/r̄, and σ²
/// (when present) multiplied by |r|² for each: the same Gaussian process, so
/// the same exact likelihood, with an invertible (or unit-root) MA part.
/// Unchanged when no root lies outside or the roots cannot be computed.
std::vector<double> make_invertible(std::span<const double> theta, const SarimaxConfig& config);

}  // namespace tembrel
