/*
 * Maps between the unconstrained coordinates an optimiser searches over and the constrained
 * SARIMAX parameters. The AR-type blocks go through a Durbin-Levinson recursion held in a small
 * Table: forwards from partial autocorrelations to coefficients, and backwards to invert it. The
 * MA variants reuse that recursion with negated signs, and the Jacobian differentiates it forward.
 * transform_params_inner walks the flat vector with one cursor, block by block in a fixed order,
 * and transform_jacobian_t_vec builds Jᵀ·g from repeated calls to it.
 */
#include "optimizer/transforms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace tembrel {

namespace {
// Keeps the inverse finite for coefficients on or outside the boundary.
constexpr double BOUNDARY_FLOOR = 1e-15;
// Forward-difference step of transform_jacobian_t_vec; every perturbed output is compared against
// one unperturbed evaluation.
constexpr double JACOBIAN_STEP = 1e-7;

// Row-major m × m scratch table of the Durbin-Levinson recursion, zeroed.
// The transforms run several times per evaluation of a fit, on the few
// coefficients of one polynomial: up to order INLINE_ORDER the table lives
// in the object itself instead of on the heap.
struct Table {
    static constexpr std::size_t INLINE_ORDER = 8;
    std::size_t m;
    std::array<double, INLINE_ORDER * INLINE_ORDER> inline_data{};
    std::vector<double> heap;
    // Set in the constructor to inline_data up to order 8, with heap left empty, and to heap above
    // that.
    double* data;
    explicit Table(std::size_t size)
        : m(size),
          heap(size > INLINE_ORDER ? size * size : 0, 0.0),
          data(size > INLINE_ORDER ? heap.data() : inline_data.data()) {}
    // Because data points into the object's own storage, a copy would alias the source; declaring
    // the copy operations also suppresses the implicit moves, so a Table stays where it was built.
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;
    double& at(std::size_t row, std::size_t col) { return data[row * m + col]; }
    void clear() { std::fill(data, data + m * m, 0.0); }
};

std::vector<double> negated(std::span<const double> values) {
    std::vector<double> out(values.begin(), values.end());
    for (double& v : out) v = -v;
    return out;
}
}  // namespace

std::vector<double> constrain_stationary(std::span<const double> x) {
    const std::size_t m = x.size();
    if (m == 0) return {};
    Table y(m);
    // For x = [1, 1] both r are 1/√2 ≈ 0.7071: row 0 is [0.7071], row 1 is [0.7071 +
    // 0.7071·0.7071, 0.7071] = [1.2071, 0.7071], and the result is [−1.2071, −0.7071].
    for (std::size_t s = 0; s < m; ++s) {
        const double r = x[s] / std::sqrt(x[s] * x[s] + 1.0);
        // Each row extends the previous one by r times that row reversed, so row s − 1 must be
        // complete before row s starts; an all-zero x gives all r = 0 and all-zero coefficients.
        for (std::size_t k = 0; k < s; ++k) y.at(s, k) = y.at(s - 1, k) + r * y.at(s - 1, s - 1 - k);
        y.at(s, s) = r;
    }
    std::vector<double> out(m);
    for (std::size_t k = 0; k < m; ++k) out[k] = -y.at(m - 1, k);
    return out;
}

MatrixXd constrain_stationary_jacobian(std::span<const double> x) {
    // y_s,k = y_{s−1},k + r_s·y_{s−1},{s−1−k} and y_s,s = r_s, so the
    // tangent dy obeys dy_s,k = dy_{s−1},k + dr_s·y_{s−1},{s−1−k} +
    // r_s·dy_{s−1},{s−1−k} with dr_s = (x_s² + 1)^(−3/2) dx_s.
    const std::size_t m = x.size();
    MatrixXd jac = MatrixXd::Zero(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(m));
    if (m == 0) return jac;
    Table y(m), dy(m);
    std::vector<double> r(m), dr(m);
    // First pass: the same forward recursion as constrain_stationary, keeping each r and its
    // derivative dr = h^(−3/2).
    for (std::size_t s = 0; s < m; ++s) {
        const double h = x[s] * x[s] + 1.0;
        r[s] = x[s] / std::sqrt(h);
        dr[s] = 1.0 / (h * std::sqrt(h));
        for (std::size_t k = 0; k < s; ++k) y.at(s, k) = y.at(s - 1, k) + r[s] * y.at(s - 1, s - 1 - k);
        y.at(s, s) = r[s];
    }
    for (std::size_t j = 0; j < m; ++j) {
        // dy is reused for every input j and must be zeroed; rows before j stay zero because x_j
        // first enters at step j.
        dy.clear();
        for (std::size_t s = j; s < m; ++s) {
            // Only step j depends directly on x_j; later steps carry its effect through dy of the
            // earlier rows.
            const double drs = s == j ? dr[s] : 0.0;
            for (std::size_t k = 0; k < s; ++k)
                dy.at(s, k) = dy.at(s - 1, k) + drs * y.at(s - 1, s - 1 - k) +
                              r[s] * dy.at(s - 1, s - 1 - k);
            dy.at(s, s) = drs;
        }
        // Column j holds the derivatives with respect to x_j, negated as in the forward map.
        for (std::size_t k = 0; k < m; ++k)
            jac(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(j)) = -dy.at(m - 1, k);
    }
    return jac;
}

