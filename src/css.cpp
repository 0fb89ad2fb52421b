#include "css.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "pipeline.hpp"
#include "polynomial.hpp"

namespace tembrel {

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
    if (!(std::isfinite(ssr) && ssr > 0.0)) return NEG_INF;
    const double count = static_cast<double>(n - r);
    return -0.5 * count * std::log(ssr / count) - 0.5 * count;
}

}  // namespace tembrel
