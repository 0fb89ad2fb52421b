#include "score.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <type_traits>

#include "filter_core.hpp"
#include "initialization.hpp"
#include "polynomial.hpp"
#include "scratch.hpp"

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
    SystemDerivatives d;
    precompute_derivatives_into(d, config, params, system, n, exog);
    return d;
}

void precompute_derivatives_into(SystemDerivatives& d, const SarimaxConfig& config,
                                 const SarimaxParams& params, const StateSpace& system,
                                 std::size_t n, const ExogColumns* exog) {
    TEMBREL_ENSURE(system.state_cov.size() >= 1);
    const std::size_t n_params = config.n_params();
    const std::size_t k = system.k_states;
    const std::size_t g = config.k_diff();
    const std::size_t r = config.k_order();
    const std::size_t s = config.s;
    // Every entry is emptied (keeping its storage) and filled again below;
    // R·Q·Rᵀ moves with the moving-average parameters and σ² only, and the
    // other parameters' entries of `d_rqr` are reset where they are visited.
    d.n_params = n_params;
    d.d_transition.resize(n_params);
    d.d_rqr.resize(n_params);
    d.d_obs_intercept.resize(n_params);
    d.d_state_intercept.resize(n_params);
    for (auto& v : d.d_transition) v.clear();
    for (auto& v : d.d_obs_intercept) v.clear();
    for (auto& v : d.d_state_intercept) v.clear();

    std::size_t i = 0;
    for (std::size_t j = 0; j < config.k_trend(); ++j, ++i) {
        d.d_rqr[i].reset();
        std::vector<double>& dc = d.d_state_intercept[i];
        dc.assign(n * k, 0.0);
        // The constant (of c and ct) moves every intercept by 1, the slope
        // (of t, and the second coefficient of ct) by t.
        const bool slope = config.trend_kind == Trend::t || j == 1;
        for (std::size_t t = 0; t < n; ++t) dc[t * k + g] = slope ? static_cast<double>(t) : 1.0;
    }
    for (std::size_t j = 0; j < config.n_exog; ++j, ++i) {
        d.d_rqr[i].reset();
        if (exog == nullptr) continue;
        TEMBREL_ENSURE(j < exog->size());
        d.d_obs_intercept[i] = (*exog)[j];
    }
    const std::vector<double> big_phi = make_seasonal_ar_poly(params.seasonal_ar, s);
    const std::vector<double> big_theta = make_seasonal_ma_poly(params.seasonal_ma, s);
    const std::vector<double> phi = make_ar_poly(params.ar);
    const std::vector<double> theta = make_ma_poly(params.ma);
    for (std::size_t j = 1; j <= config.p; ++j, ++i) {
        d.d_rqr[i].reset();
        d.d_transition[i] = ar_triples(polymul(unit_poly(config.p + 1, j, -1.0), big_phi), g, r);
    }
    for (std::size_t j = 1; j <= config.q; ++j, ++i)
        d.d_rqr[i] = ma_drqr(polymul(unit_poly(config.q + 1, j, 1.0), big_theta), system, g, r);
    for (std::size_t j = 1; j <= config.P; ++j, ++i) {
        d.d_rqr[i].reset();
        d.d_transition[i] = ar_triples(polymul(phi, unit_poly(config.P * s + 1, j * s, -1.0)), g, r);
    }
    for (std::size_t j = 1; j <= config.Q; ++j, ++i)
        d.d_rqr[i] = ma_drqr(polymul(theta, unit_poly(config.Q * s + 1, j * s, 1.0)), system, g, r);
    if (!config.concentrate_scale) {
        const auto col = system.selection.col(0);
        d.d_rqr[i] = col * col.transpose();
        ++i;
    }
    TEMBREL_ENSURE(i == n_params);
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
TEMBREL_MULTIVERSION void factored_vectors(Eigen::Index k, Eigen::Index r,
                                           const double* __restrict a,
                                           const double* __restrict ta,
                                           const double* __restrict w,
                                           const double* __restrict tw,
                                           const double* __restrict u,
                                           const double* __restrict dm, double* __restrict va,
                                           double* __restrict vb, double* __restrict dpz,
                                           double* __restrict dgain) {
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
TEMBREL_MULTIVERSION void factored_a_update(Eigen::Index k, Eigen::Index r,
                                            double* __restrict a_next,
                                            const double* __restrict vb,
                                            const double* __restrict vc,
                                            const double* __restrict g,
                                            const double* __restrict m,
                                            const double* __restrict alpha, double f,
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

// The buffers of a tangent-linear pass (`TangentLinearPass`), kept per
// thread from one pass to the next (`Scratch`).
struct TangentLinearBuffers {
    // Filter mean and scratch.
    VectorXd a, a_next, a_f, column, tmp;
    // Derivatives, one per parameter.
    std::vector<VectorXd> da, dpz;
    std::vector<MatrixXd> dp;
    std::vector<double> dv, df;
    // Whether θ_i moves the covariance (through T or RQR). The others (trend
    // and regression coefficients) keep dP_i, dPZ_i and dF_i at zero, and
    // their covariance-derivative steps are skipped.
    std::vector<char> moves_cov;
    MatrixXd dp_next, work;
    VectorXd tail_a, tail_next;
    // The scalar steady tail's filter path and per-parameter numbers; every
    // entry of the path is written before it is read.
    std::vector<double> tail_v, tail_af;
    std::vector<double> dt_sum, da_sum;
    std::vector<double> tail_innovations;
    // Larger systems with a ScoreSums sink run their steady tail in reverse
    // mode; it keeps the columns of the mean that ∂T reads.
    std::vector<Eigen::Index> af_cols;
    std::vector<double> adj_mean_cols, adj_param;
    VectorXd adj_lambda, adj_t_lambda, adj_tdpz;
    // The stationary start's blocks (`stationary_start`).
    MatrixXd t_b, p_b;
    VectorXd mu, tp_col, mean_rhs;
    std::vector<std::size_t> lyapunov_params;
    std::vector<MatrixXd> lyapunov_rhs;
    std::vector<char> lyapunov_solved;
    Eigen::PartialPivLU<MatrixXd> i_minus_t;
    // The factored form's derivatives, and its start's products.
    std::vector<LowRankDerivative> lrd;
    std::vector<MatrixXd> dp_start;
    MatrixXd d_delta, dq;
    VectorXd vec_a, vec_b, vec_c, alpha_buf, dm_buf;
    // The rank-two coefficients of the covariance-derivative update.
    VectorXd alpha_k, beta_k;

    // Buffers of a series' length are not kept beyond SHED_LENGTH values,
    // nor any of a large system (`SHED_ENTRIES`).
    static constexpr std::size_t SHED_LENGTH = std::size_t{1} << 16;
    void shed() {
        if (work.size() > SHED_ENTRIES) {
            *this = TangentLinearBuffers{};
            return;
        }
        for (auto* v : {&tail_v, &tail_af, &tail_innovations, &adj_mean_cols})
            if (v->size() > SHED_LENGTH) std::vector<double>().swap(*v);
    }
};

// The tangent-linear pass: the filter of the likelihood pass with, for every
// parameter θ_i, the derivatives da_i = ∂a/∂θ_i and dP_i = ∂P/∂θ_i of the
// predicted moments, and from them dv_i and dF_i of every counted step. Its
// regimes are those of the filter core; each step of each regime is a member
// below. With `value`, it also accumulates the log-likelihood sums exactly as
// the likelihood pass does (same steps, same arithmetic, and the filter's own
// steady tail), so that the value it gives equals `kalman_loglike` bit for bit.
template <class Sink>
class TangentLinearPass {
public:
    TangentLinearPass(const FilterSetup& setup, std::span<const double> y, const KalmanInit& init,
                      const SystemDerivatives& derivs, Sink& sink,
                      detail::LikelihoodSums* value);

    void before_step(std::size_t, const CovarianceRecursion&) {}
    std::size_t steady_step(std::size_t t, const CovarianceRecursion& cov);
    void degenerate_step(std::size_t t, const CovarianceRecursion& cov);
    void missing_step(std::size_t t, const CovarianceRecursion& cov);
    void regular_step(std::size_t t, const CovarianceRecursion& cov);
    void factored_start(const CovarianceRecursion& cov);
    void factored_step(const CovarianceRecursion& cov, double f_old);
    void factored_gap_step(const CovarianceRecursion& cov, double f_old);
    double shared_derivative_step(LowRankDerivative& ld, const detail::LowRankState& lr,
                                  Eigen::Index r, std::size_t i, double& alpha_u);

    /// Σ v²/F over the counted steps.
    [[nodiscard]] double sum_v2_f() const noexcept { return sum_v2_f_; }

private:
    static constexpr bool SUMS = std::is_same_v<Sink, ScoreSums>;

    void stationary_start(const KalmanInit& init);
    double measure(std::size_t t);
    double d_obs(std::size_t i, std::size_t t) const {
        const auto& dd = derivs_.d_obs_intercept[i];
        return t < dd.size() ? dd[t] : 0.0;
    }
    void predict_mean_derivative(std::size_t i, const VectorXd& a_src, std::size_t t);
    void predict_without_update(std::size_t t, const CovarianceRecursion& cov);
    void covariance_derivatives(const CovarianceRecursion& cov);
    void frozen_gain_step(std::size_t t, const CovarianceRecursion& cov);
    void value_tail(std::size_t t0, const CovarianceRecursion& cov);
    void scalar_steady_tail(std::size_t t0, const CovarianceRecursion& cov);
    void adjoint_steady_tail(std::size_t t0, const CovarianceRecursion& cov);

    const FilterSetup& setup_;
    const StateSpace& system_;
    std::span<const double> y_;
    const SystemDerivatives& derivs_;
    Sink& sink_;
    detail::LikelihoodSums* value_;
    const std::size_t n_, k_, np_, burn_;
    const Eigen::Index ki_;

    const bool adjoint_tail_;
    double sum_v2_f_ = 0.0;
    // The value's share of the steady tail is run once, on a copy of the mean;
    // with gaps, once per frozen stretch, which ends at `value_segment_end_`.
    bool value_tail_done_ = false;
    std::size_t value_segment_end_ = 0;
    // The buffers, this thread's from the last pass: the constructor sizes
    // them for this one.
    Scratch<TangentLinearBuffers> scratch_;
    TangentLinearBuffers& b_;
};

template <class Sink>
TangentLinearPass<Sink>::TangentLinearPass(const FilterSetup& setup, std::span<const double> y,
                                           const KalmanInit& init,
                                           const SystemDerivatives& derivs, Sink& sink,
                                           detail::LikelihoodSums* value)
    : setup_(setup),
      system_(setup.system),
      y_(y),
      derivs_(derivs),
      sink_(sink),
      value_(value),
      n_(setup.n),
      k_(setup.k),
      np_(derivs.n_params),
      burn_(setup.burn),
      ki_(static_cast<Eigen::Index>(setup.k)),
      adjoint_tail_(SUMS && k_ > 4),
      b_(*scratch_) {
    TEMBREL_ENSURE(derivs.d_transition.size() == np_ && derivs.d_rqr.size() == np_);
    b_.a = init.a0;
    for (VectorXd* v : {&b_.a_next, &b_.a_f, &b_.column, &b_.tmp, &b_.tail_a, &b_.tail_next,
                        &b_.vec_a, &b_.vec_b, &b_.vec_c, &b_.alpha_k, &b_.beta_k})
        v->resize(ki_);
    b_.da.resize(np_);
    b_.dpz.resize(np_);
    b_.dp.resize(np_);
    for (std::size_t i = 0; i < np_; ++i) {
        b_.da[i].setZero(ki_);
        b_.dpz[i].setZero(ki_);
        b_.dp[i].setZero(ki_, ki_);
    }
    b_.dv.assign(np_, 0.0);
    b_.df.assign(np_, 0.0);
    b_.moves_cov.resize(np_);
    for (std::size_t i = 0; i < np_; ++i)
        b_.moves_cov[i] = !derivs.d_transition[i].empty() || derivs.d_rqr[i].has_value();
    b_.dp_next.resize(ki_, ki_);
    b_.work.resize(ki_, ki_);
    b_.tail_v.resize(k_ == 1 ? n_ : 0);
    b_.tail_af.resize(k_ == 1 ? n_ : 0);
    b_.dt_sum.assign(k_ == 1 ? np_ : 0, 0.0);
    b_.da_sum.assign(k_ == 1 ? np_ : 0, 0.0);
    b_.af_cols.clear();
    if (adjoint_tail_)
        for (const auto& triples : derivs.d_transition)
            for (const auto& e : triples)
                if (std::find(b_.af_cols.begin(), b_.af_cols.end(), e.col) == b_.af_cols.end())
                    b_.af_cols.push_back(e.col);
    b_.tail_innovations.resize(value != nullptr || adjoint_tail_ ? n_ : 0);
    // The adjoint tail's buffers are sized before the pass, so that a pass
    // allocates at most once whether or not it reaches the steady state.
    b_.adj_mean_cols.resize(adjoint_tail_ ? n_ * b_.af_cols.size() : 0);
    b_.adj_param.resize(adjoint_tail_ ? np_ : 0);
    const Eigen::Index adj_k = adjoint_tail_ ? ki_ : 0;
    b_.adj_lambda.resize(adj_k);
    b_.adj_t_lambda.resize(adj_k);
    b_.adj_tdpz.resize(adj_k);
    // Across gaps the factored form may grow up to k columns.
    b_.alpha_buf.resize(std::max<Eigen::Index>(1, ki_));
    b_.dm_buf.resize(std::max<Eigen::Index>(1, ki_));
    stationary_start(init);
}

// Derivatives of the stationary start: the covariance block solves
// X = T_b X T_bᵀ + ∂T_b P_b T_bᵀ + T_b P_b ∂T_bᵀ + ∂(RQR)_b, and the mean
// block μ = (I − T_b)⁻¹ c_b solves (I − T_b) ∂μ = ∂T_b μ + ∂c_b.
template <class Sink>
void TangentLinearPass<Sink>::stationary_start(const KalmanInit& init) {
    if (init.kind != KalmanInit::Kind::Stationary || init.stationary_states == 0) return;
    const auto s0 = static_cast<Eigen::Index>(init.diffuse_states);
    const auto x = static_cast<Eigen::Index>(init.stationary_states);
    MatrixXd& t_b = b_.t_b;
    t_b = system_.transition.block(s0, s0, x, x);
    MatrixXd& p_b = b_.p_b;
    p_b = init.P0.block(s0, s0, x, x);
    VectorXd& mu = b_.mu;
    mu = init.a0.segment(s0, x);
    const bool has_mean = !mu.isZero(0.0);
    // The covariance blocks solve one Lyapunov equation per parameter with
    // the same T_b, so they are solved together.
    std::vector<std::size_t>& lyapunov_params = b_.lyapunov_params;
    std::vector<MatrixXd>& lyapunov_rhs = b_.lyapunov_rhs;
    lyapunov_params.clear();
    if (lyapunov_rhs.size() < np_) lyapunov_rhs.resize(np_);
    Eigen::PartialPivLU<MatrixXd>& i_minus_t = b_.i_minus_t;
    if (has_mean) i_minus_t.compute(MatrixXd::Identity(x, x) - t_b);
    VectorXd& tp_col = b_.tp_col;
    tp_col.resize(x);
    for (std::size_t i = 0; i < np_; ++i) {
        // ∂T_b has a few nonzeros (the triples inside the block): row r of
        // M = ∂T_b·P_b·T_bᵀ gains v·(T_b·P_b[:, c])ᵀ for a triple (r, c, v),
        // and the triples of one parameter share their column.
        MatrixXd& c = lyapunov_rhs[lyapunov_params.size()];
        c.setZero(x, x);
        bool moves_t = false;
        Eigen::Index last_col = -1;
        for (const auto& e : derivs_.d_transition[i]) {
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
        if (derivs_.d_rqr[i]) {
            c += derivs_.d_rqr[i]->block(s0, s0, x, x);
            touched = true;
        }
        if (touched) lyapunov_params.push_back(i);
        if (has_mean) {
            VectorXd& rhs = b_.mean_rhs;
            rhs.setZero(x);
            for (const auto& e : derivs_.d_transition[i])
                if (e.row >= s0 && e.row < s0 + x && e.col >= s0 && e.col < s0 + x)
                    rhs[e.row - s0] += e.value * mu[e.col - s0];
            const auto& dc = derivs_.d_state_intercept[i];
            if (dc.size() >= k_)
                for (Eigen::Index j = 0; j < x; ++j) rhs[j] += dc[static_cast<std::size_t>(s0 + j)];
            if (!rhs.isZero(0.0)) b_.da[i].segment(s0, x) = i_minus_t.solve(rhs);
        }
    }
    const std::span<MatrixXd> solutions(lyapunov_rhs.data(), lyapunov_params.size());
    solve_lyapunov_general_many_in_place(t_b, solutions, b_.lyapunov_solved);
    for (std::size_t j = 0; j < lyapunov_params.size(); ++j)
        if (b_.lyapunov_solved[j] != 0)
            b_.dp[lyapunov_params[j]].block(s0, s0, x, x) = solutions[j];
}

// v_t = y_t − Z·a_t − d_t and dv_i = −dd_i(t) − Z·da_i.
template <class Sink>
double TangentLinearPass<Sink>::measure(std::size_t t) {
    for (std::size_t i = 0; i < np_; ++i)
        b_.dv[i] = -d_obs(i, t) - setup_.sparse_z.dot(b_.da[i].data());
    return y_[t] - setup_.sparse_z.dot(b_.a.data()) - setup_.obs_intercept(t);
}

// da_i ← T·da_i + ∂T_i·a_src + dc_i(t).
template <class Sink>
void TangentLinearPass<Sink>::predict_mean_derivative(std::size_t i, const VectorXd& a_src,
                                                      std::size_t t) {
    if (k_ == 1) {
        // Scalar models: one multiply-add and the intercept derivative.
        double next = system_.transition(0, 0) * b_.da[i][0];
        for (const auto& e : derivs_.d_transition[i]) next += e.value * a_src[e.col];
        const auto& dc = derivs_.d_state_intercept[i];
        if (dc.size() == n_) next += dc[t];
        b_.da[i][0] = next;
        return;
    }
    setup_.predict(b_.da[i].data(), nullptr, b_.tmp.data());
    for (const auto& e : derivs_.d_transition[i]) b_.tmp[e.row] += e.value * a_src[e.col];
    const auto& dc = derivs_.d_state_intercept[i];
    if (dc.size() == n_ * k_)
        for (std::size_t x = 0; x < k_; ++x) b_.tmp[static_cast<Eigen::Index>(x)] += dc[t * k_ + x];
    b_.da[i].swap(b_.tmp);
}

// A step with F ≤ 0 takes no update, so da_i ← T·da_i + ∂T_i·a + dc_i and
// dP_i ← T·dP_i·Tᵀ + ∂T_i·P·Tᵀ + T·P·∂T_iᵀ + ∂(RQR)_i; its record carries
// the fixed variance and dF = 0.
template <class Sink>
void TangentLinearPass<Sink>::degenerate_step(std::size_t t, const CovarianceRecursion& cov) {
    const double v = measure(t);
    if (t >= burn_) {
        std::fill(b_.df.begin(), b_.df.end(), 0.0);
        sink_.record(b_.dv, b_.df, v, DEGENERATE_F_INV);
        sum_v2_f_ += v * v * DEGENERATE_F_INV;
        if (value_ != nullptr) value_->degenerate(v);
    }
    predict_without_update(t, cov);
}

// A step without an observation: the prediction of a degenerate step, with
// nothing recorded (a per-observation sink gets a zero row where the step
// would have counted).
template <class Sink>
void TangentLinearPass<Sink>::missing_step(std::size_t t, const CovarianceRecursion& cov) {
    if constexpr (!SUMS) {
        if (t >= burn_) {
            std::fill(b_.dv.begin(), b_.dv.end(), 0.0);
            std::fill(b_.df.begin(), b_.df.end(), 0.0);
            sink_.record(b_.dv, b_.df, 0.0, 0.0);
        }
    }
    if (!cov.factored()) {
        predict_without_update(t, cov);
        return;
    }
    // The factored form's derivatives move in `factored_gap_step`.
    for (std::size_t i = 0; i < np_; ++i) predict_mean_derivative(i, b_.a, t);
    setup_.predict(b_.a.data(), setup_.state_intercept(t), b_.a_next.data());
    b_.a.swap(b_.a_next);
}

// da_i ← T·da_i + ∂T_i·a + dc_i, dP_i ← T·dP_i·Tᵀ + ∂T_i·P·Tᵀ + T·P·∂T_iᵀ +
// ∂(RQR)_i and a ← T·a + c: the prediction of a step without an update.
template <class Sink>
void TangentLinearPass<Sink>::predict_without_update(std::size_t t,
                                                     const CovarianceRecursion& cov) {
    for (std::size_t i = 0; i < np_; ++i) {
        predict_mean_derivative(i, b_.a, t);
        if (!b_.moves_cov[i]) continue;
        compute_dp_predict(derivs_.d_transition[i],
                           derivs_.d_rqr[i] ? &*derivs_.d_rqr[i] : nullptr, system_, cov.p(),
                           setup_.sparse_t, b_.dp[i], b_.work, b_.column, b_.dp_next);
        b_.dp[i].swap(b_.dp_next);
    }
    setup_.predict(b_.a.data(), setup_.state_intercept(t), b_.a_next.data());
    b_.a.swap(b_.a_next);
}

// A regular step: with dPZ_i = dP_i·Z (carried by the factored form once it
// is active) and dF_i = Zᵀ·dPZ_i, the filtered mean a_f = a + PZ·v/F has
//     da_f,i = da_i + dPZ_i·v/F + PZ·(dv_i/F − dF_i·v/F²),
// and the prediction da_i ← T·da_f,i + ∂T_i·a_f + dc_i.
template <class Sink>
void TangentLinearPass<Sink>::regular_step(std::size_t t, const CovarianceRecursion& cov) {
    const double v = measure(t);
    const double f = cov.f();
    const VectorXd& pz = cov.pz();
    for (std::size_t i = 0; i < np_; ++i) {
        if (!b_.moves_cov[i]) continue;
        if (cov.factored()) {
            b_.dpz[i] = b_.lrd[i].dpz;
        } else {
            setup_.sparse_z.product(b_.dp[i], b_.dpz[i]);
        }
        b_.df[i] = setup_.sparse_z.dot(b_.dpz[i].data());
    }
    if (t >= burn_) {
        sink_.record(b_.dv, b_.df, v, 1.0 / f);
        sum_v2_f_ += v * v * (1.0 / f);
        if (value_ != nullptr) value_->regular(v, f);
    }
    const double vf = v / f;
    b_.a_f = b_.a + pz * vf;
    for (std::size_t i = 0; i < np_; ++i) {
        b_.da[i] += b_.dpz[i] * vf + pz * (b_.dv[i] / f - b_.df[i] * v / (f * f));
        predict_mean_derivative(i, b_.a_f, t);
    }
    if (!cov.factored()) {
        if (cov.tries_factoring(t)) b_.dp_start = b_.dp;
        covariance_derivatives(cov);
    }
    // The filter's own update and prediction, term for term.
    setup_.predict(b_.a.data(), setup_.state_intercept(t), b_.a_next.data());
    b_.a_next += cov.gain() * vf;
    b_.a.swap(b_.a_next);
}

// dP_{t+1} = T·dP_f·Tᵀ + ∂T·P_f·Tᵀ + T·P_f·∂Tᵀ + D with the update
// dP_f = dP − (dPZ·PZᵀ + PZ·dPZᵀ)/F + PZ·PZᵀ·dF/F² carried through T:
// T·dP_f·Tᵀ = T·dP·Tᵀ − (T·dPZ·gᵀ + g·(T·dPZ)ᵀ)/F + g·gᵀ·dF/F², g = T·PZ,
// so neither the updated dP nor P_f is formed.
// As rank-two terms: with h = T·dPZ, the update adds h·αᵀ + g·βᵀ,
// α = −g/F and β = −h/F + g·dF/F².
template <class Sink>
void TangentLinearPass<Sink>::covariance_derivatives(const CovarianceRecursion& cov) {
    const double f = cov.f();
    const VectorXd& gain = cov.gain();
    const VectorXd& pz = cov.pz();
    const MatrixXd& p = cov.p();
    const double inv_f = 1.0 / f;
    for (Eigen::Index x = 0; x < ki_; ++x) b_.alpha_k[x] = -gain[x] * inv_f;
    // The AR coefficients' entries of ∂T share their column, so the column of
    // T·P_f they read is formed once for all of them.
    Eigen::Index last_col = -1;
    for (std::size_t i = 0; i < np_; ++i) {
        if (!b_.moves_cov[i]) continue;
        setup_.sparse_t.apply(b_.dpz[i].data(), b_.tmp.data());
        const MatrixXd* d_rqr = derivs_.d_rqr[i] ? &*derivs_.d_rqr[i] : nullptr;
        const double w2 = b_.df[i] * inv_f * inv_f;
        for (Eigen::Index x = 0; x < ki_; ++x) b_.beta_k[x] = -b_.tmp[x] * inv_f + gain[x] * w2;
        setup_.sparse_t.sandwich_rank_two(b_.dp[i], d_rqr, b_.tmp, b_.alpha_k, gain, b_.beta_k, b_.work,
                                          b_.dp_next);
        // ∂T·P_f·Tᵀ + its transpose; T·P_f[:, j] = T·P[:, j] − g·PZ_j/F.
        for (const auto& e : derivs_.d_transition[i]) {
            if (e.col != last_col) {
                setup_.sparse_t.apply(p.col(e.col).data(), b_.column.data());
                b_.column -= gain * (pz[e.col] / f);
                last_col = e.col;
            }
            for (Eigen::Index x = 0; x < ki_; ++x) {
                const double term = e.value * b_.column[x];
                b_.dp_next(e.row, x) += term;
                b_.dp_next(x, e.row) += term;
            }
        }
        b_.dp[i].swap(b_.dp_next);
    }
}

// At the switch (after step t, with P = P_t, P_next = P_{t+1}, and dP the
// derivatives of P_{t+1}, dP_start those of P_t): with W = Q orthonormal,
// dδ = dP_{t+1} − dP_t splits into dM = Qᵀ·dδ·Q and A = (I − Q·Qᵀ)·dδ·Q.
// The current step's dF, d(P·Z) and dK = ∂T·P·Z + T·d(P·Z) seed the recursion.
template <class Sink>
void TangentLinearPass<Sink>::factored_start(const CovarianceRecursion& cov) {
    const detail::LowRankState& lr = cov.low_rank();
    const Eigen::Index r = lr.rank;
    // Room for the columns that gaps ahead add (none on a complete series).
    const Eigen::Index capacity = lr.w.cols();
    const auto w = lr.w.leftCols(r);
    b_.lrd.resize(np_);  // every field of each is written below
    MatrixXd& d_delta = b_.d_delta;
    MatrixXd& dq = b_.dq;
    d_delta.resize(ki_, ki_);
    dq.resize(ki_, r);
    for (std::size_t i = 0; i < np_; ++i) {
        LowRankDerivative& ld = b_.lrd[i];
        d_delta = b_.dp[i] - b_.dp_start[i];
        dq.noalias() = d_delta * w;
        ld.dm_mat = w.transpose() * dq;
        ld.dm_mat = (0.5 * (ld.dm_mat + ld.dm_mat.transpose())).eval();
        ld.a = dq - w * ld.dm_mat;
        if (capacity > r) {
            ld.a.conservativeResize(ki_, capacity);
            ld.dm_mat.conservativeResize(capacity, capacity);
        }
        ld.a_next.resize(ki_, capacity);
        ld.dpz = b_.dpz[i];
        ld.df = b_.df[i];
        ld.dgain.resize(ki_);
        setup_.predict(b_.dpz[i].data(), nullptr, ld.dgain.data());
        for (const auto& e : derivs_.d_transition[i]) ld.dgain[e.row] += e.value * cov.pz()[e.col];
    }
}

// The part of a factored derivative step that every kind of step shares,
// for the first r columns (those of T·W): α, dm and dF' (returned; αᵀu in
// `alpha_u`), T·A into A', dPZ' and dK' with the ∂T·W·m term, and the ∂T·W·M
// term of A' with M as the filter left it (M' of a compact step, the kept
// block of a step across a gap). The old dK is kept in `vec_c`.
template <class Sink>
double TangentLinearPass<Sink>::shared_derivative_step(LowRankDerivative& ld,
                                                       const detail::LowRankState& lr,
                                                       Eigen::Index r, std::size_t i,
                                                       double& alpha_u) {
    const VectorXd& u = lr.u;
    const VectorXd& m = lr.m;
    const MatrixXd& w_old = lr.w_prev;
    const MatrixXd& m_now = lr.m_mat;
    auto alpha = b_.alpha_buf.head(r);
    auto dm = b_.dm_buf.head(r);
    for (Eigen::Index j = 0; j < r; ++j) alpha[j] = setup_.sparse_z.dot(ld.a.col(j).data());
    // The products below have few columns: plain loops, which for such
    // shapes beat the general matrix products.
    double u_dm = 0.0;
    alpha_u = 0.0;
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
    setup_.sparse_t.apply_columns(ld.a.data(), ld.a_next.data(), r);
    b_.vec_c = ld.dgain;
    factored_vectors(ki_, r, ld.a.data(), ld.a_next.data(), w_old.data(), lr.tw.data(),
                     u.data(), dm.data(), b_.vec_a.data(), b_.vec_b.data(), ld.dpz.data(),
                     ld.dgain.data());
    // ∂T·W has nonzero rows only at the triples' rows: row `row` gains
    // value × row `col` of W.
    for (const auto& e : derivs_.d_transition[i]) {
        double wm = 0.0;
        for (Eigen::Index j = 0; j < r; ++j) wm += w_old(e.col, j) * m[j];
        ld.dgain[e.row] += e.value * wm;
        for (Eigen::Index j = 0; j < r; ++j) {
            double wn = 0.0;
            for (Eigen::Index q = 0; q < r; ++q) wn += w_old(e.col, q) * m_now(q, j);
            ld.a_next(e.row, j) += e.value * wn;
        }
    }
    return df_new;
}

// One factored step of every derivative (see LowRankDerivative), after the
// filter's own step from F = f_old to F' = F_{t+1}:
// A' = T·A + (∂T·W)·M' − (T·A·u + dK)·mᵀ/F' − K·αᵀ/F + K·mᵀ·(αᵀu + dF)/(F·F').
template <class Sink>
void TangentLinearPass<Sink>::factored_step(const CovarianceRecursion& cov, double f) {
    const detail::LowRankState& lr = cov.low_rank();
    if (lr.across_gap) {
        factored_gap_step(cov, f);
        return;
    }
    const Eigen::Index r = lr.rank;
    const double f_new = cov.f();
    const VectorXd& m = lr.m;
    const auto alpha = b_.alpha_buf.head(r);
    const auto dm = b_.dm_buf.head(r);
    for (std::size_t i = 0; i < np_; ++i) {
        if (!b_.moves_cov[i]) continue;
        LowRankDerivative& ld = b_.lrd[i];
        double alpha_u = 0.0;
        const double df_new = shared_derivative_step(ld, lr, r, i, alpha_u);
        factored_a_update(ki_, r, ld.a_next.data(), b_.vec_b.data(), b_.vec_c.data(),
                          lr.gain_prev.data(), m.data(), alpha.data(), f, f_new,
                          (alpha_u + ld.df) / (f * f_new));
        ld.a.swap(ld.a_next);
        // dM' = dM − (dm·mᵀ + m·dmᵀ)/F' + m·mᵀ·dF'/F'².
        const double w2 = df_new / (f_new * f_new);
        for (Eigen::Index j = 0; j < r; ++j)
            for (Eigen::Index q = 0; q < r; ++q)
                ld.dm_mat(q, j) += -(dm[q] * m[j] + m[q] * dm[j]) / f_new + m[q] * m[j] * w2;
        ld.df = df_new;
    }
}

// The derivative of the factored step across a gap (see
// LowRankState::advance_across_gap). dF', dPZ' and dK' follow as in the
// compact step. The block of T·W keeps M, so dM stays and A' = T·A + ∂T·W·M.
// An appended column g of weight c (dW's column dg) adds the column c·dg to
// A = dW·M and the entry dc to dM: for K' (c = −1/F') the column −dK'/F' and
// dF'/F'², for K (c = 1/F) the column dK/F and −dF/F².
template <class Sink>
void TangentLinearPass<Sink>::factored_gap_step(const CovarianceRecursion& cov, double f) {
    const detail::LowRankState& lr = cov.low_rank();
    const Eigen::Index r = lr.rank_prev;
    const double f_new = cov.f();
    for (std::size_t i = 0; i < np_; ++i) {
        if (!b_.moves_cov[i]) continue;
        LowRankDerivative& ld = b_.lrd[i];
        double alpha_u = 0.0;
        const double df_new = shared_derivative_step(ld, lr, r, i, alpha_u);
        Eigen::Index column = r;
        const auto append = [&](const VectorXd& d_gain, double weight, double d_weight) {
            ld.a_next.col(column) = d_gain * weight;
            ld.dm_mat.row(column).head(column + 1).setZero();
            ld.dm_mat.col(column).head(column + 1).setZero();
            ld.dm_mat(column, column) = d_weight;
            ++column;
        };
        if (lr.added_next) append(ld.dgain, -1.0 / f_new, df_new / (f_new * f_new));
        if (lr.added_current) append(b_.vec_c, 1.0 / f, -ld.df / (f * f));
        ld.a.swap(ld.a_next);
        ld.df = df_new;
    }
}

// The frozen gain: the tails below run the rest of the series when the
// system and the sink allow; otherwise one step at a time, with dPZ and dF
// held at the values of the last moving step.
template <class Sink>
std::size_t TangentLinearPass<Sink>::steady_step(std::size_t t, const CovarianceRecursion& cov) {
    // The tails assume a frozen gain to the end; a gap ahead unfreezes it.
    // The value then follows the likelihood pass, which runs the frozen steps
    // up to the gap in its tight loop: the same loop, on a copy of the mean,
    // and the pass resumes after the gap from that loop's mean.
    if (setup_.has_missing) {
        if (value_ != nullptr && t >= value_segment_end_) {
            value_segment_end_ = setup_.next_gap(t);
            b_.tail_a = b_.a;
            detail::run_steady_tail(setup_.steady_tail(y_, cov.f_star()), t, value_segment_end_,
                                    system_, setup_.sparse_t, setup_.sparse_z, setup_.strategy,
                                    cov.gain_star(), b_.tail_a, b_.tail_next,
                                    b_.tail_innovations.data(), *value_);
        }
        frozen_gain_step(t, cov);
        if (value_ != nullptr && t + 1 == value_segment_end_) b_.a = b_.tail_a;
        return t + 1;
    }
    if (value_ != nullptr && !value_tail_done_ && k_ != 1 && !adjoint_tail_) value_tail(t, cov);
    if (k_ == 1) {
        scalar_steady_tail(t, cov);
        return n_;
    }
    if constexpr (SUMS) {
        if (k_ <= 4) {
            auto tail = k_ == 2   ? small_steady_tail<2>
                        : k_ == 3 ? small_steady_tail<3>
                                  : small_steady_tail<4>;
            sum_v2_f_ += tail(y_, t, burn_, system_, derivs_, b_.a, cov.pz_star(), cov.f_star(), b_.da,
                              b_.dpz, b_.df, sink_);
        } else {
            adjoint_steady_tail(t, cov);
        }
        return n_;
    }
    frozen_gain_step(t, cov);
    return t + 1;
}

template <class Sink>
void TangentLinearPass<Sink>::frozen_gain_step(std::size_t t, const CovarianceRecursion& cov) {
    const double v = measure(t);
    const double f_star = cov.f_star();
    const VectorXd& pz_star = cov.pz_star();
    if (t >= burn_) {
        sink_.record(b_.dv, b_.df, v, 1.0 / f_star);
        sum_v2_f_ += v * v / f_star;
    }
    const double vf = v / f_star;
    const double inv_f = 1.0 / f_star;
    for (std::size_t x = 0; x < k_; ++x)
        b_.a_f[static_cast<Eigen::Index>(x)] =
            b_.a[static_cast<Eigen::Index>(x)] + pz_star[static_cast<Eigen::Index>(x)] * vf;
    for (std::size_t i = 0; i < np_; ++i) {
        const double coef = b_.dv[i] * inv_f - b_.df[i] * v * inv_f * inv_f;
        double* dai = b_.da[i].data();
        const double* dpzi = b_.dpz[i].data();
        const double* pzs = pz_star.data();
        for (std::size_t x = 0; x < k_; ++x) dai[x] += dpzi[x] * vf + pzs[x] * coef;
        predict_mean_derivative(i, b_.a_f, t);
    }
    setup_.predict(b_.a_f.data(), setup_.state_intercept(t), b_.a_next.data());
    b_.a.swap(b_.a_next);
}

// The value's share of the steady tail: the filter's own tail on a copy of
// the mean, once.
template <class Sink>
void TangentLinearPass<Sink>::value_tail(std::size_t t0, const CovarianceRecursion& cov) {
    value_tail_done_ = true;
    b_.tail_a = b_.a;
    detail::run_steady_tail(setup_.steady_tail(y_, cov.f_star()), t0, n_, system_,
                            setup_.sparse_t, setup_.sparse_z, setup_.strategy, cov.gain_star(),
                            b_.tail_a, b_.tail_next, b_.tail_innovations.data(), *value_);
}

// Scalar models in the steady state, from step t0 on. The filter no longer
// depends on the parameters' derivatives, so it runs first, keeping v and the
// updated mean; then each derivative runs alone. With dv = −dd − Z·da,
//     da ← T·(da + dPZ·v/F + PZ·(dv/F − dF·v/F²)) + ∂T·a_f + dc
// is da ← decay·da + (terms free of da): one multiply-add per step on the
// chain of each da, and the sums of a ScoreSums sink stay in registers.
template <class Sink>
void TangentLinearPass<Sink>::scalar_steady_tail(std::size_t t0, const CovarianceRecursion& cov) {
    const double pzs = cov.pz_star()[0], f_s = cov.f_star();
    const double tt = system_.transition(0, 0), z = system_.design[0];
    const double inv_f = 1.0 / f_s;
    const double decay = tt * (1.0 - pzs * z * inv_f);
    // The filter's own steady tail gives the innovations, and with `value`
    // its sums bit for bit. The mean before each update is recovered from
    // v = y − z·a − d (z ≠ 0: a scalar state is the observation itself).
    TEMBREL_ENSURE(z != 0.0);
    detail::LikelihoodSums local;
    detail::LikelihoodSums& tail_sums = value_ != nullptr ? *value_ : local;
    const double v2_before = tail_sums.sum_v2_f;
    b_.tail_a[0] = b_.a[0];
    detail::run_steady_tail(setup_.steady_tail(y_, f_s), t0, n_, system_, setup_.sparse_t,
                            setup_.sparse_z, setup_.strategy, cov.gain_star(), b_.tail_a,
                            b_.tail_next, b_.tail_v.data(), tail_sums);
    value_tail_done_ = true;
    sum_v2_f_ += tail_sums.sum_v2_f - v2_before;
    double sum_vf2 = 0.0;
    for (std::size_t t = t0; t < n_; ++t) {
        const double vf = b_.tail_v[t] * inv_f;
        if (t >= burn_) sum_vf2 += vf * vf;
        b_.tail_af[t] = (y_[t] - setup_.obs_intercept(t) - b_.tail_v[t]) / z + pzs * vf;
    }
    const std::size_t first = std::max(t0, burn_);
    const double counted = n_ > first ? static_cast<double>(n_ - first) : 0.0;
    auto free_term = [&](std::size_t i, std::size_t t, double dt_i, double dpz_i, double df_f2) {
        const auto& dc = derivs_.d_state_intercept[i];
        const double vf = b_.tail_v[t] * inv_f;
        return tt * (dpz_i * vf - pzs * (d_obs(i, t) * inv_f + df_f2 * b_.tail_v[t])) +
               dt_i * b_.tail_af[t] + (dc.size() == n_ ? dc[t] : 0.0);
    };
    if constexpr (SUMS) {
        for (std::size_t i = 0; i < np_; ++i) {
            double dt_i = 0.0;
            for (const auto& e : derivs_.d_transition[i]) dt_i += e.value;
            const double dpz_i = b_.dpz[i][0], df_f2 = b_.df[i] * inv_f * inv_f;
            double da_i = b_.da[i][0], s_v_dv = 0.0;
            for (std::size_t t = t0; t < n_; ++t) {
                const double dv_i = -d_obs(i, t) - z * da_i;
                if (t >= burn_) s_v_dv += b_.tail_v[t] * inv_f * dv_i;
                da_i = decay * da_i + free_term(i, t, dt_i, dpz_i, df_f2);
            }
            // The variance and its derivative are constant over the tail.
            sink_.sum_v_dv[i] += s_v_dv;
            sink_.sum_v2_df[i] += sum_vf2 * b_.df[i];
            sink_.sum_df[i] += counted * inv_f * b_.df[i];
        }
    } else {
        for (std::size_t i = 0; i < np_; ++i) {
            b_.dt_sum[i] = 0.0;
            for (const auto& e : derivs_.d_transition[i]) b_.dt_sum[i] += e.value;
            b_.da_sum[i] = b_.da[i][0];
        }
        for (std::size_t t = t0; t < n_; ++t) {
            for (std::size_t i = 0; i < np_; ++i) b_.dv[i] = -d_obs(i, t) - z * b_.da_sum[i];
            if (t >= burn_) sink_.record(b_.dv, b_.df, b_.tail_v[t], inv_f);
            for (std::size_t i = 0; i < np_; ++i)
                b_.da_sum[i] = decay * b_.da_sum[i] +
                             free_term(i, t, b_.dt_sum[i], b_.dpz[i][0], b_.df[i] * inv_f * inv_f);
        }
    }
}

// The steady tail of a larger system for a ScoreSums sink, from step t0, in
// reverse mode. With the gain frozen every derivative of the mean obeys
//     da_{t+1} = L·da_t + b_t,  L = T − g·Zᵀ/F,  g = T·PZ,
//     b_t = T·dPZ·v_t/F − g·(dd_t/F + dF·v_t/F²) + ∂T·a_{f,t} + dc_t,
// and the score needs only Σ_t w_t·Zᵀda_t with w_t = v_t/F. With the
// adjoint λ_t = L'λ_{t+1} + Z·w_t (λ_n = 0) that sum is
//     λ_{t0}ᵀda_{t0} + Σ_t λ_{t+1}ᵀb_t,
// whose terms reduce to dot products with sums shared by all parameters:
// one backward pass replaces a forward pass per parameter.
template <class Sink>
void TangentLinearPass<Sink>::adjoint_steady_tail(std::size_t t0, const CovarianceRecursion& cov) {
    const double f_star = cov.f_star();
    const VectorXd& pz_star = cov.pz_star();
    const VectorXd& g = cov.gain_star();
    const double inv_f = 1.0 / f_star;
    const std::size_t n_cols = b_.af_cols.size();
    // The filter's own tail gives the innovations and the means at the
    // columns ∂T reads (and, with `value`, its sums bit for bit).
    detail::LikelihoodSums local;
    b_.tail_a = b_.a;
    detail::run_steady_tail(setup_.steady_tail(y_, f_star), t0, n_, system_, setup_.sparse_t,
                            setup_.sparse_z, setup_.strategy, g, b_.tail_a, b_.tail_next,
                            b_.tail_innovations.data(), value_ != nullptr ? *value_ : local, b_.af_cols,
                            b_.adj_mean_cols.data() + t0 * n_cols);
    value_tail_done_ = true;
    // a_{f,t} = a_t + PZ·v_t/F at a column that ∂T reads.
    auto af_at = [&](std::size_t t, Eigen::Index col) {
        const std::size_t j = static_cast<std::size_t>(
            std::find(b_.af_cols.begin(), b_.af_cols.end(), col) - b_.af_cols.begin());
        return b_.adj_mean_cols[t * n_cols + j] + pz_star[col] * (b_.tail_innovations[t] * inv_f);
    };

    // Backward: λ, and the sums that the parameters share.
    b_.adj_lambda.setZero();
    b_.adj_tdpz.setZero();              // Σ_t (v_t/F)·Tᵀλ_{t+1}
    double beta_v = 0.0;              // Σ_t (gᵀλ_{t+1})·v_t/F²
    double sum_w2 = 0.0, sum_v2 = 0.0, counted = 0.0;
    std::fill(b_.adj_param.begin(), b_.adj_param.end(), 0.0);  // the per-parameter sums
    const bool sparse_steps = setup_.strategy.kind == KalmanStrategy::Kind::Sparse;
    for (std::size_t t = n_; t-- > t0;) {
        const double v = b_.tail_innovations[t];
        const double w = t >= burn_ ? v * inv_f : 0.0;
        if (t >= burn_) {
            sum_w2 += w * w;
            sum_v2 += v * v * inv_f;
            counted += 1.0;
        }
        // adj_lambda holds λ_{t+1} here.
        if (sparse_steps) {
            setup_.sparse_t.apply_transposed(b_.adj_lambda.data(), b_.adj_t_lambda.data());
        } else {
            b_.adj_t_lambda.noalias() = system_.transition.transpose() * b_.adj_lambda;
        }
        const double beta = g.dot(b_.adj_lambda);
        b_.adj_tdpz += (v * inv_f) * b_.adj_t_lambda;
        beta_v += beta * v * inv_f * inv_f;
        for (std::size_t i = 0; i < np_; ++i) {
            double term = -w * d_obs(i, t) + beta * d_obs(i, t) * inv_f;
            for (const auto& e : derivs_.d_transition[i])
                term -= e.value * b_.adj_lambda[e.row] * af_at(t, e.col);
            const auto& dc = derivs_.d_state_intercept[i];
            if (dc.size() == n_ * k_)
                term -= Eigen::Map<const VectorXd>(dc.data() + t * k_, ki_).dot(b_.adj_lambda);
            b_.adj_param[i] += term;
        }
        // λ_t = Tᵀλ_{t+1} − Z·(gᵀλ_{t+1})/F + Z·w_t.
        b_.adj_lambda.swap(b_.adj_t_lambda);
        for (const auto& [idx, zv] : setup_.sparse_z.entries)
            b_.adj_lambda[idx] += zv * (w - beta * inv_f);
    }
    if constexpr (SUMS) {
        for (std::size_t i = 0; i < np_; ++i) {
            const double s_v_dv = b_.adj_param[i] - b_.adj_lambda.dot(b_.da[i]) -
                                  b_.adj_tdpz.dot(b_.dpz[i]) + b_.df[i] * beta_v;
            sink_.sum_v_dv[i] += s_v_dv;
            sink_.sum_v2_df[i] += sum_w2 * b_.df[i];
            sink_.sum_df[i] += counted * inv_f * b_.df[i];
        }
    }
    sum_v2_f_ += sum_v2;
}

// The factored pass first; a non-positive variance in its factored phase
// reruns the pass with the plain recursion, which owns the treatment of such
// steps (as the likelihood pass does).
template <class Sink>
TangentLinearOutcome tlkf_pass_with_fallback(std::span<const double> y, const StateSpace& system,
                               const KalmanInit& init, const SystemDerivatives& derivs, Sink& sink,
                               detail::LikelihoodSums* value = nullptr) {
    const FilterSetup setup(system, init, y);
    return run_filter_with_fallback(
        setup, init, derivs.n_params > 0, true,
        [&] {
            sink.clear();
            if (value != nullptr) *value = detail::LikelihoodSums{};
            return TangentLinearPass<Sink>(setup, y, init, derivs, sink, value);
        },
        [&setup](const TangentLinearPass<Sink>& pass, const CovarianceRecursion&,
           const PassOutcome& outcome) {
            return TangentLinearOutcome{pass.sum_v2_f(), outcome, setup.n_counted};
        });
}

// σ̂² = Σ v²/F over the counted steps, divided by their number (1 unless the
// scale is concentrated out).
Result<double> score_scale(const TangentLinearOutcome& pass, bool concentrate_scale,
                           const char* where) {
    if (!concentrate_scale) return 1.0;
    const double x = pass.sum_v2_f / static_cast<double>(pass.n_counted);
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

}  // namespace


TangentLinearOutcome tangent_linear_pass(std::span<const double> y, const StateSpace& system,
                                         const KalmanInit& init, const SystemDerivatives& derivs,
                                         ScoreSums& sink) {
    return tlkf_pass_with_fallback(y, system, init, derivs, sink);
}

TangentLinearOutcome tangent_linear_pass(std::span<const double> y, const StateSpace& system,
                                         const KalmanInit& init, const SystemDerivatives& derivs,
                                         ObsRecords& sink) {
    return tlkf_pass_with_fallback(y, system, init, derivs, sink);
}

double tlkf_pass(std::span<const double> y, const StateSpace& system, const KalmanInit& init,
                 const SystemDerivatives& derivs, ScoreSums& sink) {
    return tangent_linear_pass(y, system, init, derivs, sink).sum_v2_f;
}

double tlkf_pass(std::span<const double> y, const StateSpace& system, const KalmanInit& init,
                 const SystemDerivatives& derivs, ObsRecords& sink) {
    return tangent_linear_pass(y, system, init, derivs, sink).sum_v2_f;
}

Result<std::vector<double>> score(std::span<const double> y, const StateSpace& system,
                                  const KalmanInit& init, const SarimaxConfig& config,
                                  const SarimaxParams& params, bool concentrate_scale,
                                  const ExogColumns* exog) {
    if (auto error = detail::check_observations(y, init.burn)) return fail(std::move(*error));
    const Scratch<SystemDerivatives> kept;
    precompute_derivatives_into(*kept, config, params, system, y.size(), exog);
    const SystemDerivatives& derivs = *kept;
    if (derivs.n_params == 0) return std::vector<double>{};
    const Scratch<ScoreSums> kept_sums;
    ScoreSums& sums = *kept_sums;
    sums.reset(derivs.n_params);
    const TangentLinearOutcome pass = tangent_linear_pass(y, system, init, derivs, sums);
    auto x = score_scale(pass, concentrate_scale, "score");
    if (!x) return fail(std::move(x.error()));
    return gradient_from_sums(sums, *x);
}

Result<std::pair<double, std::vector<double>>> loglike_and_score(
    std::span<const double> y, const StateSpace& system, const KalmanInit& init,
    const SarimaxConfig& config, const SarimaxParams& params, bool concentrate_scale,
    const ExogColumns* exog) {
    if (auto error = detail::check_observations(y, init.burn)) return fail(std::move(*error));
    const Scratch<SystemDerivatives> kept;
    precompute_derivatives_into(*kept, config, params, system, y.size(), exog);
    const SystemDerivatives& derivs = *kept;
    if (derivs.n_params == 0) {
        // Nothing to differentiate: the plain likelihood pass.
        auto out = kalman_loglike(y, system, init, concentrate_scale);
        if (!out) return fail(std::move(out.error()));
        return std::pair{out->loglike, std::vector<double>{}};
    }
    const Scratch<ScoreSums> kept_sums;
    ScoreSums& sums = *kept_sums;
    sums.reset(derivs.n_params);
    detail::LikelihoodSums value;
    const TangentLinearOutcome pass = tlkf_pass_with_fallback(y, system, init, derivs, sums, &value);
    auto ll = detail::loglike_from_sums(value, pass.n_counted, concentrate_scale,
                                        system.state_cov(0, 0));
    if (!ll) return fail(std::move(ll.error()));
    auto x = score_scale(pass, concentrate_scale, "score");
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
    if (auto error = detail::check_observations(y, init.burn)) return fail(std::move(*error));
    const Scratch<SystemDerivatives> kept;
    precompute_derivatives_into(*kept, config, params, system, y.size(), exog);
    const SystemDerivatives& derivs = *kept;
    const std::size_t rows = y.size() - init.burn;
    if (derivs.n_params == 0) return std::vector<std::vector<double>>(rows);
    ObsRecords records;
    records.innovations.reserve(rows);
    records.inv_variances.reserve(rows);
    records.d_innovations.reserve(rows);
    records.d_variances.reserve(rows);
    const TangentLinearOutcome pass = tangent_linear_pass(y, system, init, derivs, records);
    auto x = score_scale(pass, concentrate_scale, "score_obs");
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
