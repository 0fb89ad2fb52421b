#include "unit_root.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "linalg.hpp"

namespace tembrel {

namespace {

/// A table of critical values: the statistic at which the test rejects at
/// each significance level, levels decreasing.
struct CriticalValues {
    std::array<double, 4> statistic;
    std::array<double, 4> level;
};

// Kwiatkowski, Phillips, Schmidt & Shin (1992), Table 1: upper-tail critical
// values of η_μ (level) and η_τ (trend) at 10, 5, 2.5 and 1 %.
constexpr CriticalValues KPSS_LEVEL_TABLE{{0.347, 0.463, 0.574, 0.739}, {0.10, 0.05, 0.025, 0.01}};
constexpr CriticalValues KPSS_TREND_TABLE{{0.119, 0.146, 0.176, 0.216}, {0.10, 0.05, 0.025, 0.01}};

// Critical values of the Dickey–Fuller t statistic with a constant (τ_μ) at
// 1, 5 and 10 %, by sample size: Fuller (1976), Table 8.5.2, as tabulated in
// Hamilton (1994), Table B.6, case 2. A series of n values uses the first row
// whose size is at least n; longer series use the asymptotic row.
struct DickeyFullerRow {
    std::size_t max_n;
    std::array<double, 3> statistic;
};
constexpr std::array<DickeyFullerRow, 6> DICKEY_FULLER_TAU_MU{{
    {25, {-3.75, -3.00, -2.63}},
    {50, {-3.58, -2.93, -2.60}},
    {100, {-3.51, -2.89, -2.58}},
    {250, {-3.46, -2.88, -2.57}},
    {500, {-3.44, -2.87, -2.57}},
    {std::numeric_limits<std::size_t>::max(), {-3.43, -2.86, -2.57}},
}};
constexpr std::array<double, 3> DICKEY_FULLER_LEVELS{0.01, 0.05, 0.10};

// MacKinnon (1991), Table 1, the Dickey–Fuller τ with a constant and no
// trend: the critical value at each of 1, 5 and 10 % for T observations is
// c_∞ + c₁/T + c₂/T² (response surfaces fitted to simulations).
struct ResponseSurface {
    double asymptotic, first, second;
};
constexpr std::array<ResponseSurface, 3> MACKINNON_TAU_MU{{
    {-3.4335, -5.999, -29.25},
    {-2.8621, -2.738, -8.36},
    {-2.5671, -1.438, -4.48},
}};

// ndiffs only accepts significance levels the KPSS table covers.
constexpr double MIN_ALPHA = 0.01;
constexpr double MAX_ALPHA = 0.10;

// R's all.equal tolerance, sqrt(machine epsilon).
const double CONSTANT_TOLERANCE = std::sqrt(std::numeric_limits<double>::epsilon());

[[nodiscard]] Result<void> check_finite(std::span<const double> y) {
    const auto bad = std::ranges::find_if(y, [](double v) { return !std::isfinite(v); });
    if (bad == y.end()) return {};
    return fail(SarimaxError::data("the series holds a non-finite value at index " +
                                   std::to_string(bad - y.begin())));
}

// The statistic's place among the critical values at 1, 5 and 10 % (rising
// with the level: small statistics reject), linear in between and clamped to
// [0.01, 0.1] outside.
double interpolate_levels(double statistic, const std::array<double, 3>& critical) {
    const auto& p = DICKEY_FULLER_LEVELS;
    if (statistic <= critical.front()) return p.front();
    if (statistic >= critical.back()) return p.back();
    std::size_t i = 1;
    while (statistic > critical[i]) ++i;
    const double w = (statistic - critical[i - 1]) / (critical[i] - critical[i - 1]);
    return p[i - 1] + w * (p[i] - p[i - 1]);
}

// An ordinary least-squares fit with its classical standard errors.
struct LeastSquares {
    VectorXd coef;
    VectorXd std_error;
    VectorXd residuals;
    double rss;
};

// β̂ = argmin ‖y − Xβ‖² by Householder QR, X = QR, and
// se(β̂_j)² = σ̂² [(XᵀX)⁻¹]_jj with σ̂² = RSS/(rows − columns) and
// (XᵀX)⁻¹ = R⁻¹R⁻ᵀ. A design whose R has a diagonal element below 1e-12 of
// the largest is singular; a zero RSS leaves no error variance to test with.
Result<LeastSquares> least_squares(const MatrixXd& design, const VectorXd& response,
                                   const std::string& name) {
    const Eigen::Index k = design.cols();
    TEMBREL_ENSURE(design.rows() > k && response.size() == design.rows());
    const Eigen::HouseholderQR<MatrixXd> qr(design);
    const MatrixXd upper = qr.matrixQR().topRows(k).triangularView<Eigen::Upper>();
    const VectorXd diagonal = upper.diagonal().cwiseAbs();
    if (!(diagonal.minCoeff() > 1e-12 * diagonal.maxCoeff())) {
        return fail(SarimaxError::data("the " + name + " regression is singular"));
    }
    LeastSquares fit;
    fit.coef = qr.solve(response);
    fit.residuals = response - design * fit.coef;
    fit.rss = fit.residuals.squaredNorm();
    if (!(fit.rss > 0.0)) return fail(SarimaxError::data("the " + name + " regression fits exactly"));
    const double sigma2 = fit.rss / static_cast<double>(design.rows() - k);
    const MatrixXd upper_inv =
        upper.triangularView<Eigen::Upper>().solve(MatrixXd::Identity(k, k));
    fit.std_error = (sigma2 * upper_inv.rowwise().squaredNorm()).cwiseSqrt();
    return fit;
}

double mean_of(std::span<const double> y) {
    double sum = 0.0;
    for (double v : y) sum += v;
    const double n = static_cast<double>(y.size());
    // A second pass removes most of the rounding error of the first.
    const double first = sum / n;
    double correction = 0.0;
    for (double v : y) correction += v - first;
    return first + correction / n;
}

// Residuals of y on a constant, or on a constant and the trend t = 1..n. With
// centred variables ỹ = y − ȳ and t̃ = t − t̄ the least-squares slope is
// β = Σ t̃ ỹ / Σ t̃², and e = ỹ − β t̃.
std::vector<double> kpss_residuals(std::span<const double> y, bool trend) {
    const double y_bar = mean_of(y);
    std::vector<double> e(y.size());
    for (std::size_t t = 0; t < y.size(); ++t) e[t] = y[t] - y_bar;
    if (!trend) return e;
    const double t_bar = (static_cast<double>(y.size()) + 1.0) / 2.0;
    double cross = 0.0, t_square = 0.0;
    for (std::size_t t = 0; t < y.size(); ++t) {
        const double tc = static_cast<double>(t + 1) - t_bar;
        cross += tc * e[t];
        t_square += tc * tc;
    }
    const double slope = cross / t_square;
    for (std::size_t t = 0; t < y.size(); ++t) e[t] -= slope * (static_cast<double>(t + 1) - t_bar);
    return e;
}

// Residuals that are rounding noise (a constant series, or a straight line
// under a trend): their sum of squares is within a few ulps of the data's.
bool residuals_vanish(std::span<const double> e, std::span<const double> y) {
    double e_square = 0.0, y_square = 0.0;
    for (double v : e) e_square += v * v;
    for (double v : y) y_square += v * v;
    const double bound = 4.0 * static_cast<double>(y.size()) * std::numeric_limits<double>::epsilon();
    return e_square <= bound * bound * y_square;
}

// The Newey–West long-run variance with Bartlett weights:
//     s² = γ_0 + 2 Σ_{j=1..l} (1 − j/(l+1)) γ_j,   γ_j = (1/n) Σ_{t=j+1..n} e_t e_{t−j}.
// The weights keep s² ≥ 0 (Newey & West 1987).
double bartlett_long_run_variance(std::span<const double> e, std::size_t lags) {
    const std::size_t n = e.size();
    auto autocovariance = [&](std::size_t j) {
        double sum = 0.0;
        for (std::size_t t = j; t < n; ++t) sum += e[t] * e[t - j];
        return sum / static_cast<double>(n);
    };
    double s2 = autocovariance(0);
    for (std::size_t j = 1; j <= lags; ++j) {
        const double weight = 1.0 - static_cast<double>(j) / static_cast<double>(lags + 1);
        s2 += 2.0 * weight * autocovariance(j);
    }
    return s2;
}

// Σ S_t² / n² with S_t the partial sums of the residuals.
double scaled_partial_sum_energy(std::span<const double> e) {
    double partial = 0.0, energy = 0.0;
    for (double v : e) {
        partial += v;
        energy += partial * partial;
    }
    const double n = static_cast<double>(e.size());
    return energy / (n * n);
}

// One KPSS test of the (possibly differenced) series x at the lag ndiffs uses.
// The null is level stationarity, so a p-value below alpha asks for another
// difference.
Result<DifferencingStep> kpss_step(std::span<const double> x, std::size_t differences, double alpha) {
    auto statistic = kpss_statistic(x, false, detail::kpss_lag(x.size()));
    if (!statistic) return fail(std::move(statistic.error()));
    const double p = detail::kpss_p_value(*statistic, false);
    return DifferencingStep{differences, *statistic, p, p < alpha};
}

// One ADF test (constant, one lagged difference). The null is a unit root,
// so a p-value above alpha asks for another difference. A series too short
// for the regression is reported as `Data`.
Result<DifferencingStep> adf_step(std::span<const double> x, std::size_t differences, double alpha) {
    auto statistic = detail::adf_statistic(x);
    if (!statistic) return fail(std::move(statistic.error()));
    const double p = detail::adf_p_value(*statistic, x.size());
    return DifferencingStep{differences, *statistic, p, p > alpha};
}

// One PP test (Z_τ, constant, short lag). The null is a unit root, as for
// ADF, so a p-value above alpha asks for another difference.
Result<DifferencingStep> pp_step(std::span<const double> x, std::size_t differences, double alpha) {
    auto statistic = detail::pp_statistic(x);
    if (!statistic) return fail(std::move(statistic.error()));
    const double p = detail::pp_p_value(*statistic, x.size());
    return DifferencingStep{differences, *statistic, p, p > alpha};
}

Result<DifferencingStep> run_test(UnitRootTest test, std::span<const double> x,
                              std::size_t differences, double alpha) {
    switch (test) {
        case UnitRootTest::kpss:
            return kpss_step(x, differences, alpha);
        case UnitRootTest::adf:
            return adf_step(x, differences, alpha);
        case UnitRootTest::pp:
            return pp_step(x, differences, alpha);
    }
    TEMBREL_ENSURE(false);
    return fail(SarimaxError::invalid_input("unknown unit-root test"));
}

// x ← Δx, in place: x_t ← x_{t+1} − x_t, one value shorter.
void difference_in_place(std::vector<double>& x) {
    for (std::size_t t = 0; t + 1 < x.size(); ++t) x[t] = x[t + 1] - x[t];
    x.pop_back();
}

// The differences the OCSB regression is built from, for a cycle of m and a
// series y_0..y_{n−1}, indexed by the row j = 0..N−1 (N = n − m − 1) of the
// response, which is observed at time t = j + m + 1:
//     w_j  = Δ₁Δ_m y_t         = z4_{j+1} − z4_j,
//     z4_j = Δ_m y_{t−1}       = y_{j+m} − y_j,
//     z5_j = Δ₁ y_{t−m}        = y_{j+1} − y_j.
struct OcsbSeries {
    std::vector<double> w, z4, z5;
};

// The series a regression with up to `lags` lagged terms can be run on: every
// candidate of the lag search, fitted on rows lags..N−1 with lags + 2
// regressors, keeps a residual degree of freedom when N ≥ 2·lags + 3.
Result<OcsbSeries> ocsb_series(std::span<const double> y, std::size_t period, std::size_t lags) {
    if (period < 2) {
        return fail(SarimaxError::invalid_input("the OCSB test needs a period of at least 2, got " +
                                                std::to_string(period)));
    }
    const std::size_t needed = period + 2 * lags + 4;
    if (y.size() < needed) {
        return fail(SarimaxError::data(
            "the OCSB test with up to " + std::to_string(lags) + " lags needs at least " +
            std::to_string(needed) + " values for period " + std::to_string(period) +
            ", the series has " + std::to_string(y.size())));
    }
    if (auto finite = check_finite(y); !finite) return fail(std::move(finite.error()));
    const std::size_t rows = y.size() - period - 1;
    OcsbSeries s{std::vector<double>(rows), std::vector<double>(rows), std::vector<double>(rows)};
    for (std::size_t j = 0; j < rows; ++j) {
        s.z4[j] = y[j + period] - y[j];
        s.z5[j] = y[j + 1] - y[j];
        s.w[j] = (y[j + period + 1] - y[j + 1]) - s.z4[j];
    }
    return s;
}

// The least-squares AR(lags) coefficients φ̂ of w without a constant, fitted
// on the rows first_row..N−1: w_j = Σ_{i=1..lags} φ_i w_{j−i} + a_j.
Result<VectorXd> ocsb_autoregression(const OcsbSeries& s, std::size_t lags, std::size_t first_row) {
    if (lags == 0) return VectorXd();
    const auto rows = static_cast<Eigen::Index>(s.w.size() - first_row);
    MatrixXd design(rows, static_cast<Eigen::Index>(lags));
    VectorXd response(rows);
    for (Eigen::Index r = 0; r < rows; ++r) {
        const std::size_t j = first_row + static_cast<std::size_t>(r);
        response(r) = s.w[j];
        for (std::size_t i = 1; i <= lags; ++i) design(r, static_cast<Eigen::Index>(i - 1)) = s.w[j - i];
    }
    auto fit = least_squares(design, response, "OCSB AR");
    if (!fit) return fail(std::move(fit.error()));
    return std::move(fit->coef);
}

// φ̂(L) x at row j: x_j − Σ_i φ̂_i x_{j−i}.
double ar_filtered(const std::vector<double>& x, const VectorXd& phi, std::size_t j) {
    double v = x[j];
    for (Eigen::Index i = 0; i < phi.size(); ++i) v -= phi(i) * x[j - static_cast<std::size_t>(i) - 1];
    return v;
}

// One OCSB regression and the criterion the lag search compares.
struct OcsbFit {
    double statistic;
    double aic;
};

// The OCSB regression with `lags` lagged terms on rows first_row..N−1:
//     w_j = Σ_{i=1..lags} φ_i w_{j−i} + β₁ φ̂(L) z4_j + β₂ φ̂(L) z5_j + ε_j,
// φ̂ from `ocsb_autoregression` on the same rows. Filtering the regressors
// with the AR fit of w makes the t ratio of β₂ free of the short-run
// dynamics, so that one table of critical values serves every lag order.
// The statistic is β̂₂/se(β̂₂); the Gaussian AIC of the fit with k rows and
// q = lags + 2 coefficients is k log(2π RSS/k) + k + 2(q + 1).
Result<OcsbFit> ocsb_fit(const OcsbSeries& s, std::size_t lags, std::size_t first_row) {
    auto phi = ocsb_autoregression(s, lags, first_row);
    if (!phi) return fail(std::move(phi.error()));
    const auto rows = static_cast<Eigen::Index>(s.w.size() - first_row);
    const auto k_lags = static_cast<Eigen::Index>(lags);
    MatrixXd design(rows, k_lags + 2);
    VectorXd response(rows);
    for (Eigen::Index r = 0; r < rows; ++r) {
        const std::size_t j = first_row + static_cast<std::size_t>(r);
        response(r) = s.w[j];
        for (std::size_t i = 1; i <= lags; ++i) design(r, static_cast<Eigen::Index>(i - 1)) = s.w[j - i];
        design(r, k_lags) = ar_filtered(s.z4, *phi, j);
        design(r, k_lags + 1) = ar_filtered(s.z5, *phi, j);
    }
    auto fit = least_squares(design, response, "OCSB");
    if (!fit) return fail(std::move(fit.error()));
    const double k = static_cast<double>(rows);
    const double q = static_cast<double>(design.cols());
    constexpr double TWO_PI = 6.283185307179586;
    return OcsbFit{fit->coef(k_lags + 1) / fit->std_error(k_lags + 1),
                   k * std::log(TWO_PI * fit->rss / k) + k + 2.0 * (q + 1.0)};
}

}  // namespace

Result<double> kpss_statistic(std::span<const double> y, bool trend, std::size_t lags) {
    const std::size_t needed = trend ? 3 : 2;
    if (y.size() < needed) {
        return fail(SarimaxError::data(std::string("the KPSS ") + (trend ? "trend" : "level") +
                                       " test needs at least " + std::to_string(needed) +
                                       " values, the series has " + std::to_string(y.size())));
    }
    if (auto finite = check_finite(y); !finite) return fail(std::move(finite.error()));
    if (lags >= y.size()) {
        return fail(SarimaxError::invalid_input(
            "the KPSS lag truncation must be below the series length " + std::to_string(y.size()) +
            ", got " + std::to_string(lags)));
    }
    // η is invariant to the scale of y; multiplying by a power of two near
    // 1 / max |y| is exact and keeps the sums of squares clear of overflow.
    double max_abs = 0.0;
    for (double v : y) max_abs = std::max(max_abs, std::abs(v));
    if (max_abs == 0.0) return 0.0;
    int exponent = 0;
    std::frexp(max_abs, &exponent);
    const double factor = std::ldexp(1.0, -exponent);
    std::vector<double> z(y.size());
    std::ranges::transform(y, z.begin(), [factor](double v) { return v * factor; });
    const std::vector<double> e = kpss_residuals(z, trend);
    if (residuals_vanish(e, z)) return 0.0;
    const double s2 = bartlett_long_run_variance(e, lags);
    if (!(s2 > 0.0)) return 0.0;
    return scaled_partial_sum_energy(e) / s2;
}

Result<DifferencingChoice> choose_differences(std::span<const double> y, UnitRootTest test,
                                              double alpha, std::size_t max_d) {
    if (!(alpha > 0.0 && alpha < 1.0)) {
        return fail(SarimaxError::invalid_input("alpha must lie in (0, 1), got " +
                                                format_double(alpha)));
    }
    if (y.empty()) {
        return fail(SarimaxError::data("choosing the differences needs at least 1 value, the "
                                       "series has 0"));
    }
    if (auto finite = check_finite(y); !finite) return fail(std::move(finite.error()));
    alpha = std::clamp(alpha, MIN_ALPHA, MAX_ALPHA);

    DifferencingChoice choice{0, {}};
    std::vector<double> x(y.begin(), y.end());
    if (detail::is_nearly_constant(x)) return choice;
    // Test, and while the test asks for it and d < max_d, difference and test
    // again. A series that has become constant is stationary at every order
    // from here on and is not tested.
    for (;;) {
        auto step = run_test(test, x, choice.order, alpha);
        if (!step) {
            // Too short to test: ndiffs then settles on one difference fewer
            // than the series it could not test.
            if (choice.order > 0) --choice.order;
            return choice;
        }
        choice.steps.push_back(*step);
        if (!step->difference_more || choice.order >= max_d) return choice;
        difference_in_place(x);
        ++choice.order;
        if (detail::is_nearly_constant(x)) return choice;
    }
}

Result<OcsbTest> ocsb_test(std::span<const double> y, std::size_t period, std::size_t max_lag) {
    auto series = ocsb_series(y, period, max_lag);
    if (!series) return fail(std::move(series.error()));
    // The candidates with 1..max_lag lags share the rows max_lag..N−1 so that
    // their AIC compare; the first minimum wins, and the test is then run
    // with one lag fewer on all the rows that order allows.
    std::size_t order = 0;
    double best_aic = std::numeric_limits<double>::infinity();
    for (std::size_t lags = 1; lags <= max_lag; ++lags) {
        auto candidate = ocsb_fit(*series, lags, max_lag);
        if (!candidate) return fail(std::move(candidate.error()));
        if (candidate->aic < best_aic) {
            best_aic = candidate->aic;
            order = lags - 1;
        }
    }
    auto fit = ocsb_fit(*series, order, order);
    if (!fit) return fail(std::move(fit.error()));
    return OcsbTest{fit->statistic, detail::ocsb_critical_value(period), order};
}

namespace detail {

std::size_t kpss_lag(std::size_t n) {
    return static_cast<std::size_t>(std::trunc(3.0 * std::sqrt(static_cast<double>(n)) / 13.0));
}

double kpss_p_value(double statistic, bool trend) {
    const CriticalValues& table = trend ? KPSS_TREND_TABLE : KPSS_LEVEL_TABLE;
    const auto& s = table.statistic;
    const auto& p = table.level;
    if (statistic <= s.front()) return p.front();
    if (statistic >= s.back()) return p.back();
    std::size_t i = 1;
    while (statistic > s[i]) ++i;
    const double w = (statistic - s[i - 1]) / (s[i] - s[i - 1]);
    return p[i - 1] + w * (p[i] - p[i - 1]);
}

// The regression of Dickey & Fuller (1979) augmented by Said & Dickey (1984)
// with one lagged difference, over t = 3..n:
//     Δy_t = μ + γ y_{t−1} + β Δy_{t−1} + u_t,
// and the t statistic γ̂ / se(γ̂) with σ̂² = RSS/(m − 3) for m = n − 2 rows.
Result<double> adf_statistic(std::span<const double> y) {
    constexpr std::size_t k_regressors = 3;
    if (y.size() < k_regressors + 3) {
        return fail(SarimaxError::data("the ADF test needs at least 6 values, the series has " +
                                       std::to_string(y.size())));
    }
    if (auto finite = check_finite(y); !finite) return fail(std::move(finite.error()));
    const auto m = static_cast<Eigen::Index>(y.size() - 2);
    MatrixXd design(m, k_regressors);
    VectorXd response(m);
    for (Eigen::Index r = 0; r < m; ++r) {
        const std::size_t t = static_cast<std::size_t>(r) + 2;
        response(r) = y[t] - y[t - 1];
        design(r, 0) = 1.0;
        design(r, 1) = y[t - 1];
        design(r, 2) = y[t - 1] - y[t - 2];
    }
    auto fit = least_squares(design, response, "ADF");
    if (!fit) return fail(std::move(fit.error()));
    return fit->coef(1) / fit->std_error(1);
}

double adf_p_value(double statistic, std::size_t n) {
    const auto row = std::ranges::find_if(DICKEY_FULLER_TAU_MU,
                                          [n](const DickeyFullerRow& r) { return n <= r.max_n; });
    return interpolate_levels(statistic, row->statistic);
}

// Phillips & Perron (1988) correct the t ratio of the Dickey–Fuller
// regression without lagged differences for serial correlation in e
// non-parametrically: λ² estimates the long-run variance 2π f_e(0) and γ₀
// the short-run one, and under the null Z_τ has the Dickey–Fuller τ_μ
// distribution whatever the (weak) dependence of e. The second term is
// written with T·se(α̂)/σ̂ = T / √Σ(y_{t−1} − ȳ₋₁)², except that the sum runs
// over the regression's response y_2..y_n, which is what urca computes.
Result<double> pp_statistic(std::span<const double> y) {
    constexpr std::size_t min_values = 4;
    if (y.size() < min_values) {
        return fail(SarimaxError::data("the PP test needs at least 4 values, the series has " +
                                       std::to_string(y.size())));
    }
    if (auto finite = check_finite(y); !finite) return fail(std::move(finite.error()));
    const auto rows = static_cast<Eigen::Index>(y.size() - 1);
    MatrixXd design(rows, 2);
    VectorXd response(rows);
    for (Eigen::Index r = 0; r < rows; ++r) {
        const auto t = static_cast<std::size_t>(r) + 1;
        response(r) = y[t];
        design(r, 0) = 1.0;
        design(r, 1) = y[t - 1];
    }
    auto fit = least_squares(design, response, "PP");
    if (!fit) return fail(std::move(fit.error()));
    const double t_alpha = (fit->coef(1) - 1.0) / fit->std_error(1);
    const double big_t = static_cast<double>(rows);
    const std::span<const double> e(fit->residuals.data(), fit->residuals.size());
    const double gamma0 = fit->rss / big_t;
    const double lambda2 = bartlett_long_run_variance(e, pp_lag(y.size()));
    if (!(lambda2 > 0.0)) return fail(SarimaxError::data("the PP long-run variance vanishes"));
    const double response_mean = mean_of(y.subspan(1));
    double spread = 0.0;
    for (double v : y.subspan(1)) spread += (v - response_mean) * (v - response_mean);
    return std::sqrt(gamma0 / lambda2) * t_alpha -
           0.5 * (lambda2 - gamma0) / std::sqrt(lambda2) * big_t / std::sqrt(spread);
}

std::size_t pp_lag(std::size_t n) {
    TEMBREL_ENSURE(n >= 2);
    const double big_t = static_cast<double>(n - 1);
    return static_cast<std::size_t>(std::trunc(4.0 * std::pow(big_t / 100.0, 0.25)));
}

double pp_p_value(double statistic, std::size_t n) {
    TEMBREL_ENSURE(n >= 2);
    const double big_t = static_cast<double>(n - 1);
    std::array<double, 3> critical{};
    for (std::size_t i = 0; i < critical.size(); ++i) {
        const ResponseSurface& c = MACKINNON_TAU_MU[i];
        critical[i] = c.asymptotic + c.first / big_t + c.second / (big_t * big_t);
    }
    return interpolate_levels(statistic, critical);
}

Result<double> ocsb_statistic(std::span<const double> y, std::size_t period, std::size_t lags) {
    auto series = ocsb_series(y, period, lags);
    if (!series) return fail(std::move(series.error()));
    auto fit = ocsb_fit(*series, lags, lags);
    if (!fit) return fail(std::move(fit.error()));
    return fit->statistic;
}

double ocsb_critical_value(std::size_t period) {
    TEMBREL_ENSURE(period >= 2);
    const double u = std::log(static_cast<double>(period)) - 0.7656451;
    return -0.2937411 * std::exp(-0.2850853 * u - 0.05983644 * u * u) - 1.652202;
}

bool is_nearly_constant(std::span<const double> x) {
    // Only the values that differ from x_0 enter the means, as in all.equal.
    double abs_diff = 0.0, abs_value = 0.0;
    std::size_t count = 0;
    for (double v : x) {
        if (v == x.front()) continue;
        abs_diff += std::abs(v - x.front());
        abs_value += std::abs(v);
        ++count;
    }
    if (count == 0) return true;
    const double scale = abs_value / static_cast<double>(count);
    const double mean_diff = abs_diff / static_cast<double>(count);
    const double difference = (std::isfinite(scale) && scale > CONSTANT_TOLERANCE)
                                  ? mean_diff / scale
                                  : mean_diff;
    return difference <= CONSTANT_TOLERANCE;
}

}  // namespace detail

}  // namespace tembrel
