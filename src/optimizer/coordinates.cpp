/*
 * Maps between the model's constrained parameter vector and the coordinates an optimizer searches,
 * and adjusts parameter vectors outside the search. for_fit centres the trend and exogenous
 * coordinates on a start vector and scales them by spreads of the differenced series, so with the
 * AR values at their start a zero coordinate in those blocks gives back the start there.
 * to_constrained and from_constrained invert each other on top of the shared parameter transforms,
 * and pull_back carries a gradient in the constrained vector back to the search coordinates. With
 * a stationary AR part the trend coordinates describe the mean path μ + δt instead of the state
 * intercept, so the AR blocks feed into the intercept and into its gradient. carry_mean_path and
 * make_invertible rework a finished vector.
 */
#include "optimizer/coordinates.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "optimizer/transforms.hpp"
#include "pipeline.hpp"
#include "polynomial.hpp"
#include "start_params.hpp"

namespace tembrel {

namespace {

// The mean path of the ARMA part may be up to this many spreads of the
// series away from where the data put it before its scale stops growing.
constexpr double MAX_MEAN_SCALE_RATIO = 10.0;
// Below this φ(1)Φ(1) the start sits on a unit root, where the mean is not
// identified: the trend then keeps the intercept form.
constexpr double MIN_AR_AT_ONE = 1e-8;

// Where each block of the flat vector starts.
struct Layout {
    // Offsets in the flat vector, in order: trend terms, exogenous coefficients, AR, MA, seasonal
    // AR, seasonal MA, then σ². For example, k_trend 2, one regressor and p = q = 1 with no
    // seasonal terms put exog at 2, ar at 3, ma at 4, and sar, sma and sigma2 all at 5.
    std::size_t trend = 0, exog, ar, ma, sar, sma, sigma2, n;
    explicit Layout(const SarimaxConfig& c)
        : exog(c.k_trend()),
          ar(exog + c.n_exog),
          ma(ar + c.p),
          sar(ma + c.q),
          sma(sar + c.P),
          sigma2(sma + c.Q),
          n(c.n_params()) {}
};

// Gathers the AR-at-one quantities (a1 and moment, used below) from the AR and seasonal AR blocks
// of any full-length vector, with the seasonal lags at period s.
ArAtOne ar_at_one_of(std::span<const double> theta, const Layout& at, const SarimaxConfig& c) {
    return ar_at_one(theta.subspan(at.ar, c.p), theta.subspan(at.sar, c.P), c.s);
}

// The free MA coordinates are the coefficients themselves.
void copy_ma_blocks(std::span<const double> from, std::vector<double>& to, const Layout& at,
                    const SarimaxConfig& c) {
    // Overwrites whatever the transform wrote for the MA and seasonal MA blocks, so these
    // coordinates pass through unchanged in both directions.
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at.ma), c.q,
                to.begin() + static_cast<std::ptrdiff_t>(at.ma));
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at.sma), c.Q,
                to.begin() + static_cast<std::ptrdiff_t>(at.sma));
}

// With ct the constant sits at trend index 0 and the slope at index k_trend − 1; every use below
// relies on that order.
bool has_constant(Trend t) { return t == Trend::c || t == Trend::ct; }
bool has_slope(Trend t) { return t == Trend::t || t == Trend::ct; }

// The spread and the root mean square of the observed values (NaN marks a
// missing one); 0 without any.
double spread(std::span<const double> w) {
    const ObservedMoments moments = observed_moments(w);
    // No observed values gives 0, which positive_or in for_fit turns into a unit spread.
    if (moments.count == 0) return 0.0;
    return std::sqrt(moments.sum_squares / static_cast<double>(moments.count));
}

double root_mean_square(std::span<const double> w) {
    // Root mean square about zero, skipping NaN: observed values 3 and −4 with one NaN give
    // √(25/2) ≈ 3.54.
    const std::size_t m = count_observed(w);
    if (m == 0) return 0.0;
    double ss = 0.0;
    for (double v : w)
        if (!std::isnan(v)) ss += v * v;
    return std::sqrt(ss / static_cast<double>(m));
}

double positive_or(double v, double fallback) {
    // Non-finite or non-positive values, such as the 0 from an all-missing or constant series,
    // fall back, so later divisions by the result stay defined.
    return std::isfinite(v) && v > 0.0 ? v : fallback;
}

}  // namespace

