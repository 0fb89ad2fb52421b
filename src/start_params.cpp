#include "start_params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "linalg.hpp"
#include "pipeline.hpp"
#include "polynomial.hpp"

namespace tembrel {

namespace {

constexpr double SINGULAR_TOL = 1e-12;
constexpr double MIN_VARIANCE = 1e-6;
// Largest modulus of an inverted AR or MA root in a start vector.
constexpr double ROOT_LIMIT = 0.98;

// Minimum-norm solution of A x = b by SVD, singular values ≤ 10⁻¹² dropped.
std::optional<VectorXd> svd_solve(const MatrixXd& a, const VectorXd& b) {
    // Thin factors: U is rows × min(rows, cols), not rows × rows.
    Eigen::JacobiSVD<MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const VectorXd& sv = svd.singularValues();
    VectorXd utb = svd.matrixU().transpose() * b;
    VectorXd z = VectorXd::Zero(sv.size());
    for (Eigen::Index i = 0; i < sv.size(); ++i)
        if (sv[i] > SINGULAR_TOL) z[i] = utb[i] / sv[i];
    VectorXd x = svd.matrixV() * z;
    return x;
}

double floored_variance(double v) { return (v >= MIN_VARIANCE) ? v : MIN_VARIANCE; }

// The population variance of the observed values (NaN marks a missing one).
double population_variance(std::span<const double> x) {
    const ObservedMoments moments = observed_moments(x);
    if (moments.count == 0) return MIN_VARIANCE;
    return floored_variance(moments.sum_squares / static_cast<double>(moments.count));
}

// The rows among the first `rows` whose target and every column are
// observed: a complete-case regression can use only those.
std::vector<std::size_t> complete_rows(const std::vector<std::vector<double>>& columns,
                                       std::span<const double> target, std::size_t rows) {
    std::vector<std::size_t> kept;
    kept.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        bool observed = !std::isnan(target[i]);
        for (const auto& c : columns) observed = observed && !std::isnan(c[i]);
        if (observed) kept.push_back(i);
    }
    return kept;
}

// Minimum-norm least squares of the target on the columns over the given rows.
std::optional<VectorXd> solve_on_rows(const std::vector<std::vector<double>>& columns,
                                      std::span<const double> target,
                                      std::span<const std::size_t> kept) {
    const auto r = static_cast<Eigen::Index>(kept.size());
    MatrixXd a(r, static_cast<Eigen::Index>(columns.size()));
    VectorXd b(r);
    for (std::size_t j = 0; j < columns.size(); ++j)
        for (Eigen::Index i = 0; i < r; ++i)
            a(i, static_cast<Eigen::Index>(j)) = columns[j][kept[static_cast<std::size_t>(i)]];
    for (Eigen::Index i = 0; i < r; ++i) b[i] = target[kept[static_cast<std::size_t>(i)]];
    return svd_solve(a, b);
}

// The mean of x_t·z_t over the rows where both are observed; NaN without such a row.
double available_case_moment(std::span<const double> x, std::span<const double> z) {
    double sum = 0.0;
    std::size_t pairs = 0;
    for (std::size_t t = 0; t < x.size(); ++t) {
        const double v = x[t] * z[t];
        if (std::isnan(v)) continue;
        sum += v;
        ++pairs;
    }
    return pairs > 0 ? sum / static_cast<double>(pairs)
                     : std::numeric_limits<double>::quiet_NaN();
}

// Least squares of a target on lagged columns (lags of the series itself or
// of its innovation proxies) that may have gaps. Without a gap this is
// `ols_pinv`. With gaps a complete-case regression keeps only rows whose
// every lag is observed, and a long autoregression then loses most of a
// series with a few gaps; so the normal equations G·β = g are formed from
// available-case moments instead,
//   G_ij = mean of c_i(t)·c_j(t),  g_i = mean of c_i(t)·y(t),
// each mean over the rows where both factors are observed: for a stationary
// series these are the lag-product estimates of its second moments from the
// observed pairs of each lag (Parzen 1963, "On spectral analysis with
// missing observations and amplitude modulation", Sankhyā A 25; Dunsmuir
// and Robinson 1981, "Estimation of time series models in the presence of
// missing data", JASA 76). G·β = g is solved by `svd_solve`. None with fewer observed targets
// than columns or a moment without an observed pair.
std::optional<std::vector<double>> lagged_least_squares(
    const std::vector<std::vector<double>>& columns, std::span<const double> target) {
    const std::size_t k = columns.size();
    std::size_t rows = target.size();
    for (const auto& c : columns) rows = std::min(rows, c.size());
    if (k == 0 || rows == 0 || complete_rows(columns, target, rows).size() == rows)
        return ols_pinv(columns, target);
    const std::span<const double> y = target.first(rows);
    if (count_observed(y) < k) return std::nullopt;
    MatrixXd g(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    VectorXd rhs(static_cast<Eigen::Index>(k));
    for (std::size_t i = 0; i < k; ++i) {
        const std::span<const double> ci(columns[i].data(), rows);
        const auto ii = static_cast<Eigen::Index>(i);
        rhs[ii] = available_case_moment(ci, y);
        for (std::size_t j = 0; j <= i; ++j) {
            const std::span<const double> cj(columns[j].data(), rows);
            const auto jj = static_cast<Eigen::Index>(j);
            g(ii, jj) = g(jj, ii) = available_case_moment(ci, cj);
        }
    }
    if (!g.allFinite() || !rhs.allFinite()) return std::nullopt;
    auto x = svd_solve(g, rhs);
    if (!x) return std::nullopt;
    return std::vector<double>(x->data(), x->data() + x->size());
}

std::vector<std::size_t> lags(std::size_t count, std::size_t step) {
    std::vector<std::size_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = (i + 1) * step;
    return out;
}

// Pulls the inverted roots of 1 − c₁L − … − c_kL^k (the sign of `sign`
// applied to the coefficients first, −1 for an MA block) to a modulus of at
// most ROOT_LIMIT: scaling c_i by f^i scales every root by f, which keeps the
// estimate's shape (a seasonal cycle, a near unit root) where a start at zero
// would discard it. A block whose roots cannot be computed starts at zero.
void keep_inside_boundary(std::vector<double>& coeffs, double sign) {
    if (coeffs.empty()) return;
    std::vector<double> c(coeffs.begin(), coeffs.end());
    for (double& v : c) v *= sign;
    const auto roots = polynomial_roots(c);
    double modulus = 0.0;
    for (const auto& r : roots) modulus = std::max(modulus, std::abs(r));
    if (roots.size() != c.size() || !std::isfinite(modulus)) {
        std::fill(coeffs.begin(), coeffs.end(), 0.0);
        return;
    }
    if (modulus <= ROOT_LIMIT) return;
    const double f = ROOT_LIMIT / modulus;
    double scale = f;
    for (double& v : coeffs) {
        v *= scale;
        scale *= f;
    }
}

}  // namespace

std::vector<double> difference(std::span<const double> x, std::size_t d) {
    std::vector<double> out(x.begin(), x.end());
    for (std::size_t pass = 0; pass < d; ++pass) {
        if (out.size() < 2) return {};
        for (std::size_t t = 0; t + 1 < out.size(); ++t) out[t] = out[t + 1] - out[t];
        out.pop_back();
    }
    return out;
}

std::vector<double> seasonal_difference(std::span<const double> x, std::size_t D, std::size_t s) {
    std::vector<double> out(x.begin(), x.end());
    if (s == 0) return out;
    for (std::size_t pass = 0; pass < D; ++pass) {
        if (s >= out.size()) return {};
        for (std::size_t t = 0; t + s < out.size(); ++t) out[t] = out[t + s] - out[t];
        out.resize(out.size() - s);
    }
    return out;
}

std::optional<std::vector<double>> ols_pinv(const std::vector<std::vector<double>>& columns,
                                            std::span<const double> target) {
    const std::size_t k = columns.size();
    if (k == 0 || target.empty()) return std::vector<double>(k, 0.0);
    std::size_t rows = target.size();
    for (const auto& c : columns) rows = std::min(rows, c.size());
    // A row with a missing value (NaN) in the target or a column is left out.
    const std::vector<std::size_t> kept = complete_rows(columns, target, rows);
    if (kept.size() < k) return std::nullopt;
    auto x = solve_on_rows(columns, target, kept);
    if (!x) return std::nullopt;
    return std::vector<double>(x->data(), x->data() + x->size());
}

std::vector<double> ar_residuals(std::span<const double> x, std::span<const double> phi,
                                 std::size_t p) {
    if (p == 0) return std::vector<double>(x.begin(), x.end());
    if (p >= x.size()) return {};
    std::vector<double> e;
    e.reserve(x.size() - p);
    for (std::size_t t = p; t < x.size(); ++t) {
        double v = x[t];
        for (std::size_t i = 1; i <= p; ++i) v -= phi[i - 1] * x[t - i];
        e.push_back(v);
    }
    return e;
}

std::vector<double> seasonal_ar_residuals(std::span<const double> x, std::span<const double> phi,
                                          std::size_t P, std::size_t s) {
    if (P * s >= x.size()) return {};
    std::vector<double> e;
    e.reserve(x.size() - P * s);
    for (std::size_t t = P * s; t < x.size(); ++t) {
        double v = x[t];
        for (std::size_t i = 1; i <= P; ++i) v -= phi[i - 1] * x[t - i * s];
        e.push_back(v);
    }
    return e;
}

std::optional<TwoStageEstimate> css_two_stage(std::span<const double> y,
                                              std::span<const std::size_t> ar_lags,
                                              std::span<const std::size_t> ma_lags) {
    const std::size_t n = y.size();
    const std::size_t a = ar_lags.size(), b = ma_lags.size();
    const std::size_t max_ma = b ? *std::max_element(ma_lags.begin(), ma_lags.end()) : 0;
    const std::size_t max_ar = a ? *std::max_element(ar_lags.begin(), ar_lags.end()) : 0;
    const std::size_t w = 2 * max_ma;               // order of the long autoregression
    const std::size_t z = std::max(3 * max_ma, max_ar);  // first row of the second stage

    std::vector<double> proxies(n, 0.0);
    if (b > 0) {
        if (!(n > w + 2)) return std::nullopt;
        std::vector<std::vector<double>> columns(w);
        for (std::size_t j = 1; j <= w; ++j) {
            columns[j - 1].reserve(n - w);
            for (std::size_t t = w; t < n; ++t) columns[j - 1].push_back(y[t - j]);
        }
        auto pi = lagged_least_squares(columns, y.subspan(w));
        if (!pi) return std::nullopt;
        // A missing y_t takes its prediction Σ π_j·y_(t−j) in the lags that
        // follow, and its proxy is 0 (its expectation). A proxy whose lags
        // reach a missing value before the first w observed ones stays
        // unknown (NaN), and the moments of the second stage leave it out.
        std::vector<double> filled(y.begin(), y.end());
        for (std::size_t t = w; t < n; ++t) {
            double r = filled[t];
            for (std::size_t j = 1; j <= w; ++j) r -= (*pi)[j - 1] * filled[t - j];
            if (std::isnan(filled[t])) {
                double prediction = 0.0;
                for (std::size_t j = 1; j <= w; ++j) prediction += (*pi)[j - 1] * filled[t - j];
                filled[t] = prediction;
                r = std::isnan(prediction) ? prediction : 0.0;
            }
            proxies[t] = r;
        }
    }
    if (!(n > z + 2)) return std::nullopt;
    std::vector<std::vector<double>> columns;
    columns.reserve(a + b);
    auto lagged = [&](const double* src, std::size_t lag) {
        std::vector<double> col;
        col.reserve(n - z);
        for (std::size_t t = z; t < n; ++t) col.push_back(t >= lag ? src[t - lag] : 0.0);
        return col;
    };
    for (std::size_t lag : ar_lags) columns.push_back(lagged(y.data(), lag));
    for (std::size_t lag : ma_lags) columns.push_back(lagged(proxies.data(), lag));
    auto beta = lagged_least_squares(columns, y.subspan(z));
    if (!beta) return std::nullopt;

    // σ² from the residuals of the rows where every term is observed.
    std::vector<double> e;
    e.reserve(n - z);
    for (std::size_t t = z; t < n; ++t) {
        double v = y[t];
        for (std::size_t j = 0; j < a + b; ++j) v -= (*beta)[j] * columns[j][t - z];
        if (!std::isnan(v)) e.push_back(v);
    }
    if (e.empty()) return std::nullopt;
    double sigma2 = 0.0;
    if (e.size() > b) {
        double ss = 0.0;
        for (std::size_t i = b; i < e.size(); ++i) ss += e[i] * e[i];
        sigma2 = ss / static_cast<double>(e.size() - b);
    } else {
        double mean = 0.0;
        for (double v : e) mean += v;
        mean /= static_cast<double>(e.size());
        double ss = 0.0;
        for (double v : e) ss += (v - mean) * (v - mean);
        sigma2 = ss / static_cast<double>(e.size());
    }
    TwoStageEstimate est;
    est.ar.assign(beta->begin(), beta->begin() + static_cast<std::ptrdiff_t>(a));
    est.ma.assign(beta->begin() + static_cast<std::ptrdiff_t>(a), beta->end());
    est.sigma2 = floored_variance(sigma2);
    return est;
}

void trend_as_state_intercept(std::span<double> trend, const SarimaxConfig& config,
                              std::span<const double> ar, std::span<const double> seasonal_ar) {
    // The regression gives the mean path m_t = β₀ + β₁·t of the differenced
    // series; the model's trend is the state intercept c + b·t = A(L)m_t,
    // that is c = A(1)·β₀ + β₁·S and b = A(1)·β₁ (`ArAtOne`).
    const ArAtOne at_one = ar_at_one(ar, seasonal_ar, config.s);
    switch (config.trend_kind) {
        case Trend::c:
        case Trend::t: trend[0] = at_one.a1() * trend[0]; break;
        case Trend::ct:
            trend[0] = at_one.a1() * trend[0] + at_one.moment() * trend[1];
            trend[1] = at_one.a1() * trend[1];
            break;
        case Trend::n: break;
    }
}

Result<std::vector<double>> compute_start_params(std::span<const double> y,
                                                 const SarimaxConfig& config,
                                                 const ExogColumns* exog) {
    const std::size_t n_params = config.n_params();
    const std::size_t n = y.size();
    // A difference that involves a missing value is missing (NaN), and every
    // regression below uses what is observed.
    std::vector<double> w =
        seasonal_difference(difference(y, config.d), config.D, config.s);
    const std::size_t len = w.size();
    if (count_observed(w) < 3) return std::vector<double>(n_params, 0.0);
    std::vector<double> out;
    out.reserve(n_params);

    if (config.trend_kind != Trend::n) {
        std::vector<std::vector<double>> regressors;
        std::vector<double> ones(len, 1.0), time(len);
        // The model's own time index of each differenced value: its position
        // in the undifferenced series, or in the differenced one when the
        // series is differenced before filtering.
        const std::size_t first = config.simple_differencing ? 0 : n - len;
        for (std::size_t i = 0; i < len; ++i) time[i] = static_cast<double>(first + i);
        if (config.trend_kind == Trend::c || config.trend_kind == Trend::ct) regressors.push_back(ones);
        if (config.trend_kind == Trend::t || config.trend_kind == Trend::ct) regressors.push_back(time);
        const auto beta = ols_pinv(regressors, w);
        TEMBREL_ENSURE(beta.has_value());
        out.insert(out.end(), beta->begin(), beta->end());
        for (std::size_t i = 0; i < len; ++i)
            for (std::size_t j = 0; j < regressors.size(); ++j) w[i] -= (*beta)[j] * regressors[j][i];
    }

    if (config.n_exog > 0) {
        if (exog == nullptr) {
            out.insert(out.end(), config.n_exog, 0.0);
        } else {
            std::vector<std::vector<double>> columns;
            std::size_t m = exog->empty() ? 0 : len;
            for (const auto& col : *exog) {
                columns.push_back(seasonal_difference(difference(col, config.d), config.D, config.s));
                m = std::min(m, columns.back().size());
            }
            // The regression on the rows where the differenced y is observed.
            std::vector<double> beta(columns.size(), 0.0);
            const std::vector<std::size_t> kept = complete_rows(columns, w, m);
            if (!kept.empty())
                if (auto x = solve_on_rows(columns, w, kept)) beta.assign(x->data(), x->data() + x->size());
            out.insert(out.end(), beta.begin(), beta.end());
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < columns.size(); ++j) w[i] -= beta[j] * columns[j][i];
        }
    }

