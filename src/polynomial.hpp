#pragma once
// Lag polynomials: coefficient vectors in powers of the lag operator L,
// entry 0 being the coefficient of L⁰.

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "params.hpp"
#include "types.hpp"

namespace tembrel {

/// φ(L) = 1 − φ_1 L − … − φ_p L^p: [1, −ar[0], …, −ar[p−1]].
std::vector<double> make_ar_poly(std::span<const double> ar);
/// θ(L) = 1 + θ_1 L + … + θ_q L^q: [1, ma[0], …, ma[q−1]].
std::vector<double> make_ma_poly(std::span<const double> ma);
/// Φ(L^s): [1] when `seasonal_ar` is empty, otherwise length P·s + 1 with
/// entry k·s = −seasonal_ar[k−1].
std::vector<double> make_seasonal_ar_poly(std::span<const double> seasonal_ar, std::size_t s);
/// Θ(L^s): as `make_seasonal_ar_poly` with +seasonal_ma[k−1].
std::vector<double> make_seasonal_ma_poly(std::span<const double> seasonal_ma, std::size_t s);
/// The product (convolution) of two polynomials; empty when either is empty.
std::vector<double> polymul(std::span<const double> a, std::span<const double> b);
/// φ(L)·Φ(L^s) = [1, a_1, a_2, …]; the combined AR coefficients are −a_i.
std::vector<double> reduced_ar(const SarimaxParams& params, const SarimaxOrder& order);
/// θ(L)·Θ(L^s) = [1, m_1, m_2, …]; the combined MA coefficients are m_i.
std::vector<double> reduced_ma(const SarimaxParams& params, const SarimaxOrder& order);

/// The combined AR polynomial A(L) = φ(L)Φ(L^s) = 1 − Σ a_k L^k at L = 1,
/// and its first moment S = Σ k·a_k, which together map the mean path
/// m_t = μ + δ·t of the ARMA part onto its state intercept:
/// A(L)m_t = A(1)·μ + δ·S + A(1)·δ·t. Kept in factors, because their
/// derivatives are: A(1) = φ(1)Φ(1), S = Φ(1)·Σ iφ_i + φ(1)·Σ js·Φ_j.
struct ArAtOne {
    double phi1 = 1.0;         ///< φ(1) = 1 − Σ φ_i
    double seas1 = 1.0;        ///< Φ(1) = 1 − Σ Φ_j
    double phi_moment = 0.0;   ///< Σ i·φ_i
    double seas_moment = 0.0;  ///< Σ j·s·Φ_j
    double a1() const noexcept { return phi1 * seas1; }
    double moment() const noexcept { return seas1 * phi_moment + phi1 * seas_moment; }
};
ArAtOne ar_at_one(std::span<const double> ar, std::span<const double> seasonal_ar, std::size_t s);

/// The roots of z^k − c₀z^(k−1) − … − c_(k−1): the eigenvalues of the
/// companion matrix with first row c, read off its real Schur form. No roots
/// when the Schur iteration fails.
std::vector<std::complex<double>> polynomial_roots(std::span<const double> coefficients);

/// The polynomial 1 + c₁L + … + c_k L^k whose inverted roots (the roots of
/// z^k + c₁z^(k−1) + … + c_k) are `roots`, returned as [c₁, …, c_k]; the
/// roots come in conjugate pairs, so the imaginary parts cancel.
std::vector<double> polynomial_from_inverted_roots(std::span<const std::complex<double>> roots);

}  // namespace tembrel