std::vector<double> working_series(std::span<const double> x, const SarimaxConfig& c) {
    // With simple differencing the series is taken as already differenced; otherwise d ordinary
    // differences come first, then D seasonal ones at period s.
    if (c.simple_differencing) return {x.begin(), x.end()};
    return seasonal_difference(difference(x, c.d), c.D, c.s);
}

SearchCoordinates SearchCoordinates::plain(const SarimaxConfig& config) {
    // Plain coordinates apply only the parameter transforms; every method below checks plain_
    // first and skips the scaling.
    return SearchCoordinates(config);
}

SearchCoordinates SearchCoordinates::for_fit(const SarimaxConfig& config,
                                             std::span<const double> y, const ExogColumns* exog,
                                             std::span<const double> start) {
    SearchCoordinates sc(config);
    const Layout at(config);
    // The start must be a full constrained vector, since its blocks set the offsets and the
    // scales.
    TEMBREL_ENSURE(start.size() == at.n);
    sc.plain_ = false;
    // With invertibility enforced, the MA terms are searched as raw coefficients instead of
    // through the transform, so the coordinates do not keep their roots inside the unit circle;
    // make_invertible is the routine here that reflects them.
    sc.free_ma_ = config.enforce_invertibility && config.q + config.Q > 0;

    const std::vector<double> w = working_series(y, config);
    const double sd_w = positive_or(spread(w), 1.0);
    // At least 1, so an empty series gives a centre of 0 and a finite slope scale; 100
    // observations give a centre of 49.5.
    const auto n_time = static_cast<double>(std::max<std::size_t>(y.size(), 1));
    sc.time_centre_ = 0.5 * (n_time - 1.0);

    const ArAtOne ar1 = ar_at_one_of(start, at, config);
    const double a1 = ar1.a1();
    // Mean form needs the start's φ(1)Φ(1) to be finite and clearly positive, because the
    // conversions divide by it.
    sc.mean_form_ = config.enforce_stationarity && config.k_trend() > 0 && std::isfinite(a1) &&
                    a1 > MIN_AR_AT_ONE;

    // The mean's scale: the long-run spread σ·|θ(1)Θ(1)|/φ(1)Φ(1) at the
    // start, which makes the curvature in the mean about that of the ARMA
    // coordinates, kept within [1, 10] spreads of the working series.
    double s_mean = sd_w;
    // Only possible when σ² is in the vector. Example: σ² = 4, θ(1)Θ(1) = 1.5 and φ(1)Φ(1) = 0.5
    // give 2·1.5/0.5 = 6, which stays 6 for sd_w = 1 but is cut to 5 for sd_w = 0.5.
    if (sc.mean_form_ && !config.concentrate_scale) {
        double ma1 = 1.0, sma1 = 1.0;
        for (std::size_t i = 0; i < config.q; ++i) ma1 += start[at.ma + i];
        for (std::size_t j = 0; j < config.Q; ++j) sma1 += start[at.sma + j];
        const double lr = std::sqrt(std::max(start[at.sigma2], 0.0)) * std::abs(ma1 * sma1) / a1;
        if (std::isfinite(lr)) s_mean = std::clamp(lr, sd_w, MAX_MEAN_SCALE_RATIO * sd_w);
    }
    // A slope moves the path by δ·n over the sample; √12/n matches the
    // spread of a centred time index.
    const double s_slope = s_mean * std::sqrt(12.0) / n_time;

    const Trend trend = config.trend_kind;
    // Scales go in vector order, constant before slope. For example, s_mean 2 with 100
    // observations gives a slope scale of 2·√12/100 ≈ 0.069.
    if (has_constant(trend)) sc.trend_scale_.push_back(s_mean);
    if (has_slope(trend)) sc.trend_scale_.push_back(s_slope);
    sc.trend_offset_.assign(config.k_trend(), 0.0);
    if (sc.mean_form_) {
        // Turns the start's intercept c and slope b into the path: δ = b/A(1) and μ = (c −
        // δS)/A(1) + δt̄. This inverts the formula in to_constrained, so a zero trend coordinate
        // lands on the start.
        const double b = has_slope(trend) ? start[at.trend + config.k_trend() - 1] : 0.0;
        const double delta = b / a1;
        if (has_constant(trend))
            sc.trend_offset_[0] = (start[at.trend] - delta * ar1.moment()) / a1 + delta * sc.time_centre_;
        if (has_slope(trend)) sc.trend_offset_.back() = delta;
    } else {
        // Intercept form: the offsets are the start's own trend terms.
        for (std::size_t k = 0; k < config.k_trend(); ++k) sc.trend_offset_[k] = start[at.trend + k];
    }

    sc.exog_offset_.assign(start.begin() + static_cast<std::ptrdiff_t>(at.exog),
                           start.begin() + static_cast<std::ptrdiff_t>(at.ar));
    // A unit step in a regressor's coordinate moves the fit by about one spread of the working
    // series. The scale is sd_w over the RMS of the column differenced the same way, and columns
    // missing from exog keep sd_w.
    sc.exog_scale_.assign(config.n_exog, sd_w);
    if (exog != nullptr) {
        for (std::size_t j = 0; j < config.n_exog && j < exog->size(); ++j) {
            // Each column is cut to the series length before it is differenced.
            const std::span<const double> col((*exog)[j].data(), std::min((*exog)[j].size(), y.size()));
            sc.exog_scale_[j] = sd_w / positive_or(root_mean_square(working_series(col, config)), 1.0);
        }
    }
    return sc;
}