std::vector<double> unconstrain_stationary(std::span<const double> coeffs) {
    const std::size_t m = coeffs.size();
    if (m == 0) return {};
    Table y(m);
    // The last row of the forward recursion is the negated coefficient vector, so the inversion
    // starts there.
    for (std::size_t k = 0; k < m; ++k) y.at(m - 1, k) = -coeffs[k];
    // Undoes one step at a time, recovering row s − 1 from row s and its diagonal r; the unsigned
    // s stops after s = 1, and for m = 1 the loop does not run.
    for (std::size_t s = m - 1; s >= 1; --s) {
        const double r = y.at(s, s);
        const double denom = std::max(1.0 - r * r, BOUNDARY_FLOOR);
        // With coefficients [−1.2071, −0.7071], row 1 is [1.2071, 0.7071], r = 0.7071 and row 0 is
        // 1.2071·(1 − 0.7071)/0.5 = 0.7071, so both outputs are 0.7071/√0.5 = 1.
        for (std::size_t k = 0; k < s; ++k)
            y.at(s - 1, k) = (y.at(s, k) - y.at(s, s - 1 - k) * r) / denom;
    }
    std::vector<double> out(m);
    for (std::size_t k = 0; k < m; ++k) {
        const double r = y.at(k, k);
        // Inverts r = x/√(x² + 1) on each diagonal entry.
        out[k] = r / std::sqrt(std::max(1.0 - r * r, BOUNDARY_FLOOR));
    }
    return out;
}

std::vector<double> constrain_invertible(std::span<const double> x) {
    return negated(constrain_stationary(x));
}

// Negating the coefficients first undoes the negation that constrain_invertible applies.
std::vector<double> unconstrain_invertible(std::span<const double> coeffs) {
    return unconstrain_stationary(negated(coeffs));
}

Result<std::vector<double>> transform_params_inner(std::span<const double> x,
                                                   const SarimaxConfig& config,
                                                   bool to_constrained) {
    const std::size_t n_params = config.n_params();
    if (x.size() != n_params) return fail(SarimaxError::param_length(n_params, x.size()));

    std::vector<double> out;
    out.reserve(n_params);
    // at is the shared cursor: copy and block each advance it by their count, so the calls below
    // must follow the layout order of the flat vector.
    std::size_t at = 0;
    auto copy = [&](std::size_t count) {
        out.insert(out.end(), x.begin() + at, x.begin() + at + count);
        at += count;
    };
    auto block = [&](std::size_t count, bool transform, auto forward, auto inverse) {
        // Blocks that are not transformed, or are empty, are copied through unchanged.
        if (!transform || count == 0) return copy(count);
        const auto values = x.subspan(at, count);
        const std::vector<double> mapped = to_constrained ? forward(values) : inverse(values);
        out.insert(out.end(), mapped.begin(), mapped.end());
        at += count;
    };
    // Trend and regression coefficients come first.
    copy(config.k_trend() + config.n_exog);
    block(config.p, config.enforce_stationarity, constrain_stationary, unconstrain_stationary);
    block(config.q, config.enforce_invertibility, constrain_invertible, unconstrain_invertible);
    block(config.P, config.enforce_stationarity, constrain_stationary, unconstrain_stationary);
    block(config.Q, config.enforce_invertibility, constrain_invertible, unconstrain_invertible);
    // A concentrated scale leaves no σ² entry; otherwise 0 maps to 1 towards constrained, and 2
    // back to ln 2 ≈ 0.693.
    if (!config.concentrate_scale) {
        const double v = x[at];
        if (to_constrained) {
            out.push_back(std::exp(v));
        } else {
            if (v <= 0.0)
                return fail(SarimaxError::data("variance sigma2 must be positive, got " +
                                               format_double(v)));
            out.push_back(std::log(v));
        }
    }
    return out;
}

Result<std::vector<double>> transform_jacobian_t_vec(std::span<const double> x,
                                                     const SarimaxConfig& config,
                                                     std::span<const double> g) {
    // This one unperturbed evaluation is the reference for all n columns, so the whole product
    // costs n + 1 transform evaluations.
    auto base = transform_params_inner(x, config, true);
    if (!base) return fail(std::move(base.error()));
    const std::size_t n = x.size();
    TEMBREL_ENSURE(g.size() >= n);
    std::vector<double> point(x.begin(), x.end());
    std::vector<double> result(n, 0.0);
    // Column i of J perturbs x_i alone; point[i] is restored at the end of each pass so the next
    // column starts from x.
    for (std::size_t i = 0; i < n; ++i) {
        const double saved = point[i];
        point[i] = saved + JACOBIAN_STEP;
        auto moved = transform_params_inner(point, config, true);
        if (!moved) return fail(std::move(moved.error()));
        double acc = 0.0;
        // Summing over j gives (Jᵀg)_i = Σ_j ∂out_j/∂x_i · g_j.
        for (std::size_t j = 0; j < n; ++j) acc += ((*moved)[j] - (*base)[j]) * g[j] / JACOBIAN_STEP;
        result[i] = acc;
        point[i] = saved;
    }
    return result;
}

}  // namespace tembrel
