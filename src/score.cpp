#include "score.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

#include "initialization.hpp"
#include "polynomial.hpp"

namespace tembrel {

namespace {

// Polynomial coefficients at or below this size are treated as zero.
constexpr double COEFF_FLOOR = 1e-15;
constexpr double DEGENERATE_F_INV = 1e-10;

// Triples of ∂T for a derivative `a` of the reduced AR polynomial: T holds
// −a_m in column G, row G + m − 1.
std::vector<SparseT::Entry> ar_triples(const std::vector<double>& a, std::size_t g, std::size_t r) {
    std::vector<SparseT::Entry> triples;
    for (std::size_t m = 1; m <= r && m < a.size(); ++m)
        if (std::abs(a[m]) > COEFF_FLOOR)
            triples.push_back({static_cast<Eigen::Index>(g + m - 1), static_cast<Eigen::Index>(g),
                               -a[m]});
    return triples;
}

// ∂(RQRᵀ) for a derivative `b` of the reduced MA polynomial: R holds b_m at
// row G + m.
MatrixXd ma_drqr(const std::vector<double>& b, const StateSpace& system, std::size_t g,
                 std::size_t r) {
    const std::size_t k = system.k_states;
    VectorXd d_r = VectorXd::Zero(static_cast<Eigen::Index>(k));
    for (std::size_t m = 0; m < r && m < b.size(); ++m)
        if (std::abs(b[m]) > COEFF_FLOOR) d_r[static_cast<Eigen::Index>(g + m)] = b[m];
    return compute_drqr(d_r, system.selection, k, system.state_cov(0, 0));
}

std::vector<double> unit_poly(std::size_t length, std::size_t at, double value) {
    std::vector<double> e(length, 0.0);
    e[at] = value;
    return e;
}

}  // namespace

SystemDerivatives precompute_derivatives(const SarimaxConfig& config, const SarimaxParams& params,
                                         const StateSpace& system, std::size_t n,
                                         const ExogColumns* exog) {
    TEMBREL_ENSURE(system.state_cov.size() >= 1);
    const std::size_t n_params = config.n_params();
    const std::size_t k = system.k_states;
    const std::size_t g = config.k_diff();
    const std::size_t r = config.k_order();
    const std::size_t s = config.s;
    SystemDerivatives d;
    d.n_params = n_params;
    d.d_transition.resize(n_params);
    d.d_rqr.resize(n_params);
    d.d_obs_intercept.resize(n_params);
    d.d_state_intercept.resize(n_params);

    std::size_t i = 0;
    for (std::size_t j = 0; j < config.k_trend(); ++j, ++i) {
        std::vector<double> dc(n * k, 0.0);
        // The constant (of c and ct) moves every intercept by 1, the slope
        // (of t, and the second coefficient of ct) by t.
        const bool slope = config.trend_kind == Trend::t || j == 1;
        for (std::size_t t = 0; t < n; ++t) dc[t * k + g] = slope ? static_cast<double>(t) : 1.0;
        d.d_state_intercept[i] = std::move(dc);
    }
    for (std::size_t j = 0; j < config.n_exog; ++j, ++i) {
        if (exog == nullptr) continue;
        TEMBREL_ENSURE(j < exog->size());
        d.d_obs_intercept[i] = (*exog)[j];
    }
    const std::vector<double> big_phi = make_seasonal_ar_poly(params.seasonal_ar, s);
    const std::vector<double> big_theta = make_seasonal_ma_poly(params.seasonal_ma, s);
    const std::vector<double> phi = make_ar_poly(params.ar);
    const std::vector<double> theta = make_ma_poly(params.ma);
    for (std::size_t j = 1; j <= config.p; ++j, ++i)
        d.d_transition[i] = ar_triples(polymul(unit_poly(config.p + 1, j, -1.0), big_phi), g, r);
    for (std::size_t j = 1; j <= config.q; ++j, ++i)
        d.d_rqr[i] = ma_drqr(polymul(unit_poly(config.q + 1, j, 1.0), big_theta), system, g, r);
    for (std::size_t j = 1; j <= config.P; ++j, ++i)
        d.d_transition[i] = ar_triples(polymul(phi, unit_poly(config.P * s + 1, j * s, -1.0)), g, r);
    for (std::size_t j = 1; j <= config.Q; ++j, ++i)
        d.d_rqr[i] = ma_drqr(polymul(theta, unit_poly(config.Q * s + 1, j * s, 1.0)), system, g, r);
    if (!config.concentrate_scale) {
        const auto col = system.selection.col(0);
        d.d_rqr[i] = col * col.transpose();
        ++i;
    }
    TEMBREL_ENSURE(i == n_params);
    return d;
}

MatrixXd compute_drqr(const VectorXd& d_r, const MatrixXd& selection, std::size_t k,
                      double sigma2_q) {
    TEMBREL_ENSURE(selection.cols() >= 1);
    const auto ki = static_cast<Eigen::Index>(k);
    const auto r = selection.col(0);
    MatrixXd m(ki, ki);
    for (Eigen::Index b = 0; b < ki; ++b)
        for (Eigen::Index a = 0; a < ki; ++a) m(a, b) = sigma2_q * (r[a] * d_r[b] + d_r[a] * r[b]);
    return m;
}

void compute_dp_predict(std::span<const SparseT::Entry> d_transition, const MatrixXd* d_rqr,
                        const StateSpace& system, const MatrixXd& p, const SparseT& sparse_t,
                        const MatrixXd& dp, MatrixXd& work, VectorXd& column, MatrixXd& out) {
    const auto k = static_cast<Eigen::Index>(system.k_states);
    // T·dP·Tᵀ + D in one product.
    sparse_t.sandwich(dp, d_rqr, work, out);
    if (d_transition.empty()) return;
    // ∂T·P·Tᵀ + T·P·∂Tᵀ = M + Mᵀ with M = ∂T·P·Tᵀ. For a triple (i, j, v),
    // ∂T·P gains v·P[j, :] in row i, so M gains v·(T·P[:, j])ᵀ in row i (P
    // symmetric). The triples of one parameter share their column, so T·P[:, j]
    // is formed once per distinct column.
    Eigen::Index last_col = -1;
    for (const auto& e : d_transition) {
        if (e.col != last_col) {
            sparse_t.apply(p.col(e.col).data(), column.data());
            last_col = e.col;
        }
        const double v = e.value;
        for (Eigen::Index x = 0; x < k; ++x) {
            const double term = v * column[x];
            out(e.row, x) += term;
            out(x, e.row) += term;
        }
    }
}

void ScoreSums::clear() {
    std::fill(sum_v_dv.begin(), sum_v_dv.end(), 0.0);
    std::fill(sum_v2_df.begin(), sum_v2_df.end(), 0.0);
    std::fill(sum_df.begin(), sum_df.end(), 0.0);
}

void ObsRecords::clear() {
    innovations.clear();
    inv_variances.clear();
    d_innovations.clear();
    d_variances.clear();
}

void ObsRecords::record(std::span<const double> dv, std::span<const double> df, double v,
                        double f_inv) {
    innovations.push_back(v);
    inv_variances.push_back(f_inv);
    d_innovations.emplace_back(dv.begin(), dv.end());
    d_variances.emplace_back(df.begin(), df.end());
}

namespace {

// The derivative of the factored covariance step (see detail::LowRankState).
// With A = dW·M, so that dδ = A·Wᵀ + W·Aᵀ + W·dM·Wᵀ, and α = Aᵀ·Z = M·du,
//     dm = dM·u + α,            dF' = dF + αᵀu + uᵀdm,
//     dPZ' = dPZ + A·u + W·dm,  dK' = dK + ∂T·W·m + T·A·u + T·W·dm,
//     dM' = dM − (dm·mᵀ + m·dmᵀ)/F' + m·mᵀ·dF'/F'²,
//     A' = (∂T·W)·M' + T·A − (T·A·u)·mᵀ/F' − dK·mᵀ/F' − K·αᵀ/F
//          + K·mᵀ·(αᵀu + dF)/(F·F'),
// which needs no inverse of M (obtained from dW' = ∂T·W + T·dW − dK·uᵀ/F −
// K·duᵀ/F + K·uᵀ·dF/F² with M' = M·(I − u·mᵀ/F') and uᵀM' = mᵀ·F/F').
struct LowRankDerivative {
    MatrixXd a, a_next;        // A and its successor (k × r)
    MatrixXd dm_mat;           // dM (r × r)
    VectorXd dpz, dgain;       // d(P·Z), dK of the current step
    double df = 0.0;           // dF of the current step
};

// The k-vector products of one factored derivative step, column by column:
// va = A·u, vb = (T·A)·u, dpz += W·dm + va, dgain += (T·W)·dm + vb, for k × r
// column-major A, T·A, W and T·W.
TEMBREL_MULTIVERSION void factored_vectors(Eigen::Index k, Eigen::Index r, const double* a,
                                           const double* ta, const double* w, const double* tw,
                                           const double* u, const double* dm, double* va,
                                           double* vb, double* dpz, double* dgain) {
    for (Eigen::Index x = 0; x < k; ++x) va[x] = vb[x] = 0.0;
    for (Eigen::Index j = 0; j < r; ++j) {
        const double uj = u[j], dmj = dm[j];
        const double* a_col = a + j * k;
        const double* ta_col = ta + j * k;
        const double* w_col = w + j * k;
        const double* tw_col = tw + j * k;
        for (Eigen::Index x = 0; x < k; ++x) {
            va[x] += a_col[x] * uj;
            vb[x] += ta_col[x] * uj;
            dpz[x] += w_col[x] * dmj;
            dgain[x] += tw_col[x] * dmj;
        }
    }
    for (Eigen::Index x = 0; x < k; ++x) {
        dpz[x] += va[x];
        dgain[x] += vb[x];
    }
}

// The rank-one corrections of A' (k × r, holding T·A and the ∂T terms):
// column j gains −(vb + vc)·m_j/F' + g·(m_j·km − α_j/F).
TEMBREL_MULTIVERSION void factored_a_update(Eigen::Index k, Eigen::Index r, double* a_next,
                                            const double* vb, const double* vc, const double* g,
                                            const double* m, const double* alpha, double f,
                                            double f_new, double km) {
    for (Eigen::Index j = 0; j < r; ++j) {
        const double mj = m[j] / f_new, gj = m[j] * km - alpha[j] / f;
        double* col = a_next + j * k;
        for (Eigen::Index x = 0; x < k; ++x) col[x] += -(vb[x] + vc[x]) * mj + g[x] * gj;
    }
}

// The steady tail of a small system (K states) for a ScoreSums sink, from
// step t0. With the steady gain the mean and every derivative follow
// x ← L·x + (terms free of x), L = T·(I − PZ·Zᵀ/F):
//     a  ← L·a + T·PZ·(y − d)/F + c,
//     da ← L·da + T·dPZ·v/F − T·PZ·(dd/F + dF·v/F²) + ∂T·a_f + dc,
// with dv = −dd − Z·da. K is a compile-time size, so every product unrolls,
// and the parameters' chains are independent, so they overlap.
template <int K>
double small_steady_tail(std::span<const double> y, std::size_t t0, std::size_t burn,
                         const StateSpace& system, const SystemDerivatives& derivs,
                         const VectorXd& a0, const VectorXd& pz_star, double f_star,
                         const std::vector<VectorXd>& da, const std::vector<VectorXd>& dpz,
                         std::span<const double> df, ScoreSums& sink) {
    using Vec = Eigen::Matrix<double, K, 1>;
    using Mat = Eigen::Matrix<double, K, K>;
    const std::size_t n = y.size(), np = derivs.n_params;
    const double inv_f = 1.0 / f_star;
    const Mat t_mat = system.transition;
    const Vec z = system.design;
    const Vec pzs = pz_star;
    const Vec tpz = t_mat * pzs;
    const Mat l_mat = t_mat - tpz * (z.transpose() * inv_f);
    const bool use_c = static_cast<std::size_t>(system.state_intercept.size()) == n * K;
    const auto n_d = static_cast<std::size_t>(system.obs_intercept.size());

    struct Derivative {
        Vec x, tdpz;
        double df_f2, s_v_dv;
    };
    std::vector<Derivative> ds(np);
    for (std::size_t i = 0; i < np; ++i)
        ds[i] = Derivative{da[i], t_mat * dpz[i], df[i] * inv_f * inv_f, 0.0};

    Vec a = a0, a_f;
    double sum_vv = 0.0, sum_vf2 = 0.0;
    for (std::size_t t = t0; t < n; ++t) {
        const double d_t = t < n_d ? system.obs_intercept[static_cast<Eigen::Index>(t)] : 0.0;
        const double v = y[t] - z.dot(a) - d_t;
        const double vf = v * inv_f;
        const bool counts = t >= burn;
        if (counts) {
            sum_vv += v * vf;
            sum_vf2 += vf * vf;
        }
        a_f = a + pzs * vf;
        for (std::size_t i = 0; i < np; ++i) {
            Derivative& d = ds[i];
            const auto& dd_col = derivs.d_obs_intercept[i];
            const double dd = t < dd_col.size() ? dd_col[t] : 0.0;
            if (counts) d.s_v_dv += vf * (-dd - z.dot(d.x));
            Vec next = l_mat * d.x + d.tdpz * vf - tpz * (dd * inv_f + d.df_f2 * v);
            for (const auto& e : derivs.d_transition[i]) next[e.row] += e.value * a_f[e.col];
            const auto& dc = derivs.d_state_intercept[i];
            if (dc.size() == n * K) next += Eigen::Map<const Vec>(dc.data() + t * K);
            d.x = next;
        }
        Vec a_next = l_mat * a + tpz * ((y[t] - d_t) * inv_f);
        if (use_c) a_next += Eigen::Map<const Vec>(system.state_intercept.data() + t * K);
        a = a_next;
    }
    const std::size_t first = std::max(t0, burn);
    const double counted = n > first ? static_cast<double>(n - first) : 0.0;
    for (std::size_t i = 0; i < np; ++i) {
        sink.sum_v_dv[i] += ds[i].s_v_dv;
        sink.sum_v2_df[i] += sum_vf2 * df[i];
        sink.sum_df[i] += counted * inv_f * df[i];
    }
    return sum_vv;
}

// With `value`, the pass also accumulates the log-likelihood sums exactly as
// the likelihood pass does (same steps, same arithmetic, and the filter's own
// steady tail), so that the value it gives equals `kalman_loglike` bit for bit.
template <class Sink>
double tlkf_pass_impl(std::span<const double> y, const StateSpace& system, const KalmanInit& init,
                      const SystemDerivatives& derivs, Sink& sink, bool low_rank,
                      bool& fell_back, detail::LikelihoodSums* value) {
    fell_back = false;
    const std::size_t n = y.size();
    const std::size_t k = system.k_states;
    const auto ki = static_cast<Eigen::Index>(k);
    const std::size_t np = derivs.n_params;
    const std::size_t burn = init.burn;
    TEMBREL_ENSURE(init.a0.size() == ki && init.P0.rows() == ki);
    TEMBREL_ENSURE(derivs.d_transition.size() == np && derivs.d_rqr.size() == np);

    const MatrixXd& T = system.transition;
    const VectorXd& Z = system.design;
    const MatrixXd rqr = system.selection * system.state_cov * system.selection.transpose();
    const SparseT sparse_t = SparseT::from_dense(T);
    const SparseZ sparse_z = SparseZ::from_dense(Z);
    const KalmanStrategy strategy = KalmanStrategy::choose(sparse_t);
    MatrixXd transition_t;
    if (strategy.kind == KalmanStrategy::Kind::Dense) transition_t = T.transpose();

    // Filter state, as in kalman_core.
    VectorXd a = init.a0, a_next(ki), a_f(ki);
    MatrixXd P = init.P0, P_next(ki, ki), work(ki, ki);
    VectorXd pz(ki), gain(ki), pz_new(ki), pz_star(ki), column(ki), tmp(ki);
    SteadyStateTest steady(k);

    // Derivatives, one per parameter; every buffer is sized here.
    std::vector<VectorXd> da(np, VectorXd::Zero(ki));
    std::vector<MatrixXd> dP(np, MatrixXd::Zero(ki, ki));
    std::vector<VectorXd> dpz(np, VectorXd::Zero(ki));
    std::vector<double> dv(np, 0.0), df(np, 0.0);
    // The scalar steady tail's filter path and per-parameter numbers.
    // Every entry is written before it is read, so the buffers start uninitialised.
    auto tail_v = std::make_unique_for_overwrite<double[]>(k == 1 ? n : 0);
    auto tail_af = std::make_unique_for_overwrite<double[]>(k == 1 ? n : 0);
    // The value's share of the steady tail, run once on a copy of the mean.
    bool value_tail_done = false;
    // Larger systems with a ScoreSums sink run their steady tail in reverse
    // mode (below); it keeps the columns of the mean that ∂T reads.
    const bool adjoint_tail = std::is_same_v<Sink, ScoreSums> && k > 4;
    std::vector<Eigen::Index> af_cols;
    if (adjoint_tail)
        for (const auto& triples : derivs.d_transition)
            for (const auto& e : triples)
                if (std::find(af_cols.begin(), af_cols.end(), e.col) == af_cols.end())
                    af_cols.push_back(e.col);
    auto tail_innovations =
        std::make_unique_for_overwrite<double[]>(value != nullptr || adjoint_tail ? n : 0);
    VectorXd tail_a(ki), tail_next(ki), tail_gain(ki);
    std::vector<double> dt_sum(k == 1 ? np : 0), da_sum(k == 1 ? np : 0);
    MatrixXd dP_next(ki, ki);

    // Derivatives of the stationary start: the covariance block solves
    // X = T_b X T_bᵀ + ∂T_b P_b T_bᵀ + T_b P_b ∂T_bᵀ + ∂(RQR)_b, and the mean
    // block μ = (I − T_b)⁻¹ c_b solves (I − T_b) ∂μ = ∂T_b μ + ∂c_b.
    if (init.kind == KalmanInit::Kind::Stationary && init.stationary_states > 0) {
        const auto s0 = static_cast<Eigen::Index>(init.diffuse_states);
        const auto x = static_cast<Eigen::Index>(init.stationary_states);
        const MatrixXd t_b = T.block(s0, s0, x, x);
        const MatrixXd p_b = init.P0.block(s0, s0, x, x);
        const VectorXd mu = init.a0.segment(s0, x);
        const bool has_mean = !mu.isZero(0.0);
        // The covariance blocks solve one Lyapunov equation per parameter with
        // the same T_b, so they are solved together.
        std::vector<std::size_t> lyapunov_params;
        std::vector<MatrixXd> lyapunov_rhs;
        Eigen::PartialPivLU<MatrixXd> i_minus_t;
        if (has_mean) i_minus_t.compute(MatrixXd::Identity(x, x) - t_b);
        for (std::size_t i = 0; i < np; ++i) {
            // ∂T_b has a few nonzeros (the triples inside the block): row r of
            // M = ∂T_b·P_b·T_bᵀ gains v·(T_b·P_b[:, c])ᵀ for a triple (r, c, v),
            // and the triples of one parameter share their column.
            MatrixXd c = MatrixXd::Zero(x, x);
            bool moves_t = false;
            Eigen::Index last_col = -1;
            VectorXd tp_col(x);
            for (const auto& e : derivs.d_transition[i]) {
                if (e.row < s0 || e.row >= s0 + x || e.col < s0 || e.col >= s0 + x) continue;
                if (e.col != last_col) {
                    tp_col.noalias() = t_b * p_b.col(e.col - s0);
                    last_col = e.col;
                }
                c.row(e.row - s0) += e.value * tp_col.transpose();
                moves_t = true;
            }
            bool touched = false;
            if (moves_t) {
                c += c.transpose().eval();
                touched = true;
            }
            if (derivs.d_rqr[i]) {
                c += derivs.d_rqr[i]->block(s0, s0, x, x);
                touched = true;
            }
            if (touched) {
                lyapunov_params.push_back(i);
                lyapunov_rhs.push_back(std::move(c));
            }
            if (has_mean) {
                VectorXd rhs = VectorXd::Zero(x);
                for (const auto& e : derivs.d_transition[i])
                    if (e.row >= s0 && e.row < s0 + x && e.col >= s0 && e.col < s0 + x)
                        rhs[e.row - s0] += e.value * mu[e.col - s0];
                const auto& dc = derivs.d_state_intercept[i];
                if (dc.size() >= k)
                    for (Eigen::Index j = 0; j < x; ++j) rhs[j] += dc[static_cast<std::size_t>(s0 + j)];
                if (!rhs.isZero(0.0)) da[i].segment(s0, x) = i_minus_t.solve(rhs);
            }
        }
        auto solved = solve_lyapunov_general_many(t_b, std::move(lyapunov_rhs));
        for (std::size_t j = 0; j < lyapunov_params.size(); ++j)
            if (solved[j]) dP[lyapunov_params[j]].block(s0, s0, x, x) = *solved[j];
    }

    const bool use_c = static_cast<std::size_t>(system.state_intercept.size()) == n * k;
    const auto n_d = static_cast<std::size_t>(system.obs_intercept.size());
    auto d_obs = [&](std::size_t i, std::size_t t) {
        const auto& dd = derivs.d_obs_intercept[i];
        return t < dd.size() ? dd[t] : 0.0;
    };
    // da_i ← T·da_i + ∂T_i·a_src + dc_i(t).
    auto predict_mean_derivative = [&](std::size_t i, const VectorXd& a_src, std::size_t t) {
        if (k == 1) {
            // Scalar models: one multiply-add and the intercept derivative.
            double next = T(0, 0) * da[i][0];
            for (const auto& e : derivs.d_transition[i]) next += e.value * a_src[e.col];
            const auto& dc = derivs.d_state_intercept[i];
            if (dc.size() == n) next += dc[t];
            da[i][0] = next;
            return;
        }
        strategy.predict_state(T, sparse_t, da[i].data(), nullptr, tmp.data());
        for (const auto& e : derivs.d_transition[i]) tmp[e.row] += e.value * a_src[e.col];
        const auto& dc = derivs.d_state_intercept[i];
        if (dc.size() == n * k)
            for (std::size_t x = 0; x < k; ++x) tmp[static_cast<Eigen::Index>(x)] += dc[t * k + x];
        da[i].swap(tmp);
    };

    double sum_v2_f = 0.0;
    bool converged = false;
    double f_star = 0.0;

    // Scalar models in the steady state, from step t0 on. The filter no longer
    // depends on the parameters' derivatives, so it runs first, keeping v and
    // the updated mean; then each derivative runs alone. With dv = −dd − Z·da,
    //     da ← T·(da + dPZ·v/F + PZ·(dv/F − dF·v/F²)) + ∂T·a_f + dc
    // is da ← decay·da + (terms free of da): one multiply-add per step on the
    // chain of each da, and the sums of a ScoreSums sink stay in registers.
    auto scalar_steady_tail = [&](std::size_t t0, double pzs, double f_s, double& sum_v2) {
        const double tt = T(0, 0), z = Z[0];
        const double inv_f = 1.0 / f_s;
        const double decay = tt * (1.0 - pzs * z * inv_f);
        // The filter's own steady tail gives the innovations, and with `value`
        // its sums bit for bit. The mean before each update is recovered from
        // v = y − z·a − d (z ≠ 0: a scalar state is the observation itself).
        TEMBREL_ENSURE(z != 0.0);
        detail::LikelihoodSums local;
        detail::LikelihoodSums& tail_sums = value != nullptr ? *value : local;
        const double v2_before = tail_sums.sum_v2_f;
        strategy.predict_state(T, sparse_t, pz_star.data(), nullptr, tail_gain.data());
        tail_a[0] = a[0];
        detail::run_steady_tail({y.data(), system.obs_intercept.data(), n_d,
                                 use_c ? system.state_intercept.data() : nullptr, burn, f_s,
                                 std::log(f_s), inv_f},
                                t0, n, system, sparse_t, sparse_z, strategy, tail_gain, tail_a,
                                tail_next, tail_v.get(), tail_sums);
        value_tail_done = true;
        sum_v2 += tail_sums.sum_v2_f - v2_before;
        double sum_vf2 = 0.0;
        for (std::size_t t = t0; t < n; ++t) {
            const double d_t = t < n_d ? system.obs_intercept[static_cast<Eigen::Index>(t)] : 0.0;
            const double vf = tail_v[t] * inv_f;
            if (t >= burn) sum_vf2 += vf * vf;
            tail_af[t] = (y[t] - d_t - tail_v[t]) / z + pzs * vf;
        }
        const std::size_t first = std::max(t0, burn);
        const double counted = n > first ? static_cast<double>(n - first) : 0.0;
        auto free_term = [&](std::size_t i, std::size_t t, double dt_i, double dpz_i, double df_f2) {
            const auto& dc = derivs.d_state_intercept[i];
            const double vf = tail_v[t] * inv_f;
            return tt * (dpz_i * vf - pzs * (d_obs(i, t) * inv_f + df_f2 * tail_v[t])) +
                   dt_i * tail_af[t] + (dc.size() == n ? dc[t] : 0.0);
        };
        if constexpr (std::is_same_v<Sink, ScoreSums>) {
            for (std::size_t i = 0; i < np; ++i) {
                double dt_i = 0.0;
                for (const auto& e : derivs.d_transition[i]) dt_i += e.value;
                const double dpz_i = dpz[i][0], df_f2 = df[i] * inv_f * inv_f;
                double da_i = da[i][0], s_v_dv = 0.0;
                for (std::size_t t = t0; t < n; ++t) {
                    const double dv_i = -d_obs(i, t) - z * da_i;
                    if (t >= burn) s_v_dv += tail_v[t] * inv_f * dv_i;
                    da_i = decay * da_i + free_term(i, t, dt_i, dpz_i, df_f2);
                }
                // The variance and its derivative are constant over the tail.
                sink.sum_v_dv[i] += s_v_dv;
                sink.sum_v2_df[i] += sum_vf2 * df[i];
                sink.sum_df[i] += counted * inv_f * df[i];
            }
        } else {
            for (std::size_t i = 0; i < np; ++i) {
                dt_sum[i] = 0.0;
                for (const auto& e : derivs.d_transition[i]) dt_sum[i] += e.value;
                da_sum[i] = da[i][0];
            }
            for (std::size_t t = t0; t < n; ++t) {
                for (std::size_t i = 0; i < np; ++i) dv[i] = -d_obs(i, t) - z * da_sum[i];
                if (t >= burn) sink.record(dv, df, tail_v[t], inv_f);
                for (std::size_t i = 0; i < np; ++i)
                    da_sum[i] = decay * da_sum[i] +
                                free_term(i, t, dt_sum[i], dpz[i][0], df[i] * inv_f * inv_f);
            }
        }
    };

    // After the burn-in the covariance and its derivatives may move in the
    // factored form, exactly where the likelihood pass switches.
    bool try_low_rank = low_rank && strategy.kind == KalmanStrategy::Kind::Sparse && np > 0;
    const Eigen::Index max_rank = std::max<Eigen::Index>(1, ki / 4);
    detail::LowRankState lr;
    std::vector<LowRankDerivative> lrd;
    bool lr_active = false;
    double f_lr = 0.0;
    std::vector<MatrixXd> dP_start;
    MatrixXd w_old;
    VectorXd gain_old(ki), vec_a(ki), vec_b(ki), vec_c(ki);
    VectorXd alpha_buf(max_rank), dm_buf(max_rank);
    // The rank-two coefficients of the covariance-derivative update.
    VectorXd alpha_buf_k(ki), beta_buf(ki);

    // At the switch (after step t, with P = P_t, P_next = P_{t+1}, and dP the
    // derivatives of P_{t+1}, dP_start those of P_t): with W = Q orthonormal,
    // dδ = dP_{t+1} − dP_t splits into dM = Qᵀ·dδ·Q and A = (I − Q·Qᵀ)·dδ·Q.
    // The current step's dF, d(P·Z) and dK = ∂T·P·Z + T·d(P·Z) seed the recursion.
    auto start_low_rank = [&]() {
        const Eigen::Index r = lr.rank;
        lrd.assign(np, LowRankDerivative{});
        MatrixXd d_delta(ki, ki), dq(ki, r);
        for (std::size_t i = 0; i < np; ++i) {
            LowRankDerivative& ld = lrd[i];
            d_delta = dP[i] - dP_start[i];
            dq.noalias() = d_delta * lr.w;
            ld.dm_mat = lr.w.transpose() * dq;
            ld.dm_mat = (0.5 * (ld.dm_mat + ld.dm_mat.transpose())).eval();
            ld.a = dq - lr.w * ld.dm_mat;
            ld.a_next.resize(ki, r);
            ld.dpz = dpz[i];
            ld.df = df[i];
            ld.dgain.resize(ki);
            strategy.predict_state(T, sparse_t, dpz[i].data(), nullptr, ld.dgain.data());
            for (const auto& e : derivs.d_transition[i]) ld.dgain[e.row] += e.value * pz[e.col];
        }
        w_old.resize(ki, r);
    };

    // One factored step of the filter quantities and of every derivative.
    auto advance_low_rank = [&](double f) {
        const Eigen::Index r = lr.rank;
        w_old = lr.w;
        gain_old = gain;
        lr.advance(sparse_t, sparse_z, f_lr, pz, gain);
        const double f_new = f_lr;
        const VectorXd& u = lr.u;
        const VectorXd& m = lr.m;
        const MatrixXd& tw_old = lr.tw;
        const MatrixXd& m_new = lr.m_mat;
        auto alpha = alpha_buf.head(r);
        auto dm = dm_buf.head(r);
        for (std::size_t i = 0; i < np; ++i) {
            LowRankDerivative& ld = lrd[i];
            for (Eigen::Index j = 0; j < r; ++j) alpha[j] = sparse_z.dot(ld.a.col(j).data());
            // The products below have r ≤ k/4 columns: plain loops, which for
            // such shapes beat the general matrix products.
            double alpha_u = 0.0, u_dm = 0.0;
            for (Eigen::Index q = 0; q < r; ++q) {
                double acc = alpha[q];
                for (Eigen::Index j = 0; j < r; ++j) acc += ld.dm_mat(q, j) * u[j];
                dm[q] = acc;
                alpha_u += alpha[q] * u[q];
                u_dm += u[q] * acc;
            }
            const double df_new = ld.df + alpha_u + u_dm;
            // T·A first (A' starts from it), then vec_a = A·u, vec_b = T·A·u,
            // vec_c = old dK (kept for A'), and
            // dPZ' = dPZ + A·u + W·dm, dK' = dK + T·A·u + T·W·dm (+ ∂T·W·m below),
            // column by column so that the loops over the states vectorise.
            for (Eigen::Index j = 0; j < r; ++j)
                sparse_t.apply(ld.a.col(j).data(), ld.a_next.col(j).data());
            vec_c = ld.dgain;
            factored_vectors(ki, r, ld.a.data(), ld.a_next.data(), w_old.data(), tw_old.data(),
                             u.data(), dm.data(), vec_a.data(), vec_b.data(), ld.dpz.data(),
                             ld.dgain.data());
            // A' = T·A + (∂T·W)·M' − (T·A·u + dK)·mᵀ/F' − K·αᵀ/F + K·mᵀ·(αᵀu + dF)/(F·F').
            // ∂T·W has nonzero rows only at the triples' rows: row `row` gains
            // value × row `col` of W.
            for (const auto& e : derivs.d_transition[i]) {
                double wm = 0.0;
                for (Eigen::Index j = 0; j < r; ++j) wm += w_old(e.col, j) * m[j];
                ld.dgain[e.row] += e.value * wm;
                for (Eigen::Index j = 0; j < r; ++j) {
                    double wn = 0.0;
                    for (Eigen::Index q = 0; q < r; ++q) wn += w_old(e.col, q) * m_new(q, j);
                    ld.a_next(e.row, j) += e.value * wn;
                }
            }
            factored_a_update(ki, r, ld.a_next.data(), vec_b.data(), vec_c.data(),
                              gain_old.data(), m.data(), alpha.data(), f, f_new,
                              (alpha_u + ld.df) / (f * f_new));
            ld.a.swap(ld.a_next);
            // dM' = dM − (dm·mᵀ + m·dmᵀ)/F' + m·mᵀ·dF'/F'².
            const double w2 = df_new / (f_new * f_new);
            for (Eigen::Index j = 0; j < r; ++j)
                for (Eigen::Index q = 0; q < r; ++q)
                    ld.dm_mat(q, j) += -(dm[q] * m[j] + m[q] * dm[j]) / f_new + m[q] * m[j] * w2;
            ld.df = df_new;
        }
    };


    // The steady tail of a larger system for a ScoreSums sink, from step t0,
    // in reverse mode. With the gain frozen every derivative of the mean obeys
    //     da_{t+1} = L·da_t + b_t,  L = T − g·Zᵀ/F,  g = T·PZ,
    //     b_t = T·dPZ·v_t/F − g·(dd_t/F + dF·v_t/F²) + ∂T·a_{f,t} + dc_t,
    // and the score needs only Σ_t w_t·Zᵀda_t with w_t = v_t/F. With the
    // adjoint λ_t = L'λ_{t+1} + Z·w_t (λ_n = 0) that sum is
    //     λ_{t0}ᵀda_{t0} + Σ_t λ_{t+1}ᵀb_t,
    // whose terms reduce to dot products with sums shared by all parameters:
    // one backward pass replaces a forward pass per parameter.
    const bool sparse_steps = strategy.kind == KalmanStrategy::Kind::Sparse;
    // Its buffers are sized before the pass, so that a pass allocates once
    // whether or not it reaches the steady state.
    std::vector<double> adj_mean_cols(adjoint_tail ? n * af_cols.size() : 0);
    std::vector<double> adj_param(adjoint_tail ? np : 0);
    const Eigen::Index adj_k = adjoint_tail ? ki : 0;
    VectorXd adj_lambda(adj_k), adj_t_lambda(adj_k), adj_tdpz(adj_k);
    auto adjoint_steady_tail = [&](std::size_t t0, ScoreSums& scores) {
        const double inv_f = 1.0 / f_star;
        const std::size_t n_cols = af_cols.size();
        // The filter's own tail gives the innovations and the means at the
        // columns ∂T reads (and, with `value`, its sums bit for bit).
        detail::LikelihoodSums local;
        tail_a = a;
        strategy.predict_state(T, sparse_t, pz_star.data(), nullptr, tail_gain.data());
        detail::run_steady_tail({y.data(), system.obs_intercept.data(), n_d,
                                 use_c ? system.state_intercept.data() : nullptr, burn, f_star,
                                 std::log(f_star), inv_f},
                                t0, n, system, sparse_t, sparse_z, strategy, tail_gain, tail_a,
                                tail_next, tail_innovations.get(), value != nullptr ? *value : local,
                                af_cols, adj_mean_cols.data() + t0 * n_cols);
        value_tail_done = true;
        const VectorXd& g = tail_gain;
        // a_{f,t} = a_t + PZ·v_t/F at a column that ∂T reads.
        auto af_at = [&](std::size_t t, Eigen::Index col) {
            const std::size_t j = static_cast<std::size_t>(
                std::find(af_cols.begin(), af_cols.end(), col) - af_cols.begin());
            return adj_mean_cols[t * n_cols + j] + pz_star[col] * (tail_innovations[t] * inv_f);
        };

        // Backward: λ, and the sums that the parameters share.
        adj_lambda.setZero();
        adj_tdpz.setZero();               // Σ_t (v_t/F)·Tᵀλ_{t+1}
        double beta_v = 0.0;              // Σ_t (gᵀλ_{t+1})·v_t/F²
        double sum_w2 = 0.0, sum_v2 = 0.0, counted = 0.0;
        std::fill(adj_param.begin(), adj_param.end(), 0.0);  // the per-parameter sums
        for (std::size_t t = n; t-- > t0;) {
            const double v = tail_innovations[t];
            const double w = t >= burn ? v * inv_f : 0.0;
            if (t >= burn) {
                sum_w2 += w * w;
                sum_v2 += v * v * inv_f;
                counted += 1.0;
            }
            // adj_lambda holds λ_{t+1} here.
            if (sparse_steps) {
                sparse_t.apply_transposed(adj_lambda.data(), adj_t_lambda.data());
            } else {
                adj_t_lambda.noalias() = T.transpose() * adj_lambda;
            }
            const double beta = g.dot(adj_lambda);
            adj_tdpz += (v * inv_f) * adj_t_lambda;
            beta_v += beta * v * inv_f * inv_f;
            for (std::size_t i = 0; i < np; ++i) {
                double term = -w * d_obs(i, t) + beta * d_obs(i, t) * inv_f;
                for (const auto& e : derivs.d_transition[i])
                    term -= e.value * adj_lambda[e.row] * af_at(t, e.col);
                const auto& dc = derivs.d_state_intercept[i];
                if (dc.size() == n * k)
                    term -= Eigen::Map<const VectorXd>(dc.data() + t * k, ki).dot(adj_lambda);
                adj_param[i] += term;
            }
            // λ_t = Tᵀλ_{t+1} − Z·(gᵀλ_{t+1})/F + Z·w_t.
            adj_lambda.swap(adj_t_lambda);
            for (const auto& [idx, zv] : sparse_z.entries)
                adj_lambda[idx] += zv * (w - beta * inv_f);
        }
        for (std::size_t i = 0; i < np; ++i) {
            const double s_v_dv = adj_param[i] - adj_lambda.dot(da[i]) -
                                  adj_tdpz.dot(dpz[i]) + df[i] * beta_v;
            scores.sum_v_dv[i] += s_v_dv;
            scores.sum_v2_df[i] += sum_w2 * df[i];
            scores.sum_df[i] += counted * inv_f * df[i];
        }
        return sum_v2;
    };

    for (std::size_t t = 0; t < n; ++t) {
        const double d_t = t < n_d ? system.obs_intercept[static_cast<Eigen::Index>(t)] : 0.0;
        const double v = y[t] - sparse_z.dot(a.data()) - d_t;
        const double* c_t = use_c ? system.state_intercept.data() + t * k : nullptr;
        for (std::size_t i = 0; i < np; ++i) dv[i] = -d_obs(i, t) - sparse_z.dot(da[i].data());

        if (converged && value != nullptr && !value_tail_done && k != 1 && !adjoint_tail) {
            value_tail_done = true;
            tail_a = a;
            strategy.predict_state(T, sparse_t, pz_star.data(), nullptr, tail_gain.data());
            detail::run_steady_tail({y.data(), system.obs_intercept.data(), n_d,
                                     use_c ? system.state_intercept.data() : nullptr, burn, f_star,
                                     std::log(f_star), 1.0 / f_star},
                                    t, n, system, sparse_t, sparse_z, strategy, tail_gain, tail_a,
                                    tail_next, tail_innovations.get(), *value);
        }

        if (converged && k == 1) {
            scalar_steady_tail(t, pz_star[0], f_star, sum_v2_f);
            break;
        }
        if constexpr (std::is_same_v<Sink, ScoreSums>) {
            if (converged && k >= 2 && k <= 4) {
                auto tail = k == 2   ? small_steady_tail<2>
                            : k == 3 ? small_steady_tail<3>
                                     : small_steady_tail<4>;
                sum_v2_f += tail(y, t, burn, system, derivs, a, pz_star, f_star, da, dpz, df, sink);
                break;
            }
            if (converged && k > 4) {
                sum_v2_f += adjoint_steady_tail(t, sink);
                break;
            }
        }
        if (converged) {
            if (t >= burn) {
                sink.record(dv, df, v, 1.0 / f_star);
                sum_v2_f += v * v / f_star;
            }
            const double vf = v / f_star;
            const double inv_f = 1.0 / f_star;
            for (std::size_t x = 0; x < k; ++x)
                a_f[static_cast<Eigen::Index>(x)] =
                    a[static_cast<Eigen::Index>(x)] + pz_star[static_cast<Eigen::Index>(x)] * vf;
            for (std::size_t i = 0; i < np; ++i) {
                const double coef = dv[i] * inv_f - df[i] * v * inv_f * inv_f;
                double* dai = da[i].data();
                const double* dpzi = dpz[i].data();
                const double* pzs = pz_star.data();
                for (std::size_t x = 0; x < k; ++x) dai[x] += dpzi[x] * vf + pzs[x] * coef;
                predict_mean_derivative(i, a_f, t);
            }
            strategy.predict_state(T, sparse_t, a_f.data(), c_t, a_next.data());
            a.swap(a_next);
            continue;
        }

        const double f = lr_active ? f_lr : strategy.compute_pz_and_f(P, Z, sparse_z, pz);
        if (lr_active && f <= 0.0) {
            fell_back = true;
            return 0.0;
        }
        if (!(f <= 0.0)) {
            // Regular step (a NaN variance also takes it, and yields a NaN score).
            for (std::size_t i = 0; i < np; ++i) {
                if (lr_active) {
                    dpz[i] = lrd[i].dpz;
                } else {
                    sparse_z.product(dP[i], dpz[i]);
                }
                df[i] = sparse_z.dot(dpz[i].data());
            }
            if (t >= burn) {
                sink.record(dv, df, v, 1.0 / f);
                sum_v2_f += v * v * (1.0 / f);
                if (value != nullptr) value->regular(v, f);
            }
            const double vf = v / f;
            a_f = a + pz * vf;
            for (std::size_t i = 0; i < np; ++i) {
                da[i] += dpz[i] * vf + pz * (dv[i] / f - df[i] * v / (f * f));
                predict_mean_derivative(i, a_f, t);
            }
            const bool switching = !lr_active && try_low_rank && t >= burn;
            if (!lr_active) {
                strategy.predict_state(T, sparse_t, pz.data(), nullptr, gain.data());
                if (switching) dP_start = dP;
                // dP_{t+1} = T·dP_f·Tᵀ + ∂T·P_f·Tᵀ + T·P_f·∂Tᵀ + D with the update
                // dP_f = dP − (dPZ·PZᵀ + PZ·dPZᵀ)/F + PZ·PZᵀ·dF/F² carried through T:
                // T·dP_f·Tᵀ = T·dP·Tᵀ − (T·dPZ·gᵀ + g·(T·dPZ)ᵀ)/F + g·gᵀ·dF/F², g = T·PZ,
                // so neither the updated dP nor P_f is formed.
                // As rank-two terms: with h = T·dPZ, the update adds h·αᵀ + g·βᵀ,
                // α = −g/F and β = −h/F + g·dF/F².
                const double inv_f = 1.0 / f;
                for (Eigen::Index x = 0; x < ki; ++x) alpha_buf_k[x] = -gain[x] * inv_f;
                for (std::size_t i = 0; i < np; ++i) {
                    sparse_t.apply(dpz[i].data(), tmp.data());
                    const MatrixXd* d_rqr = derivs.d_rqr[i] ? &*derivs.d_rqr[i] : nullptr;
                    const double w2 = df[i] * inv_f * inv_f;
                    for (Eigen::Index x = 0; x < ki; ++x)
                        beta_buf[x] = -tmp[x] * inv_f + gain[x] * w2;
                    sparse_t.sandwich_rank_two(dP[i], d_rqr, tmp, alpha_buf_k, gain, beta_buf, work,
                                               dP_next);
                    // ∂T·P_f·Tᵀ + its transpose; T·P_f[:, j] = T·P[:, j] − g·PZ_j/F.
                    Eigen::Index last_col = -1;
                    for (const auto& e : derivs.d_transition[i]) {
                        if (e.col != last_col) {
                            sparse_t.apply(P.col(e.col).data(), column.data());
                            column -= gain * (pz[e.col] / f);
                            last_col = e.col;
                        }
                        for (Eigen::Index x = 0; x < ki; ++x) {
                            const double term = e.value * column[x];
                            dP_next(e.row, x) += term;
                            dP_next(x, e.row) += term;
                        }
                    }
                    dP[i].swap(dP_next);
                }
            }
            // The filter's own update and prediction, term for term.
            strategy.predict_state(T, sparse_t, a.data(), c_t, a_next.data());
            a_next += gain * vf;
            a.swap(a_next);

            if (lr_active) {
                advance_low_rank(f);
            } else {
                strategy.predict_updated_cov(T, transition_t, sparse_t, P, rqr, gain, f, work,
                                             P_next);
                if (switching) {
                    try_low_rank = false;
                    if (detail::factor_step(P_next, P, max_rank, work, lr)) {
                        start_low_rank();
                        lr_active = true;
                        f_lr = f;
                        advance_low_rank(f);
                    }
                    dP_start.clear();
                }
                P.swap(P_next);
            }

            if (t >= burn + STEADY_FIRST_TEST) {
                if (lr_active) {
                    pz_new = pz;
                } else {
                    sparse_z.product(P, pz_new);
                }
                if (steady.settled(pz_new) && !sparse_z.entries.empty()) {
                    const double f_candidate = sparse_z.dot(pz_new.data());
                    if (std::isfinite(f_candidate) && f_candidate > 0.0) {
                        converged = true;
                        f_star = f_candidate;
                        pz_star = pz_new;
                    }
                }
            }
            continue;
        }

        // Degenerate step, F ≤ 0: no update.
        if (t >= burn) {
            std::fill(df.begin(), df.end(), 0.0);
            sink.record(dv, df, v, DEGENERATE_F_INV);
            sum_v2_f += v * v * DEGENERATE_F_INV;
            if (value != nullptr) value->degenerate(v);
        }
        for (std::size_t i = 0; i < np; ++i) {
            predict_mean_derivative(i, a, t);
            compute_dp_predict(derivs.d_transition[i], derivs.d_rqr[i] ? &*derivs.d_rqr[i] : nullptr,
                               system, P, sparse_t, dP[i], work, column, dP_next);
            dP[i].swap(dP_next);
        }
        strategy.predict_state(T, sparse_t, a.data(), c_t, a_next.data());
        a.swap(a_next);
        strategy.predict_cov(T, transition_t, sparse_t, P, rqr, work, P_next);
        P.swap(P_next);
    }
    return sum_v2_f;
}

Result<double> score_scale(std::size_t n, std::size_t burn, double sum_v2_f,
                           bool concentrate_scale, const char* where) {
    if (!concentrate_scale) return 1.0;
    const double x = sum_v2_f / static_cast<double>(n - burn);
    if (!(x > 0.0))
        return fail(SarimaxError::data(std::string("concentrated sigma^2 <= 0 in ") + where +
                                       " computation"));
    return x;
}

// ∂ℓ/∂θ_i = ½·Σ v²F⁻²·dF_i/σ̂² − Σ v·F⁻¹·dv_i/σ̂² − ½·Σ F⁻¹·dF_i, with σ̂² = 1
// unless the scale is concentrated out.
std::vector<double> gradient_from_sums(const ScoreSums& sums, double scale) {
    std::vector<double> gradient(sums.sum_df.size());
    for (std::size_t i = 0; i < gradient.size(); ++i)
        gradient[i] = 0.5 * sums.sum_v2_df[i] / scale - sums.sum_v_dv[i] / scale - 0.5 * sums.sum_df[i];
    return gradient;
}

std::optional<SarimaxError> check_length(std::size_t n, std::size_t burn) {
    if (n > burn) return std::nullopt;
    return SarimaxError::data("Not enough observations: n=" + std::to_string(n) +
                              " <= burn=" + std::to_string(burn));
}

}  // namespace

namespace {
// The factored pass first; a non-positive variance in its factored phase
// reruns the pass with the plain recursion, which owns the treatment of such
// steps (as the likelihood pass does).
template <class Sink>
double tlkf_pass_with_fallback(std::span<const double> y, const StateSpace& system,
                               const KalmanInit& init, const SystemDerivatives& derivs, Sink& sink,
                               detail::LikelihoodSums* value = nullptr) {
    bool fell_back = false;
    const double sum_v2_f = tlkf_pass_impl(y, system, init, derivs, sink, true, fell_back, value);
    if (!fell_back) return sum_v2_f;
    sink.clear();
    if (value != nullptr) *value = detail::LikelihoodSums{};
    return tlkf_pass_impl(y, system, init, derivs, sink, false, fell_back, value);
}
}  // namespace

double tlkf_pass(std::span<const double> y, const StateSpace& system, const KalmanInit& init,
                 const SystemDerivatives& derivs, ScoreSums& sink) {
    return tlkf_pass_with_fallback(y, system, init, derivs, sink);
}

double tlkf_pass(std::span<const double> y, const StateSpace& system, const KalmanInit& init,
                 const SystemDerivatives& derivs, ObsRecords& sink) {
    return tlkf_pass_with_fallback(y, system, init, derivs, sink);
}

Result<std::vector<double>> score(std::span<const double> y, const StateSpace& system,
                                  const KalmanInit& init, const SarimaxConfig& config,
                                  const SarimaxParams& params, bool concentrate_scale,
                                  const ExogColumns* exog) {
    if (auto error = check_length(y.size(), init.burn)) return fail(std::move(*error));
    const SystemDerivatives derivs = precompute_derivatives(config, params, system, y.size(), exog);
    if (derivs.n_params == 0) return std::vector<double>{};
    ScoreSums sums(derivs.n_params);
    const double sum_v2_f = tlkf_pass(y, system, init, derivs, sums);
    auto x = score_scale(y.size(), init.burn, sum_v2_f, concentrate_scale, "score");
    if (!x) return fail(std::move(x.error()));
    return gradient_from_sums(sums, *x);
}

Result<std::pair<double, std::vector<double>>> loglike_and_score(
    std::span<const double> y, const StateSpace& system, const KalmanInit& init,
    const SarimaxConfig& config, const SarimaxParams& params, bool concentrate_scale,
    const ExogColumns* exog) {
    if (auto error = check_length(y.size(), init.burn)) return fail(std::move(*error));
    const SystemDerivatives derivs = precompute_derivatives(config, params, system, y.size(), exog);
    if (derivs.n_params == 0) {
        // Nothing to differentiate: the plain likelihood pass.
        auto out = kalman_loglike(y, system, init, concentrate_scale);
        if (!out) return fail(std::move(out.error()));
        return std::pair{out->loglike, std::vector<double>{}};
    }
    ScoreSums sums(derivs.n_params);
    detail::LikelihoodSums value;
    const double sum_v2_f = tlkf_pass_with_fallback(y, system, init, derivs, sums, &value);
    auto ll = detail::loglike_from_sums(value, y.size() - init.burn, concentrate_scale,
                                        system.state_cov(0, 0));
    if (!ll) return fail(std::move(ll.error()));
    auto x = score_scale(y.size(), init.burn, sum_v2_f, concentrate_scale, "score");
    if (!x) return fail(std::move(x.error()));
    return std::pair{ll->first, gradient_from_sums(sums, *x)};
}

Result<std::vector<std::vector<double>>> score_obs(std::span<const double> y,
                                                   const StateSpace& system,
                                                   const KalmanInit& init,
                                                   const SarimaxConfig& config,
                                                   const SarimaxParams& params,
                                                   bool concentrate_scale,
                                                   const ExogColumns* exog) {
    if (auto error = check_length(y.size(), init.burn)) return fail(std::move(*error));
    const SystemDerivatives derivs = precompute_derivatives(config, params, system, y.size(), exog);
    const std::size_t rows = y.size() - init.burn;
    if (derivs.n_params == 0) return std::vector<std::vector<double>>(rows);
    ObsRecords records;
    records.innovations.reserve(rows);
    records.inv_variances.reserve(rows);
    records.d_innovations.reserve(rows);
    records.d_variances.reserve(rows);
    const double sum_v2_f = tlkf_pass(y, system, init, derivs, records);
    auto x = score_scale(y.size(), init.burn, sum_v2_f, concentrate_scale, "score_obs");
    if (!x) return fail(std::move(x.error()));
    std::vector<std::vector<double>> out(records.innovations.size(),
                                         std::vector<double>(derivs.n_params));
    for (std::size_t t = 0; t < out.size(); ++t) {
        const double v = records.innovations[t], f_inv = records.inv_variances[t];
        for (std::size_t i = 0; i < derivs.n_params; ++i) {
            const double df = records.d_variances[t][i], dv = records.d_innovations[t][i];
            out[t][i] = 0.5 * (v * v * f_inv * f_inv * df / *x - f_inv * df) - f_inv * v * dv / *x;
        }
    }
    return out;
}

}  // namespace tembrel