Result<std::vector<double>> SearchCoordinates::to_constrained(std::span<const double> z) const {
    // A failed transform is returned as is. Otherwise the trend, exogenous and, with free MA, the
    // MA entries it produced are replaced below.
    auto theta = transform_params_inner(z, config_, true);
    if (!theta || plain_) return theta;
    const Layout at(config_);
    std::vector<double>& out = *theta;
    if (free_ma_) copy_ma_blocks(z, out, at, config_);
    for (std::size_t j = 0; j < config_.n_exog; ++j)
        out[at.exog + j] = exog_offset_[j] + exog_scale_[j] * z[at.exog + j];

    const std::size_t kt = config_.k_trend();
    std::vector<double> path(kt);
    // Affine map from the coordinates to the path, or straight to the intercept terms outside mean
    // form.
    for (std::size_t k = 0; k < kt; ++k) path[k] = trend_offset_[k] + trend_scale_[k] * z[at.trend + k];
    if (!mean_form_) {
        std::copy(path.begin(), path.end(), out.begin());
        return theta;
    }
    // A(1) and S come from the AR values just produced, so during the search the intercept follows
    // the AR coefficients.
    const ArAtOne ar1 = ar_at_one_of(out, at, config_);
    const Trend trend = config_.trend_kind;
    const double mu = has_constant(trend) ? path[0] : 0.0;
    const double delta = has_slope(trend) ? path.back() : 0.0;
    // c = A(1)(μ − δt̄) + δS and b = A(1)δ, where μ is the path at the centre of the sample. For
    // example, A(1) = 0.5, μ = 4 and no slope give c = 2.
    if (has_constant(trend)) out[at.trend] = ar1.a1() * (mu - delta * time_centre_) + delta * ar1.moment();
    if (has_slope(trend)) out[at.trend + kt - 1] = ar1.a1() * delta;
    return theta;
}

Result<std::vector<double>> SearchCoordinates::from_constrained(
    std::span<const double> theta) const {
    auto z = transform_params_inner(theta, config_, false);
    if (!z || plain_) return z;
    const Layout at(config_);
    std::vector<double>& out = *z;
    // Undoes each step of to_constrained, block by block.
    if (free_ma_) copy_ma_blocks(theta, out, at, config_);
    for (std::size_t j = 0; j < config_.n_exog; ++j)
        out[at.exog + j] = (theta[at.exog + j] - exog_offset_[j]) / exog_scale_[j];

    const std::size_t kt = config_.k_trend();
    std::vector<double> path(theta.begin(), theta.begin() + static_cast<std::ptrdiff_t>(kt));
    if (mean_form_) {
        const ArAtOne ar1 = ar_at_one_of(theta, at, config_);
        const Trend trend = config_.trend_kind;
        // Recovers δ and then μ from c and b, using the AR values of theta itself.
        const double delta = has_slope(trend) ? theta[at.trend + kt - 1] / ar1.a1() : 0.0;
        if (has_constant(trend))
            path[0] = (theta[at.trend] - delta * ar1.moment()) / ar1.a1() + delta * time_centre_;
        if (has_slope(trend)) path.back() = delta;
    }
    // The scales set in for_fit are all positive, so this inverts the affine map of
    // to_constrained.
    for (std::size_t k = 0; k < kt; ++k) out[at.trend + k] = (path[k] - trend_offset_[k]) / trend_scale_[k];
    return z;
}