    std::vector<double> ar(config.p, 0.0), ma(config.q, 0.0);
    std::vector<double> sar(config.P, 0.0), sma(config.Q, 0.0);
    bool estimated = false;
    double sigma2 = 0.0;
    if (config.p > 0 || config.q > 0) {
        const auto ar_lags = lags(config.p, 1), ma_lags = lags(config.q, 1);
        if (auto est = css_two_stage(w, ar_lags, ma_lags)) {
            ar = est->ar;
            ma = est->ma;
            sigma2 = est->sigma2;
            estimated = true;
        }
    }
    if (config.s > 0 && (config.P > 0 || config.Q > 0)) {
        const auto ar_lags = lags(config.P, config.s), ma_lags = lags(config.Q, config.s);
        if (auto est = css_two_stage(w, ar_lags, ma_lags)) {
            sar = est->ar;
            sma = est->ma;
            if (!estimated) sigma2 = est->sigma2;
            estimated = true;
        }
    }
    // A block at or beyond the edge of the stationary or invertible region
    // would start the optimiser where the transforms are flat or undefined:
    // its roots are pulled inside.
    keep_inside_boundary(ar, 1.0);
    keep_inside_boundary(ma, -1.0);
    keep_inside_boundary(sar, 1.0);
    keep_inside_boundary(sma, -1.0);
    trend_as_state_intercept(std::span<double>(out).first(config.k_trend()), config, ar, sar);
    out.insert(out.end(), ar.begin(), ar.end());
    out.insert(out.end(), ma.begin(), ma.end());
    out.insert(out.end(), sar.begin(), sar.end());
    out.insert(out.end(), sma.begin(), sma.end());

