#include "css.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "pipeline.hpp"
#include "polynomial.hpp"

namespace tembrel {

namespace {

// The CSS log-likelihood −(M/2)·ln(SSR/M) − M/2 from a sum of M squared residuals.
double css_value(double ssr, std::size_t count) {
    if (count == 0 || !(std::isfinite(ssr) && ssr > 0.0))
        return -std::numeric_limits<double>::infinity();
    const double m = static_cast<double>(count);
    return -0.5 * m * std::log(ssr / m) - 0.5 * m;
}

// The first index from which the recursion can run on a series with gaps:
// the end of the first stretch of r consecutive observed values, which take
// the place of the r conditioning values of a complete series. n when there
// is no such stretch.
std::size_t conditioning_end(std::span<const double> w, std::size_t r) {
    std::size_t run = 0;
    for (std::size_t t = 0; t < w.size(); ++t) {
        if (run >= r) return t;
        run = std::isnan(w[t]) ? 0 : run + 1;
    }
    return w.size();
}

// The CSS recursion on a differenced series w with missing values (NaN),
// a = 1 + a₁L + … the reduced AR and m = 1 + m₁L + … the reduced MA
// polynomial. With the prediction
//   ŵ_t = −Σ a_j·w_(t−j) + Σ m_k·e_(t−k),   e_t = w_t − ŵ_t,
// a missing w_t is replaced by ŵ_t, so its residual is 0 and later lags see
// the prediction in its place; its term is not counted in M. The residuals
// of the conditioning stretch are 0, as in the complete recursion.
double css_loglike_with_gaps(std::vector<double>& w, std::span<const double> a,
                             std::span<const double> m) {
    const std::size_t n = w.size();
    const std::size_t r = std::max(a.size() - 1, m.size() - 1);
    const std::size_t start = conditioning_end(w, r);
    std::vector<double> e(n, 0.0);
    double ssr = 0.0;
    std::size_t count = 0;
    for (std::size_t t = start; t < n; ++t) {
        double prediction = 0.0;
        for (std::size_t j = 1; j < a.size(); ++j) prediction -= a[j] * w[t - j];
        for (std::size_t k = 1; k < m.size(); ++k) prediction += m[k] * e[t - k];
        if (std::isnan(w[t])) {
            w[t] = prediction;
            continue;
        }
        e[t] = w[t] - prediction;
        ssr += e[t] * e[t];
        ++count;
    }
    return css_value(ssr, count);
}

}  // namespace

double css_loglike_with_exog(std::span<const double> y, const SarimaxConfig& config,
                             const SarimaxParams& params, const ExogColumns* exog) {
    constexpr double NEG_INF = -std::numeric_limits<double>::infinity();
    const std::vector<double> a = reduced_ar(params, config);
    const std::vector<double> m = reduced_ma(params, config);

    // Every configuration is differenced here, simple differencing or not.
    std::vector<double> w = apply_differencing(y, config);
    const std::size_t n = w.size();
    if (exog != nullptr && !params.exog_coeffs.empty() &&
        exog->size() == params.exog_coeffs.size()) {
        for (std::size_t j = 0; j < exog->size(); ++j) {
            const std::vector<double> xd = apply_differencing((*exog)[j], config);
            const std::size_t len = std::min(xd.size(), n);
            const double beta = params.exog_coeffs[j];
            // Aligned at the end: both series end at the last observation.
            for (std::size_t e = 0; e < len; ++e) w[n - len + e] -= beta * xd[xd.size() - len + e];
        }
    }

    const std::size_t r = std::max(a.size() - 1, m.size() - 1);
    if (r >= n) return NEG_INF;
    if (std::any_of(w.begin(), w.end(), [](double v) { return std::isnan(v); }))
        return css_loglike_with_gaps(w, a, m);
    // e_t = w_t + Σ a_j·w_(t−j) − Σ m_k·e_(t−k). The AR part has no
    // step-to-step dependency, so it is formed first for all t; the MA
    // recursion then runs over the nonzero lags only (a seasonal polynomial
    // is mostly zeros), which keeps its dependency chain short.
    std::vector<double> e(n, 0.0);
    std::vector<std::pair<std::size_t, double>> ar_lags, ma_lags;
    for (std::size_t j = 1; j < a.size(); ++j)
        if (a[j] != 0.0) ar_lags.emplace_back(j, a[j]);
    for (std::size_t k = 1; k < m.size(); ++k)
        if (m[k] != 0.0) ma_lags.emplace_back(k, m[k]);
    for (std::size_t t = r; t < n; ++t) {
        double u = w[t];
        for (const auto& [j, aj] : ar_lags) u += aj * w[t - j];
        e[t] = u;
    }
    double ssr = 0.0;
    if (ma_lags.empty()) {
        for (std::size_t t = r; t < n; ++t) ssr += e[t] * e[t];
    } else if (ma_lags.size() == 1) {
        const auto [k1, m1] = ma_lags[0];
        if (k1 == 1) {
            // The previous residual stays in a register.
            double prev = e[r - 1];
            for (std::size_t t = r; t < n; ++t) {
                prev = e[t] - m1 * prev;
                ssr += prev * prev;
            }
        } else {
            for (std::size_t t = r; t < n; ++t) {
                e[t] -= m1 * e[t - k1];
                ssr += e[t] * e[t];
            }
        }
    } else {
        for (std::size_t t = r; t < n; ++t) {
            double acc = e[t];
            for (const auto& [k, mk] : ma_lags) acc -= mk * e[t - k];
            e[t] = acc;
            ssr += acc * acc;
        }
    }
    return css_value(ssr, n - r);
}

}  // namespace tembrel