Result<std::vector<double>> SearchCoordinates::pull_back(std::span<const double> z,
                                                         std::span<const double> g) const {
    // Returns Jᵀg, the gradient in z for a gradient g in the constrained vector; this overload
    // rebuilds θ from z first.
    if (plain_) return transform_jacobian_t_vec(z, config_, g);
    auto theta = to_constrained(z);
    if (!theta) return theta;
    return pull_back(z, *theta, g);
}

Result<std::vector<double>> SearchCoordinates::pull_back(std::span<const double> z,
                                                         std::span<const double> th,
                                                         std::span<const double> g) const {
    // th must equal to_constrained(z), because the mean-form terms read its AR values.
    if (plain_) return transform_jacobian_t_vec(z, config_, g);
    const Layout at(config_);
    TEMBREL_ENSURE(g.size() >= at.n && th.size() >= at.n);
    // gt collects the gradient with respect to the constrained AR and MA values, before their
    // transforms' Jacobians are applied.
    std::vector<double> gt(g.begin(), g.begin() + static_cast<std::ptrdiff_t>(at.n));
    std::vector<double> out(at.n, 0.0);

    const std::size_t kt = config_.k_trend();
    const Trend trend = config_.trend_kind;
    if (mean_form_) {
        // c = A(1)(μ − δt̄) + δS and b = A(1)δ depend on the AR blocks too:
        // their share of g moves onto the AR coefficients before the
        // stationary transform's Jacobian.
        const ArAtOne ar1 = ar_at_one_of(th, at, config_);
        // μ and δ are rebuilt from z with the same affine map as in to_constrained.
        const double mu = has_constant(trend) ? trend_offset_[0] + trend_scale_[0] * z[at.trend] : 0.0;
        const double delta =
            has_slope(trend) ? trend_offset_[kt - 1] + trend_scale_[kt - 1] * z[at.trend + kt - 1] : 0.0;
        const double g_c = has_constant(trend) ? g[at.trend] : 0.0;
        const double g_b = has_slope(trend) ? g[at.trend + kt - 1] : 0.0;
        const double level = mu - delta * time_centre_;
        // ∂A(1)/∂φ_i = −Φ(1), ∂S/∂φ_i = i·Φ(1) − Σ js·Φ_j;
        // ∂A(1)/∂Φ_j = −φ(1), ∂S/∂Φ_j = js·φ(1) − Σ iφ_i.
        for (std::size_t i = 0; i < config_.p; ++i) {
            const double da = -ar1.seas1;
            const double ds = static_cast<double>(i + 1) * ar1.seas1 - ar1.seas_moment;
            gt[at.ar + i] += g_c * (da * level + delta * ds) + g_b * delta * da;
        }
        for (std::size_t j = 0; j < config_.P; ++j) {
            const double da = -ar1.phi1;
            const double ds = static_cast<double>((j + 1) * config_.s) * ar1.phi1 - ar1.phi_moment;
            gt[at.sar + j] += g_c * (da * level + delta * ds) + g_b * delta * da;
        }
        // ∂c/∂z_μ = A(1)·scale. For the slope both c and b move, with ∂c/∂δ = S − A(1)t̄ and ∂b/∂δ
        // = A(1).
        if (has_constant(trend)) out[at.trend] = g_c * ar1.a1() * trend_scale_[0];
        if (has_slope(trend))
            out[at.trend + kt - 1] =
                (g_c * (ar1.moment() - ar1.a1() * time_centre_) + g_b * ar1.a1()) * trend_scale_[kt - 1];
    } else {
        // Intercept form: each trend term is linear in its own coordinate.
        for (std::size_t k = 0; k < kt; ++k) out[at.trend + k] = g[at.trend + k] * trend_scale_[k];
    }
    for (std::size_t j = 0; j < config_.n_exog; ++j) out[at.exog + j] = g[at.exog + j] * exog_scale_[j];

    auto transformed_block = [&](std::size_t from, std::size_t count, bool transform, double sign) {
        if (count == 0) return;
        // Untransformed blocks, free MA included, pass their gradient through unchanged.
        if (!transform) {
            std::copy_n(gt.begin() + static_cast<std::ptrdiff_t>(from), count, out.begin() + static_cast<std::ptrdiff_t>(from));
            return;
        }
        // Jacobian of the stationary map for this block at z. out[j] = sign·Σᵢ J(i,j)·gt[i] is its
        // transpose times the gradient, and the MA blocks take the sign −1.
        const MatrixXd jac = constrain_stationary_jacobian(z.subspan(from, count));
        for (std::size_t j = 0; j < count; ++j) {
            double acc = 0.0;
            for (std::size_t i = 0; i < count; ++i)
                acc += jac(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) * gt[from + i];
            out[from + j] = sign * acc;
        }
    };
    const bool ma_transformed = config_.enforce_invertibility && !free_ma_;
    transformed_block(at.ar, config_.p, config_.enforce_stationarity, 1.0);
    transformed_block(at.ma, config_.q, ma_transformed, -1.0);
    transformed_block(at.sar, config_.P, config_.enforce_stationarity, 1.0);
    transformed_block(at.sma, config_.Q, ma_transformed, -1.0);
    // The factor dσ²/dz used here is σ² itself, read from th.
    if (!config_.concentrate_scale) out[at.sigma2] = g[at.sigma2] * th[at.sigma2];
    return out;
}

