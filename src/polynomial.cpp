/*
 * Builds the lag polynomials of the seasonal ARMA parts, combines them and converts between
 * coefficients and roots. The four constructors share `lag_poly` and `seasonal_poly` and differ
 * only in the sign given to the coefficients. `polymul` multiplies a regular factor by its
 * seasonal one to give the reduced polynomials. `polynomial_roots` and
 * `polynomial_from_inverted_roots` go from coefficients to roots and back.
 */
#include "polynomial.hpp"

#include <algorithm>

#include "linalg.hpp"

namespace tembrel {

namespace {
std::vector<double> lag_poly(std::span<const double> coeffs, double sign) {
    std::vector<double> poly(coeffs.size() + 1, 0.0);
    poly[0] = 1.0;
    // The sign makes AR coefficients enter negated and MA ones as given: ar = [0.5, 0.2] gives [1,
    // −0.5, −0.2].
    for (std::size_t i = 0; i < coeffs.size(); ++i) poly[i + 1] = sign * coeffs[i];
    return poly;
}

std::vector<double> seasonal_poly(std::span<const double> coeffs, std::size_t s, double sign) {
    if (coeffs.empty()) return {1.0};
    // With s = 12 and seasonal_ar = [0.4] the vector has 13 entries: 1 at lag 0, −0.4 at lag 12
    // and zeros between.
    std::vector<double> poly(coeffs.size() * s + 1, 0.0);
    poly[0] = 1.0;
    // With s = 0 every term lands on lag 0; validation never lets a seasonal
    // term through with s < 2, but the sum keeps the result well defined.
    for (std::size_t k = 1; k <= coeffs.size(); ++k) poly[k * s] += sign * coeffs[k - 1];
    return poly;
}
}  // namespace

std::vector<double> make_ar_poly(std::span<const double> ar) { return lag_poly(ar, -1.0); }
std::vector<double> make_ma_poly(std::span<const double> ma) { return lag_poly(ma, 1.0); }

std::vector<double> make_seasonal_ar_poly(std::span<const double> seasonal_ar, std::size_t s) {
    return seasonal_poly(seasonal_ar, s, -1.0);
}
std::vector<double> make_seasonal_ma_poly(std::span<const double> seasonal_ma, std::size_t s) {
    return seasonal_poly(seasonal_ma, s, 1.0);
}

std::vector<double> polymul(std::span<const double> a, std::span<const double> b) {
    if (a.empty() || b.empty()) return {};
    std::vector<double> out(a.size() + b.size() - 1, 0.0);
    for (std::size_t i = 0; i < a.size(); ++i)
        for (std::size_t j = 0; j < b.size(); ++j) out[i + j] += a[i] * b[j];
    return out;
}

std::vector<double> reduced_ar(const SarimaxParams& params, const SarimaxOrder& order) {
    return polymul(make_ar_poly(params.ar), make_seasonal_ar_poly(params.seasonal_ar, order.s));
}

std::vector<double> reduced_ma(const SarimaxParams& params, const SarimaxOrder& order) {
    return polymul(make_ma_poly(params.ma), make_seasonal_ma_poly(params.seasonal_ma, order.s));
}

ArAtOne ar_at_one(std::span<const double> ar, std::span<const double> seasonal_ar, std::size_t s) {
    ArAtOne r;
    for (std::size_t i = 0; i < ar.size(); ++i) {
        // phi1 starts at its member default of 1, so ar = [0.5, 0.2] ends with phi1 = 0.3 and
        // phi_moment = 1·0.5 + 2·0.2 = 0.9.
        r.phi1 -= ar[i];
        r.phi_moment += static_cast<double>(i + 1) * ar[i];
    }
    for (std::size_t j = 0; j < seasonal_ar.size(); ++j) {
        r.seas1 -= seasonal_ar[j];
        // The seasonal lag is (j + 1)·s: with s = 12 and seasonal_ar = [0.4], seas1 = 0.6 and
        // seas_moment = 4.8.
        r.seas_moment += static_cast<double>((j + 1) * s) * seasonal_ar[j];
    }
    return r;
}

std::vector<std::complex<double>> polynomial_roots(std::span<const double> c) {
    const auto k = static_cast<Eigen::Index>(c.size());
    if (k == 0) return {};
    if (k == 1) return {std::complex<double>(c[0], 0.0)};
    MatrixXd companion = MatrixXd::Zero(k, k);
    for (Eigen::Index j = 0; j < k; ++j) companion(0, j) = c[static_cast<std::size_t>(j)];
    for (Eigen::Index i = 1; i < k; ++i) companion(i, i - 1) = 1.0;
    Eigen::RealSchur<MatrixXd> schur;
    schur.setMaxIterations(std::max<Eigen::Index>(k, 10) * 100);
    schur.compute(companion, false);
    if (schur.info() != Eigen::Success) return {};
    const MatrixXd& t = schur.matrixT();
    std::vector<std::complex<double>> roots;
    roots.reserve(static_cast<std::size_t>(k));
    constexpr double SUBDIAGONAL_TOL = 1e-12;
    for (Eigen::Index i = 0; i < k;) {
        // A subdiagonal entry above the tolerance marks a 2×2 block of the quasi-triangular form,
        // which holds a complex pair; otherwise the diagonal entry is a real root.
        if (i + 1 < k && std::abs(t(i + 1, i)) > SUBDIAGONAL_TOL) {
            // A 2×2 block [[a, b], [c, d]] has eigenvalues (a + d)/2 ± i·√(−(bc + (a − d)²/4)).
            const double mean = 0.5 * (t(i, i) + t(i + 1, i + 1));
            const double half = 0.5 * (t(i, i) - t(i + 1, i + 1));
            // A negative radicand is clamped to 0, so such a block yields two roots with the same
            // real part and zero imaginary part.
            const double im = std::sqrt(std::max(0.0, -(t(i + 1, i) * t(i, i + 1) + half * half)));
            roots.emplace_back(mean, im);
            roots.emplace_back(mean, -im);
            i += 2;
        } else {
            roots.emplace_back(t(i, i), 0.0);
            i += 1;
        }
    }
    return roots;
}

std::vector<double> polynomial_from_inverted_roots(std::span<const std::complex<double>> roots) {
    // Π (1 − r_i L), multiplied out one factor at a time.
    std::vector<std::complex<double>> poly{1.0};
    for (const auto& r : roots) {
        poly.push_back(0.0);
        // k runs downward so that poly[k − 1] still holds the previous product when it is read:
        // root 0.5 gives [1, −0.5], and a further root 0.2 gives [1, −0.7, 0.1].
        for (std::size_t k = poly.size() - 1; k >= 1; --k) poly[k] -= r * poly[k - 1];
    }
    std::vector<double> out(roots.size());
    for (std::size_t k = 0; k < roots.size(); ++k) out[k] = poly[k + 1].real();
    return out;
}

}  // namespace tembrel