    if (!config.concentrate_scale) {
        if (!estimated) {
            std::vector<double> rest = w;
            if (config.p > 0) rest = ar_residuals(rest, ar, config.p);
            if (config.P > 0 && config.s > 0) rest = seasonal_ar_residuals(rest, sar, config.P, config.s);
            sigma2 = population_variance(rest);
        }
        out.push_back(sigma2);
    }

    if (out.size() != n_params)
        return fail(SarimaxError::data("failed to build start params: expected length " +
                                       std::to_string(n_params) + ", got " +
                                       std::to_string(out.size())));
    return out;
}

Result<std::vector<double>> validate_and_get_start_params(std::span<const double> y,
                                                          const SarimaxConfig& config,
                                                          const std::vector<double>* start_params,
                                                          const ExogColumns* exog) {
    const std::size_t n = y.size();
    const std::size_t observed = count_observed(y);
    const std::size_t n_params = config.n_params();
    const std::size_t minimum = std::max(n_params, config.k_states() + 1);
    if (observed == n && n <= minimum)
        return fail(SarimaxError::data("Not enough observations: n=" + std::to_string(n) +
                                       " <= minimum required " + std::to_string(minimum) +
                                       " for model order"));
    if (observed <= minimum)
        return fail(SarimaxError::data("Not enough observations: " + std::to_string(observed) +
                                       " of n=" + std::to_string(n) +
                                       " values observed <= minimum required " +
                                       std::to_string(minimum) + " for model order"));
    if (start_params == nullptr) return compute_start_params(y, config, exog);
    if (start_params->size() != n_params)
        return fail(SarimaxError::param_length(n_params, start_params->size()));
    return *start_params;
}

}  // namespace tembrel