namespace {
// Reflects the inverted roots of 1 + c₁u + … + c_k u^k that lie outside the
// unit circle; returns the product of their squared moduli (1 when none).
double reflect_outside_roots(std::span<double> coeffs) {
    // An empty block gives a factor of 1 and changes nothing.
    if (coeffs.empty()) return 1.0;
    std::vector<double> neg(coeffs.begin(), coeffs.end());
    for (double& v : neg) v = -v;
    // Roots are found for the negated coefficients; if their count differs from the degree, the
    // block is left as it was.
    std::vector<std::complex<double>> roots = polynomial_roots(neg);
    if (roots.size() != coeffs.size()) return 1.0;
    double factor = 1.0;
    for (auto& r : roots) {
        const double m2 = std::norm(r);
        if (m2 > 1.0) {
            factor *= m2;
            // r ↦ 1/r̄ keeps the angle and inverts the modulus: an inverted root of 2 becomes 0.5
            // and multiplies the factor by 4.
            r = 1.0 / std::conj(r);
        }
    }
    // The block is rebuilt only when a root moved, so an already invertible block stays exactly as
    // it was.
    if (factor == 1.0) return 1.0;
    const std::vector<double> rebuilt = polynomial_from_inverted_roots(roots);
    std::copy(rebuilt.begin(), rebuilt.end(), coeffs.begin());
    return factor;
}
}  // namespace

std::vector<double> carry_mean_path(std::span<const double> theta,
                                    std::span<const double> reference,
                                    const SarimaxConfig& config) {
    std::vector<double> out(theta.begin(), theta.end());
    const Layout at(config);
    // Returned unchanged when there are no trend terms or when either vector is not full length.
    if (config.k_trend() == 0 || out.size() != at.n || reference.size() != at.n) return out;
    const ArAtOne from = ar_at_one_of(reference, at, config);
    const ArAtOne to = ar_at_one_of(out, at, config);
    // Both A(1) values must be clearly away from zero, on either sign, because the reference's is
    // divided by.
    if (!(std::abs(from.a1()) > MIN_AR_AT_ONE && std::abs(to.a1()) > MIN_AR_AT_ONE)) return out;
    // The reference's mean path m_t = μ + δ·t, then the state intercept that
    // gives it under the new AR polynomial.
    const Trend trend = config.trend_kind;
    const std::size_t kt = config.k_trend();
    // Here μ is the path at t = 0, with no centring. For example, a reference c = 2 with A(1) =
    // 0.5 gives μ = 4, and a new A(1) of 0.8 then gives c = 3.2.
    const double delta = has_slope(trend) ? reference[at.trend + kt - 1] / from.a1() : 0.0;
    const double mu = has_constant(trend) ? (reference[at.trend] - delta * from.moment()) / from.a1() : 0.0;
    if (has_constant(trend)) out[at.trend] = to.a1() * mu + delta * to.moment();
    if (has_slope(trend)) out[at.trend + kt - 1] = to.a1() * delta;
    return out;
}

std::vector<double> make_invertible(std::span<const double> theta, const SarimaxConfig& config) {
    std::vector<double> out(theta.begin(), theta.end());
    // Left as is unless invertibility is enforced and the vector is full length.
    if (!config.enforce_invertibility || out.size() != config.n_params()) return out;
    const Layout at(config);
    const double factor = reflect_outside_roots(std::span<double>(out).subspan(at.ma, config.q)) *
                          reflect_outside_roots(std::span<double>(out).subspan(at.sma, config.Q));
    // σ² grows by the product of the squared moduli, so the reflected MA keeps the same
    // autocovariances; with a concentrated scale there is no σ² entry to adjust.
    if (!config.concentrate_scale) out[at.sigma2] *= factor;
    return out;
}

}  // namespace tembrel
