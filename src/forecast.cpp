#include "forecast.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "initialization.hpp"
#include "kalman.hpp"
#include "pipeline.hpp"
#include "polynomial.hpp"

namespace tembrel {

namespace {

// Coefficients and break points of Acklam's approximation to the inverse of
// the standard normal distribution function (P. J. Acklam, "An algorithm for
// computing the inverse normal cumulative distribution function", 2003).
constexpr double ACKLAM_A[6] = {-3.969683028665376e+01, 2.209460984245205e+02,
                                -2.759285104469687e+02, 1.383577518672690e+02,
                                -3.066479806614716e+01, 2.506628277459239e+00};
constexpr double ACKLAM_B[5] = {-5.447609879822406e+01, 1.615858368580409e+02,
                                -1.556989798598866e+02, 6.680131188771972e+01,
                                -1.328068155288572e+01};
constexpr double ACKLAM_C[6] = {-7.784894002430293e-03, -3.223964580411365e-01,
                                -2.400758277161838e+00, -2.549732539343734e+00,
                                4.374664141464968e+00,  2.938163982698783e+00};
constexpr double ACKLAM_D[4] = {7.784695709041462e-03, 3.224671290700398e-01,
                                2.445134137142996e+00, 3.754408661907416e+00};
constexpr double ACKLAM_P_LOW = 0.02425;
constexpr double ACKLAM_P_HIGH = 1.0 - ACKLAM_P_LOW;

// The tail formula in q = sqrt(−2 ln p), for the lower tail.
double acklam_tail(double q) noexcept {
    const double* c = ACKLAM_C;
    const double* d = ACKLAM_D;
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
}

// τ(t) of the state equation, as the filter's state intercept forms it.
double trend_value(Trend trend, std::span<const double> coeffs, double t) noexcept {
    switch (trend) {
        case Trend::n: return 0.0;
        case Trend::c: return coeffs[0];
        case Trend::t: return coeffs[0] * t;
        case Trend::ct: return coeffs.size() > 1 ? coeffs[0] + coeffs[1] * t : coeffs[0];
    }
    return 0.0;
}

// The checks of the future regressors: present when there are coefficients
// and steps to forecast, one column per coefficient, each at least `steps`
// long and finite throughout (also in the rows that are not used).
Result<void> check_future_exog(const ExogColumns* future, std::size_t n_coeffs,
                               std::size_t steps) {
    if (n_coeffs > 0 && steps > 0 && future == nullptr)
        return fail(SarimaxError::invalid_input(
            "model has exogenous variables: future_exog is required for forecasting"));
    if (future == nullptr) return {};
    if (future->size() != n_coeffs)
        return fail(SarimaxError::invalid_input(
            "future_exog column count mismatch: expected " + std::to_string(n_coeffs) +
            ", got " + std::to_string(future->size())));
    for (std::size_t j = 0; j < future->size(); ++j) {
        const std::vector<double>& column = (*future)[j];
        if (column.size() < steps)
            return fail(SarimaxError::invalid_input(
                "future_exog column " + std::to_string(j) + " has " +
                std::to_string(column.size()) + " rows but " + std::to_string(steps) +
                " forecast steps requested"));
        for (double value : column) {
            if (!std::isfinite(value))
                return fail(SarimaxError::invalid_input("future_exog column " +
                                                        std::to_string(j) +
                                                        " contains NaN or Inf values"));
        }
    }
    return {};
}

// The configuration with the seasonal and regular difference counts that
// `apply_differencing` actually applies to a series of n values (it stops
// early on a short series).
SarimaxConfig applied_differencing(const SarimaxConfig& config, std::size_t n) {
    SarimaxConfig applied = config;
    std::size_t length = n;
    applied.D = 0;
    for (std::size_t rep = 0; rep < config.D; ++rep) {
        if (config.s == 0 || config.s >= length) break;
        length -= config.s;
        ++applied.D;
    }
    applied.d = 0;
    for (std::size_t rep = 0; rep < config.d; ++rep) {
        if (length <= 1) break;
        --length;
        ++applied.d;
    }
    return applied;
}

// The regressors of the differenced model at the `steps` forecast periods.
// The differenced regressor at a period combines the raw values of that
// period and of up to d + s·D periods before it, so the first forecast
// periods read the tail of the in-sample columns: difference the
// concatenation [in-sample; future] with the operator applied to the series
// and keep its last `steps` rows.
ExogColumns difference_future_exog(const ExogColumns& exog, const ExogColumns& future,
                                   const SarimaxConfig& applied, std::size_t steps) {
    ExogColumns out;
    out.reserve(future.size());
    std::vector<double> joined;
    for (std::size_t j = 0; j < future.size(); ++j) {
        joined.assign(exog[j].begin(), exog[j].end());
        joined.insert(joined.end(), future[j].begin(),
                      future[j].begin() + static_cast<std::ptrdiff_t>(steps));
        std::vector<double> differenced = apply_differencing(joined, applied);
        TEMBREL_ENSURE(differenced.size() >= steps);
        out.emplace_back(differenced.end() - static_cast<std::ptrdiff_t>(steps),
                         differenced.end());
    }
    return out;
}

// scale·F_h, h = 0 … steps−1, for F_h = zᵀ·P_h·z and the covariance
// P_h = T^h·P·(T^h)ᵀ + Σ_{j<h} T^j·R·Q·Rᵀ·(T^j)ᵀ of h steps ahead. With
// z_h = (Tᵀ)^h·z, F_h = z_hᵀ·P·z_h + Σ_{j<h} (Rᵀz_j)ᵀ·Q·(Rᵀz_j): one O(k²)
// product per step instead of the O(k³) propagation of P_h. Values below
// zero (rounding) and NaN become 0.
std::vector<double> propagated_variances(const SparseT& transition, const VectorXd& z,
                                         const MatrixXd& p, const MatrixXd& selection,
                                         const MatrixXd& state_cov, std::size_t steps,
                                         double scale) {
    const Eigen::Index k = z.size();
    VectorXd zh = z, next(k), product(k), loading(selection.cols()), q_loading(selection.cols());
    double noise_sum = 0.0;  // Σ_{j<h} (Rᵀz_j)ᵀ·Q·(Rᵀz_j)
    std::vector<double> variances(steps);
    for (std::size_t h = 0; h < steps; ++h) {
        product.noalias() = p * zh;
        const double variance = scale * (zh.dot(product) + noise_sum);
        variances[h] = variance > 0.0 ? variance : 0.0;
        loading.noalias() = selection.transpose() * zh;
        q_loading.noalias() = state_cov * loading;
        noise_sum += loading.dot(q_loading);
        transition.apply_transposed(zh.data(), next.data());
        zh.swap(next);
    }
    return variances;
}

// Whether integration undoes the seasonal difference: one seasonal
// difference, and a full season of observations to start it from.
bool seasonal_undone(std::size_t n, const SarimaxConfig& config) {
    return config.D == 1 && config.s >= 1 && n > config.s;
}

// In place: x[k] ← start + x[0] + … + x[k].
void running_sum(std::vector<double>& x, double start) noexcept {
    double acc = start;
    for (double& value : x) {
        acc += value;
        value = acc;
    }
}


// The coefficients 1, c_1, …, c_r of the differencing operator that
// integration undoes after the observations `y`: (1 − L)^d, times (1 − L^s)
// when the seasonal difference is undone too.
std::vector<double> undone_operator(std::size_t n, const SarimaxConfig& config) {
    std::vector<double> op = {1.0};
    for (std::size_t i = 0; i < config.d; ++i) op = polymul(op, std::vector<double>{1.0, -1.0});
    if (seasonal_undone(n, config)) {
        std::vector<double> seasonal(config.s + 1, 0.0);
        seasonal.front() = 1.0;
        seasonal.back() = -1.0;
        op = polymul(op, seasonal);
    }
    return op;
}

// Forecast error variances of y from those of the differenced series w.
// With the operator 1 + c_1 L + … + c_r L^r, the errors of y after the
// observations obey e^y_h = e^w_h − Σ_j c_j e^y_{h−j} (past errors are 0), so
// they are correlated sums of the errors of w: Var(e^y_h) is not the sum of
// the Var(e^w_j). The exact variances come from the state of the errors,
// x_h = (α_h − a_h, e^y_{h−1}, …, e^y_{h−r}), which moves by
//     x_{h+1} = [T 0; zᵀ; shift]·x_h + (R·η, 0),   zᵀ = (Zᵀ, −c_1, …, −c_r),
// from the covariance blockdiag(P, 0); then Var(e^y_h) = scale·zᵀ·Cov(x_h)·z.
std::vector<double> integrated_variances(const StateSpace& system, const MatrixXd& p,
                                         std::span<const double> op, std::size_t steps,
                                         double scale) {
    const auto k = static_cast<Eigen::Index>(system.k_states);
    const auto r = static_cast<Eigen::Index>(op.size()) - 1;
    const Eigen::Index m = k + r;
    VectorXd z(m);
    z.head(k) = system.design;
    for (Eigen::Index j = 1; j <= r; ++j) z[k + j - 1] = -op[static_cast<std::size_t>(j)];
    MatrixXd transition = MatrixXd::Zero(m, m);
    transition.topLeftCorner(k, k) = system.transition;
    if (r > 0) {
        transition.row(k) = z.transpose();
        for (Eigen::Index j = 1; j < r; ++j) transition(k + j, k + j - 1) = 1.0;
    }
    MatrixXd selection = MatrixXd::Zero(m, system.selection.cols());
    selection.topRows(k) = system.selection;
    MatrixXd cov = MatrixXd::Zero(m, m);
    cov.topLeftCorner(k, k) = p;
    return propagated_variances(SparseT::from_dense(transition), z, cov, selection,
                                system.state_cov, steps, scale);
}

// Turns forecasts of the differenced series made after the observations `y`
// back into forecasts of y: the means by the running sums that undo each
// difference, the variances exactly (`integrated_variances`), then the bounds.
void integrate_forecast(ForecastResult& forecast, std::span<const double> y,
                        const SarimaxConfig& config, double alpha, const StateSpace& system,
                        const MatrixXd& predicted_cov, double scale) {
    std::vector<double>& mean = forecast.mean;
    const double z = z_score(1.0 - alpha / 2.0);

    // Integrate the regular differences, highest level first: each running
    // sum turns forecasts of (1 − L)^i w into forecasts of (1 − L)^(i−1) w,
    // started at the last observed value of that level.
    if (config.d > 0) {
        for (double initial : detail::compute_undo_d_initials(y, config)) running_sum(mean, initial);
    }
    // Integrate the seasonal difference: y[n+k] = w[n+k] + y[n+k−s].
    const std::size_t n = y.size();
    const std::size_t s = config.s;
    if (seasonal_undone(n, config)) {
        for (std::size_t k = 0; k < mean.size(); ++k) mean[k] += k < s ? y[n - s + k] : mean[k - s];
    }
    forecast.variance = integrated_variances(system, predicted_cov, undone_operator(n, config),
                                             mean.size(), scale);

    const std::vector<double>& variance = forecast.variance;
    for (std::size_t k = 0; k < mean.size(); ++k) {
        const double half = std::sqrt(variance[k]) * z;
        forecast.ci_lower[k] = mean[k] - half;
        forecast.ci_upper[k] = mean[k] + half;
    }
}

}  // namespace

double z_score(double p) noexcept {
    if (p <= 0.0) return -std::numeric_limits<double>::infinity();
    if (p >= 1.0) return std::numeric_limits<double>::infinity();
    if (std::abs(p - 0.5) < 1e-15) return 0.0;
    if (p < ACKLAM_P_LOW) return acklam_tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= ACKLAM_P_HIGH) {
        const double q = p - 0.5;
        const double r = q * q;
        const double* a = ACKLAM_A;
        const double* b = ACKLAM_B;
        return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
               (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
    }
    // The upper tail mirrors the lower one: Φ⁻¹(p) = −Φ⁻¹(1 − p).
    return -acklam_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

Result<ForecastResult> forecast_from_state(const StateSpace& system, const VectorXd& a,
                                           const MatrixXd& p, std::size_t steps,
                                           const ExogColumns* future, double scale, double alpha,
                                           std::span<const double> exog_coeffs, Trend trend_kind,
                                           bool concentrate_scale,
                                           std::span<const double> trend_coeffs,
                                           std::size_t n_obs) {
    if (auto checked = check_future_exog(future, exog_coeffs.size(), steps); !checked)
        return fail(std::move(checked).error());
    ForecastResult result;
    if (steps == 0) return result;

    const auto k = static_cast<Eigen::Index>(system.k_states);
    TEMBREL_ENSURE(a.size() == k && p.rows() == k && p.cols() == k);
    const bool has_trend = trend_kind != Trend::n && !trend_coeffs.empty();
    if (has_trend && system.arma_start >= system.k_states)
        return fail(SarimaxError::state_space_construction(
            "trend state index " + std::to_string(system.arma_start) +
            " out of bounds (state dim=" + std::to_string(system.k_states) + ")"));

    const double z = z_score(1.0 - alpha / 2.0);
    // Without a concentrated scale σ² sits in Q and F is already a variance.
    const double used_scale = concentrate_scale ? scale : 1.0;
    const MatrixXd& transition = system.transition;
    const VectorXd& design = system.design;

    result.mean.resize(steps);
    result.ci_lower.resize(steps);
    result.ci_upper.resize(steps);
    const SparseT sparse_t = SparseT::from_dense(transition);
    result.variance = propagated_variances(sparse_t, design, p, system.selection,
                                           system.state_cov, steps, used_scale);
    VectorXd state = a;
    VectorXd next_state(k);
    for (std::size_t h = 0; h < steps; ++h) {
        double mean = design.dot(state);
        if (future != nullptr) {
            for (std::size_t j = 0; j < future->size(); ++j)
                mean += exog_coeffs[j] * (*future)[j][h];
        }
        const double half = std::sqrt(result.variance[h]) * z;
        result.mean[h] = mean;
        result.ci_lower[h] = mean - half;
        result.ci_upper[h] = mean + half;

        // The transition out of period n_obs + h carries that period's trend.
        sparse_t.apply(state.data(), next_state.data());
        if (has_trend) {
            next_state[static_cast<Eigen::Index>(system.arma_start)] +=
                trend_value(trend_kind, trend_coeffs, static_cast<double>(n_obs + h));
        }
        state.swap(next_state);
    }
    return result;
}

namespace detail {

std::vector<double> compute_undo_d_initials(std::span<const double> y,
                                            const SarimaxConfig& config) {
    std::vector<double> w(y.begin(), y.end());
    const std::size_t s = config.s;
    for (std::size_t rep = 0; rep < config.D; ++rep) {
        if (s == 0 || s >= w.size()) continue;
        for (std::size_t t = w.size(); t-- > s;) w[t] -= w[t - s];
        w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(s));
    }
    std::vector<double> initials;
    initials.reserve(config.d);
    initials.push_back(w.empty() ? 0.0 : w.back());
    for (std::size_t level = 1; level < config.d; ++level) {
        if (w.size() < 2) {
            initials.push_back(0.0);
            continue;
        }
        for (std::size_t t = w.size(); t-- > 1;) w[t] -= w[t - 1];
        w.erase(w.begin());
        initials.push_back(w.back());
    }
    return {initials.rbegin(), initials.rend()};
}

}  // namespace detail

namespace {

// The number of missing (NaN) values at the end of y.
std::size_t trailing_gaps(std::span<const double> y) {
    const auto last = std::find_if(y.rbegin(), y.rend(), [](double v) { return !std::isnan(v); });
    return static_cast<std::size_t>(last - y.rbegin());
}

// Each regressor's rows from `from` on, then its future rows.
ExogColumns rows_then_future(const ExogColumns& exog, std::size_t from,
                             const ExogColumns* future) {
    ExogColumns out;
    for (std::size_t j = 0; j < exog.size(); ++j) {
        std::vector<double> column(exog[j].begin() + static_cast<std::ptrdiff_t>(from),
                                   exog[j].end());
        if (future != nullptr && j < future->size())
            column.insert(column.end(), (*future)[j].begin(), (*future)[j].end());
        out.push_back(std::move(column));
    }
    return out;
}

void drop_leading(ForecastResult& forecast, std::size_t m) {
    for (std::vector<double>* v :
         {&forecast.mean, &forecast.variance, &forecast.ci_lower, &forecast.ci_upper})
        v->erase(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(m));
}

}  // namespace

Result<ForecastResult> forecast_pipeline(std::span<const double> y, const SarimaxConfig& config,
                                         const SarimaxParams& params, std::size_t steps,
                                         double alpha, const ExogColumns* exog,
                                         const ExogColumns* future_exog) {
    if (!config.simple_differencing) {
        auto system = StateSpace::new_(config, params, y.size(), exog);
        if (!system) return fail(std::move(system).error());
        const KalmanInit init = KalmanInit::from_config_default(*system, config);
        auto filtered = kalman_core(y, *system, init, config.concentrate_scale, true);
        if (!filtered) return fail(std::move(filtered).error());
        // The differencing states are part of the state vector, so the
        // forecasts are on the scale of y already.
        return forecast_from_state(*system, filtered->predicted_state, filtered->predicted_cov,
                                   steps, future_exog, filtered->scale, alpha,
                                   params.exog_coeffs, config.trend_kind,
                                   config.concentrate_scale, params.trend_coeffs, y.size());
    }

    // Values missing at the end of y tell nothing: the forecast of period
    // n + h is that of the observed prefix y_0 … y_{n−m−1}, m + h steps
    // ahead, with the in-sample regressor rows of the gap as future rows.
    // The prefix ends in observed levels, which the integration needs.
    if (const std::size_t m = trailing_gaps(y); m > 0 && m < y.size()) {
        if (auto checked = check_future_exog(future_exog, params.exog_coeffs.size(), steps);
            !checked)
            return fail(std::move(checked).error());
        const std::size_t kept = y.size() - m;
        std::optional<ExogColumns> head, future;
        if (exog != nullptr) {
            head = rows_then_future(*exog, 0, nullptr);
            for (auto& column : *head) column.resize(kept);
            future = rows_then_future(*exog, kept, future_exog);
        }
        auto forecast =
            forecast_pipeline(y.first(kept), config, params, steps + m, alpha,
                              head ? &*head : nullptr, future ? &*future : nullptr);
        if (forecast) drop_leading(*forecast, m);
        return forecast;
    }
    // Elsewhere a missing level cannot be integrated from.
    const std::size_t levels = std::min(y.size(), config.d + config.s * config.D);
    for (std::size_t t = y.size() - levels; t < y.size(); ++t)
        if (std::isnan(y[t]))
            return fail(SarimaxError::data(
                "forecasting with simple_differencing integrates from the last " +
                std::to_string(levels) + " values of the series, and value " +
                std::to_string(t) + " among them is missing; forecast with "
                "simple_differencing=False, which estimates it"));

    // The model describes yd = (1 − L)^d (1 − L^s)^D y, and its regressors are
    // the same differences of the raw regressors, as in the likelihood.
    auto prepared = prepare_endog(y, config, exog);
    if (!prepared) return fail(std::move(prepared).error());
    const std::vector<double>& yd = prepared->y;
    const ExogColumns* columns = prepared->exog ? &*prepared->exog : nullptr;

    std::optional<ExogColumns> future_differenced;
    if (future_exog != nullptr) {
        if (auto checked = check_future_exog(future_exog, params.exog_coeffs.size(), steps);
            !checked)
            return fail(std::move(checked).error());
        const ExogColumns none;
        const ExogColumns& in_sample = exog != nullptr ? *exog : none;
        if (in_sample.size() != future_exog->size())
            return fail(SarimaxError::invalid_input(
                "future_exog column count mismatch: expected " +
                std::to_string(in_sample.size()) + ", got " +
                std::to_string(future_exog->size())));
        future_differenced = difference_future_exog(
            in_sample, *future_exog, applied_differencing(config, y.size()), steps);
    }

    auto system = StateSpace::new_(config, params, yd.size(), columns);
    if (!system) return fail(std::move(system).error());
    const KalmanInit init = KalmanInit::from_config_default(*system, config);
    auto filtered = kalman_core(yd, *system, init, config.concentrate_scale, true);
    if (!filtered) return fail(std::move(filtered).error());
    auto forecast = forecast_from_state(
        *system, filtered->predicted_state, filtered->predicted_cov, steps,
        future_differenced ? &*future_differenced : nullptr, filtered->scale, alpha,
        params.exog_coeffs, config.trend_kind, config.concentrate_scale, params.trend_coeffs,
        yd.size());
    if (!forecast) return forecast;
    integrate_forecast(*forecast, y, config, alpha, *system, filtered->predicted_cov,
                       config.concentrate_scale ? filtered->scale : 1.0);
    return forecast;
}

Result<ResidualOutput> residuals_pipeline(std::span<const double> y, const SarimaxConfig& config,
                                          const SarimaxParams& params, const ExogColumns* exog) {
    auto setup = likelihood_setup(y, config, params, exog);
    if (!setup) return fail(std::move(setup).error());
    const KalmanInit& init = setup->init;
    auto filtered =
        kalman_core(setup->series(), setup->system, init, config.concentrate_scale, true);
    if (!filtered) return fail(std::move(filtered).error());

    const double scale = config.concentrate_scale ? filtered->scale : 1.0;
    const std::size_t count = filtered->innovations.size();
    TEMBREL_ENSURE(filtered->innovation_vars.size() == count);
    ResidualOutput out;
    out.burn = init.burn;
    out.residuals = std::move(filtered->innovations);
    out.prediction_variances.resize(count);
    out.standardized_residuals.resize(count);
    for (std::size_t t = 0; t < count; ++t) {
        const double pv = filtered->innovation_vars[t] * scale;
        out.prediction_variances[t] = pv;
        out.standardized_residuals[t] = pv > 0.0 ? out.residuals[t] / std::sqrt(pv) : 0.0;
    }
    return out;
}

namespace detail {

Result<void> check_snapshot_memory(std::size_t n_origins, std::size_t k_states) {
    // 2^28 doubles, 2 GiB of covariance entries.
    constexpr std::uint64_t MAX_ENTRIES = std::uint64_t{1} << 28;
    std::uint64_t entries = 0;
    const bool entries_overflow =
        __builtin_mul_overflow(static_cast<std::uint64_t>(n_origins),
                               static_cast<std::uint64_t>(k_states), &entries) ||
        __builtin_mul_overflow(entries, static_cast<std::uint64_t>(k_states), &entries);
    if (!entries_overflow && entries <= MAX_ENTRIES) return {};
    std::uint64_t bytes = 0;
    if (entries_overflow || __builtin_mul_overflow(entries, std::uint64_t{8}, &bytes))
        bytes = UINT64_MAX;
    const double gib = static_cast<double>(bytes) / static_cast<double>(std::uint64_t{1} << 30);
    char gib_text[64];
    std::snprintf(gib_text, sizeof gib_text, "%.1f", gib);
    const std::string k = std::to_string(k_states);
    return fail(SarimaxError::invalid_input(
        "rolling forecast would retain " + std::to_string(n_origins) +
        " origin snapshots of " + k + "x" + k + " state covariances (~" + gib_text +
        " GiB > 2 GiB limit); increase `step`, raise `start`, or split the series into "
        "chunks"));
}

}  // namespace detail

Result<RollingForecastOutput> rolling_forecast_pipeline(std::span<const double> y,
                                                        const SarimaxConfig& config,
                                                        const SarimaxParams& params,
                                                        std::size_t start, std::size_t step,
                                                        std::size_t horizon, double alpha,
                                                        const ExogColumns* exog) {
    const std::size_t n = y.size();
    if (config.simple_differencing)
        return fail(SarimaxError::invalid_input(
            "rolling_forecast does not support simple_differencing yet"));
    if (n == 0) return fail(SarimaxError::invalid_input("endog is empty"));
    if (start < 1 || start > n - 1)
        return fail(SarimaxError::invalid_input(
            "start must be in [1, n-1] = [1, " + std::to_string(n - 1) + "], got " +
            std::to_string(start)));
    if (step == 0) return fail(SarimaxError::invalid_input("step must be >= 1"));
    if (horizon == 0) return fail(SarimaxError::invalid_input("horizon must be >= 1"));

    // The forecast periods of an origin t are t … t + horizon − 1; with
    // regressors their values are read from the in-sample rows, so the last
    // origin is n − horizon.
    const bool has_exog = exog != nullptr && !exog->empty();
    std::size_t max_origin = n - 1;
    if (has_exog) {
        if (horizon > n)
            return fail(SarimaxError::invalid_input(
                "horizon " + std::to_string(horizon) + " exceeds series length " +
                std::to_string(n) + " for exog model"));
        max_origin = n - horizon;
        if (start > max_origin)
            return fail(SarimaxError::invalid_input(
                "start " + std::to_string(start) + " exceeds max origin " +
                std::to_string(max_origin) + " (exog models cap origins at n - horizon)"));
    }
    // The number of origins start, start + step, … ≤ max_origin, counted
    // before anything is allocated so that the guard precedes the snapshots.
    const std::size_t n_origins = (max_origin - start) / step + 1;
    if (auto guard = detail::check_snapshot_memory(n_origins, config.k_states_used()); !guard)
        return fail(std::move(guard).error());

    std::vector<std::size_t> origins(n_origins);
    for (std::size_t i = 0; i < n_origins; ++i) origins[i] = start + i * step;

    const std::span<const double> series = y;
    const ExogColumns* columns = exog;
    auto system = StateSpace::new_(config, params, series.size(), columns);
    if (!system) return fail(std::move(system).error());
    const KalmanInit init = KalmanInit::from_config_default(*system, config);
    auto filtered = kalman_filter_with_snapshots(series, *system, init, config.concentrate_scale,
                                                 origins);
    if (!filtered) return fail(std::move(filtered).error());
    const KalmanFilterOutput& pass = filtered->first;
    const std::vector<StateSnapshot>& snapshots = filtered->second;
    TEMBREL_ENSURE(snapshots.size() == n_origins);

    // With the scale concentrated out, a forecast from origin t may only use
    // σ̂² of the observations before t: the full pass's σ̂² would carry the
    // observations after the origin into the intervals. The sums of v²/F
    // before each origin are those of a pass over y_0 … y_{t−1}, step for
    // step; a missing observation (NaN innovation) adds nothing. An origin
    // without a counted observation before it has no σ̂² of its own and
    // keeps the full pass's.
    std::vector<double> origin_scale(n_origins, pass.scale);
    if (config.concentrate_scale) {
        TEMBREL_ENSURE(pass.innovation_vars.size() == n && pass.innovations.size() == n);
        detail::LikelihoodSums sums;
        std::size_t counted = 0;
        std::size_t next = 0;
        for (std::size_t t = 0; t <= n && next < n_origins; ++t) {
            while (next < n_origins && origins[next] == t) {
                if (counted > 0)
                    origin_scale[next] = sums.sum_v2_f / static_cast<double>(counted);
                ++next;
            }
            if (t == n || t < init.burn || std::isnan(pass.innovations[t])) continue;
            ++counted;
            const double v = pass.innovations[t], f = pass.innovation_vars[t];
            if (f > 0.0) {
                sums.regular(v, f);
            } else {
                sums.degenerate(v);
            }
        }
    }

    // One buffer of future regressors, refilled per origin.
    const bool has_columns = columns != nullptr && !columns->empty();
    ExogColumns future;
    if (has_columns) future.assign(columns->size(), std::vector<double>(horizon));

    RollingForecastOutput out;
    out.mean.reserve(n_origins);
    out.variance.reserve(n_origins);
    out.ci_lower.reserve(n_origins);
    out.ci_upper.reserve(n_origins);
    for (std::size_t i = 0; i < n_origins; ++i) {
        const StateSnapshot& snapshot = snapshots[i];
        const std::size_t u = snapshot.origin;
        TEMBREL_ENSURE(u == origins[i]);
        if (has_columns) {
            for (std::size_t j = 0; j < columns->size(); ++j) {
                const std::vector<double>& column = (*columns)[j];
                TEMBREL_ENSURE(u + horizon <= column.size());
                std::copy_n(column.begin() + static_cast<std::ptrdiff_t>(u), horizon,
                            future[j].begin());
            }
        }
        auto forecast = forecast_from_state(*system, snapshot.state, snapshot.cov, horizon,
                                            has_columns ? &future : nullptr, origin_scale[i], alpha,
                                            params.exog_coeffs, config.trend_kind,
                                            config.concentrate_scale, params.trend_coeffs, u);
        if (!forecast) return fail(std::move(forecast).error());
        out.mean.push_back(std::move(forecast->mean));
        out.variance.push_back(std::move(forecast->variance));
        out.ci_lower.push_back(std::move(forecast->ci_lower));
        out.ci_upper.push_back(std::move(forecast->ci_upper));
    }
    out.origins = std::move(origins);
    return out;
}

}  // namespace tembrel
