#include "kalman.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>

#include "filter_core.hpp"

namespace tembrel {

namespace {

using detail::DEGENERATE_F;
using detail::LN_DEGENERATE_F;
constexpr double LN_2PI = 1.8378770664093453;



}  // namespace

KalmanInit KalmanInit::approximate_diffuse(std::size_t k) {
    KalmanInit init;
    init.kind = Kind::ApproximateDiffuse;
    init.a0 = VectorXd::Zero(static_cast<Eigen::Index>(k));
    init.P0 = MatrixXd::Identity(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k)) *
              APPROX_DIFFUSE_VARIANCE;
    init.burn = k;
    return init;
}

namespace {

// Whether the runs of a small T add every row's terms in increasing column
// order (they do unless a row holds three entries or more from runs started
// out of column order), so that fixed loops over the dense T give the same sums.
bool small_sums_in_column_order(const SparseT& t) {
    if (t.k < 2 || t.k > SparseT::SMALL_K) return false;
    std::array<Eigen::Index, SparseT::SMALL_K> last;
    last.fill(-1);
    for (const SparseT::Run& run : t.runs)
        for (Eigen::Index m = 0; m < run.length; ++m) {
            auto& seen = last[static_cast<std::size_t>(run.row + m)];
            if (run.col + m <= seen) return false;
            seen = run.col + m;
        }
    return true;
}

}  // namespace

SparseT SparseT::from_dense(const MatrixXd& transition) {
    SparseT sparse;
    sparse.assign(transition);
    return sparse;
}

void SparseT::assign(const MatrixXd& transition) {
    SparseT& sparse = *this;
    sparse.entries.clear();
    sparse.runs.clear();
    sparse.empty_rows.clear();
    sparse.small.fill(0.0);
    sparse.k = static_cast<std::size_t>(transition.rows());
    // Every pass builds one, so the output is sized exactly (NaN entries are
    // kept) and the scratch below lives on with the thread.
    const auto kept = (transition.array() != 0.0);
    const auto n_kept = static_cast<std::size_t>(kept.count());
    sparse.entries.reserve(n_kept);
    sparse.runs.reserve(n_kept);
    sparse.empty_rows.reserve(sparse.k - static_cast<std::size_t>(kept.rowwise().any().count()));
    // Runs still open after the previous row; an entry continues the run
    // ending just above-left of it with the same value and the same leading
    // status, or starts a new one.
    thread_local std::vector<std::size_t> open, still_open;
    thread_local std::vector<Run> trailing;
    open.clear();
    for (Eigen::Index i = 0; i < transition.rows(); ++i) {
        still_open.clear();
        bool leads = true;
        for (Eigen::Index j = 0; j < transition.cols(); ++j) {
            const double value = transition(i, j);
            if (value == 0.0 && !std::isnan(value)) continue;
            sparse.entries.push_back({i, j, value});
            std::size_t target = sparse.runs.size();
            for (std::size_t r : open) {
                const Run& run = sparse.runs[r];
                if (run.col + run.length == j && run.row + run.length == i &&
                    run.value == value && run.leads == leads) {
                    target = r;
                    break;
                }
            }
            if (target == sparse.runs.size())
                sparse.runs.push_back({i, j, 1, value, leads});
            else
                ++sparse.runs[target].length;
            still_open.push_back(target);
            leads = false;
        }
        if (leads) sparse.empty_rows.push_back(i);
        open.swap(still_open);
    }
    // The leading runs first, both groups in their order (a stable partition
    // without the buffer that std::stable_partition allocates).
    trailing.clear();
    std::size_t front = 0;
    for (const Run& run : sparse.runs) {
        if (run.leads)
            sparse.runs[front++] = run;
        else
            trailing.push_back(run);
    }
    std::copy(trailing.begin(), trailing.end(),
              sparse.runs.begin() + static_cast<std::ptrdiff_t>(front));
    sparse.small_dense = small_sums_in_column_order(sparse);
    if (sparse.small_dense)
        for (const Entry& e : sparse.entries) {
            const auto row = static_cast<std::size_t>(e.row), col = static_cast<std::size_t>(e.col);
            sparse.small[col * sparse.k + row] = e.value;
        }
}

SparseZ SparseZ::from_dense(const VectorXd& design) {
    SparseZ sparse;
    sparse.assign(design);
    return sparse;
}

void SparseZ::assign(const VectorXd& design) {
    entries.clear();
    for (Eigen::Index i = 0; i < design.size(); ++i) {
        const double value = design[i];
        if (value != 0.0 || std::isnan(value)) entries.emplace_back(i, value);
    }
}

KalmanStrategy KalmanStrategy::choose(const SparseT& sparse_t) {
    const std::size_t k = sparse_t.k;
    if (k > 1 && sparse_t.entries.size() < (k * k) / 2) return {Kind::Sparse};
    return {Kind::Dense};
}

namespace {

// The products of a small T (`SparseT::small_dense`) as plain loops of fixed
// size: every row's terms in increasing column order, as the runs add them,
// so the sums are the same; the zero entries add exact zeros. For k ≤ 4 the
// fixed loops beat the walk over the runs, whose lengths vary from run to run
// (T·x is `SparseT::apply_small`).
//
// W = X·Tᵀ (W[:, i] = Σ_j T[i, j]·X[:, j]), stored transposed when asked.
template <std::size_t K, bool TRANSPOSED>
[[gnu::always_inline]] inline void small_times_transpose(const double* t, const double* x,
                                                         double* out) {
    for (std::size_t i = 0; i < K; ++i)
        for (std::size_t r = 0; r < K; ++r) {
            double acc = 0.0;
            for (std::size_t j = 0; j < K; ++j) acc += t[j * K + i] * x[j * K + r];
            out[TRANSPOSED ? r * K + i : i * K + r] = acc;
        }
}

// The two passes of the sandwich below: W = X·Tᵀ transposed, then T·X·Tᵀ
// from it by the same product.
template <std::size_t K>
[[gnu::always_inline]] inline void small_sandwich_passes(const double* t, const double* x,
                                                         double* work, double* out) {
    small_times_transpose<K, true>(t, x, work);
    small_times_transpose<K, false>(t, work, out);
}

[[gnu::always_inline]] inline void small_first_pass(const SparseT& t, const double* x,
                                                    double* work, double* out) {
    switch (t.k) {
        case 2: return small_sandwich_passes<2>(t.small.data(), x, work, out);
        case 3: return small_sandwich_passes<3>(t.small.data(), x, work, out);
        default: return small_sandwich_passes<4>(t.small.data(), x, work, out);
    }
}

// dst = T·src for vectors of length k (dst and src distinct).
inline void apply_transition(const SparseT& t, const double* src, double* dst) {
    if (t.small_dense) {
        t.apply_small(src, nullptr, dst);
        return;
    }
    for (Eigen::Index i : t.empty_rows) dst[i] = 0.0;
    for (const auto& run : t.runs) {
        const double* s = src + run.col;
        double* d = dst + run.row;
        const double v = run.value;
        // Single entries (AR coefficients, level links) skip the loop set-up.
        if (run.length == 1) {
            d[0] = run.leads ? v * s[0] : d[0] + v * s[0];
            continue;
        }
        if (run.leads)
            for (Eigen::Index m = 0; m < run.length; ++m) d[m] = v * s[m];
        else
            for (Eigen::Index m = 0; m < run.length; ++m) d[m] += v * s[m];
    }
}

// W = X·Tᵀ by columns, W[:, i] = Σ_j T[i, j]·X[:, j]: a run of length L
// adds L contiguous columns of X into L contiguous columns of W. Inlined into
// each target version of its callers.
[[gnu::always_inline]] inline void times_transition_transpose(const SparseT& t, const double* x,
                                                              double* work) {
    const std::size_t k = t.k;
    for (Eigen::Index i : t.empty_rows) {
        double* d = work + static_cast<std::size_t>(i) * k;
        for (std::size_t r = 0; r < k; ++r) d[r] = 0.0;
    }
    for (const auto& run : t.runs) {
        const std::size_t len = static_cast<std::size_t>(run.length) * k;
        const double* s = x + static_cast<std::size_t>(run.col) * k;
        double* d = work + static_cast<std::size_t>(run.row) * k;
        const double v = run.value;
        if (run.leads)
            for (std::size_t r = 0; r < len; ++r) d[r] = v * s[r];
        else
            for (std::size_t r = 0; r < len; ++r) d[r] += v * s[r];
    }
}

// The first pass of T·X·Tᵀ for a symmetric column-major k × k matrix X:
// W = X·Tᵀ by columns, W[:, i] = Σ_j T[i, j]·X[:, j], where a run of length L
// adds L contiguous columns of X into L contiguous columns of W. For small k
// the second pass is the same block form, out = (T·X·Tᵀ)ᵀ = Wᵀ·Tᵀ after
// transposing W in place, and the function returns true. For large k it
// returns false, and the caller forms (T·W)[:, c] = T·W[:, c] column by
// column (`apply_transition`, where most runs are single entries) in the
// same sweep that adds the rest of the column, while it is in cache.
[[gnu::always_inline]] inline bool sandwich_first_pass(const SparseT& t, const double* x,
                                                       double* work, double* out) {
    const std::size_t k = t.k;
    if (t.small_dense) {
        small_first_pass(t, x, work, out);
        return true;
    }
    times_transition_transpose(t, x, work);
    if (k > SparseT::TRANSPOSED_SANDWICH_MAX_K) return false;
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t r = c + 1; r < k; ++r) std::swap(work[c * k + r], work[r * k + c]);
    times_transition_transpose(t, work, out);
    return true;
}

// out = T·X·Tᵀ + RQR − g·gᵀ/f (the last term only when g is not null), for
// column-major k × k matrices, X symmetric.
TEMBREL_MULTIVERSION
void sparse_sandwich(const SparseT& t, const double* __restrict x,
                     const double* __restrict rqr, const double* __restrict g, double f,
                     double* __restrict work, double* __restrict out) {
    const std::size_t k = t.k;
    const bool formed = sandwich_first_pass(t, x, work, out);
    // T·X·Tᵀ is summed in full before RQR and the gain term are added: its
    // large diffuse parts then cancel against the gain term in one rounding.
    for (std::size_t c = 0; c < k; ++c) {
        double* dst = out + c * k;
        if (!formed) apply_transition(t, work + c * k, dst);
        if (rqr == nullptr) continue;
        const double* q = rqr + c * k;
        if (g != nullptr) {
            // (g_r·g_c)/F, rounded once: the same value for (r, c) and (c, r),
            // and the value whose large diffuse part cancels exactly against
            // that of T·P·Tᵀ. Scaling by a rounded 1/F instead leaves errors of
            // the size of the diffuse variance times the rounding unit.
            const double gc = g[c];
            for (std::size_t r = 0; r < k; ++r) dst[r] += q[r] - (g[r] * gc) / f;
        } else {
            for (std::size_t r = 0; r < k; ++r) dst[r] += q[r];
        }
    }
}

// out = T·X·Tᵀ + add + u·αᵀ + w·βᵀ (add may be null): the sandwich of a
// covariance derivative with its rank-two measurement-update terms, in one
// sweep over the output.
TEMBREL_MULTIVERSION
void sparse_sandwich_rank_two(const SparseT& t, const double* __restrict x,
                              const double* __restrict add, const double* __restrict u,
                              const double* __restrict alpha, const double* __restrict w,
                              const double* __restrict beta, double* __restrict work,
                              double* __restrict out) {
    const std::size_t k = t.k;
    const bool formed = sandwich_first_pass(t, x, work, out);
    for (std::size_t c = 0; c < k; ++c) {
        double* dst = out + c * k;
        if (!formed) apply_transition(t, work + c * k, dst);
        const double ac = alpha[c], bc = beta[c];
        if (add != nullptr) {
            const double* q = add + c * k;
            for (std::size_t r = 0; r < k; ++r) dst[r] += q[r] + u[r] * ac + w[r] * bc;
        } else {
            for (std::size_t r = 0; r < k; ++r) dst[r] += u[r] * ac + w[r] * bc;
        }
    }
}

// P ← P − u·uᵀ/f (column-major k × k), exactly symmetric in (r, c).
TEMBREL_MULTIVERSION
void rank_one_downdate(std::size_t k, const double* u, double f, double* p) {
    for (std::size_t c = 0; c < k; ++c) {
        const double uc = u[c];
        double* dst = p + c * k;
        for (std::size_t r = 0; r < k; ++r) dst[r] -= (u[r] * uc) / f;
    }
}

// `dense_sandwich` with the order fixed at compile time, for k ≤ 3: the same
// sums in the same order, unrolled.
template <Eigen::Index K>
void dense_sandwich_sized(const double* t, const double* t_t, const double* x, const double* rqr,
                          const double* g, double f, double* work, double* out) {
    for (Eigen::Index i = 0; i < K; ++i)
        for (Eigen::Index r = 0; r < K; ++r) {
            double acc = 0.0;
            for (Eigen::Index j = 0; j < K; ++j) acc += x[j * K + r] * t_t[i * K + j];
            work[i * K + r] = acc;
        }
    for (Eigen::Index c = 0; c < K; ++c) {
        const double gc = g != nullptr ? g[c] : 0.0;
        for (Eigen::Index r = 0; r < K; ++r) {
            double acc = 0.0;
            for (Eigen::Index j = 0; j < K; ++j) acc += t[j * K + r] * work[c * K + j];
            out[c * K + r] = acc + (rqr[c * K + r] - (g != nullptr ? (g[r] * gc) / f : 0.0));
        }
    }
}

// The dense form of `sparse_sandwich`, for the small systems whose transition
// is not sparse (k of 3 or less in practice): plain loops, which for such sizes
// beat any general matrix product.
void dense_sandwich(const MatrixXd& t, const MatrixXd& t_t, const MatrixXd& x, const MatrixXd& rqr,
                    const double* g, double f, MatrixXd& work, MatrixXd& out) {
    const Eigen::Index k = t.rows();
    switch (k) {
        case 1:
            return dense_sandwich_sized<1>(t.data(), t_t.data(), x.data(), rqr.data(), g, f,
                                           work.data(), out.data());
        case 2:
            return dense_sandwich_sized<2>(t.data(), t_t.data(), x.data(), rqr.data(), g, f,
                                           work.data(), out.data());
        case 3:
            return dense_sandwich_sized<3>(t.data(), t_t.data(), x.data(), rqr.data(), g, f,
                                           work.data(), out.data());
        default:
            break;
    }
    for (Eigen::Index i = 0; i < k; ++i)
        for (Eigen::Index r = 0; r < k; ++r) {
            double acc = 0.0;
            for (Eigen::Index j = 0; j < k; ++j) acc += x(r, j) * t_t(j, i);
            work(r, i) = acc;
        }
    for (Eigen::Index c = 0; c < k; ++c) {
        const double gc = g != nullptr ? g[c] : 0.0;
        for (Eigen::Index r = 0; r < k; ++r) {
            double acc = 0.0;
            for (Eigen::Index j = 0; j < k; ++j) acc += t(r, j) * work(j, c);
            out(r, c) = acc + (rqr(r, c) - (g != nullptr ? (g[r] * gc) / f : 0.0));
        }
    }
}

}  // namespace

TEMBREL_MULTIVERSION void SparseT::apply(const double* src, double* dst) const {
    apply_transition(*this, src, dst);
}

TEMBREL_MULTIVERSION void SparseT::apply_columns(const double* src, double* dst,
                                                 Eigen::Index cols) const {
    for (Eigen::Index j = 0; j < cols; ++j)
        apply_transition(*this, src + static_cast<std::size_t>(j) * k,
                         dst + static_cast<std::size_t>(j) * k);
}

void SparseT::apply_transposed(const double* src, double* dst) const {
    std::fill(dst, dst + k, 0.0);
    for (const Entry& e : entries) dst[e.col] += e.value * src[e.row];
}

void SparseT::sandwich_rank_two(const MatrixXd& x, const MatrixXd* add, const VectorXd& u,
                                const VectorXd& alpha, const VectorXd& w, const VectorXd& beta,
                                MatrixXd& work, MatrixXd& out) const {
    const auto ki = static_cast<Eigen::Index>(k);
    TEMBREL_ENSURE(x.rows() == ki && x.cols() == ki);
    TEMBREL_ENSURE(add == nullptr || (add->rows() == ki && add->cols() == ki));
    TEMBREL_ENSURE(u.size() == ki && alpha.size() == ki && w.size() == ki && beta.size() == ki);
    TEMBREL_ENSURE(work.rows() == ki && work.cols() == ki && out.rows() == ki && out.cols() == ki);
    sparse_sandwich_rank_two(*this, x.data(), add != nullptr ? add->data() : nullptr, u.data(),
                             alpha.data(), w.data(), beta.data(), work.data(), out.data());
}

void SparseT::sandwich(const MatrixXd& x, const MatrixXd* add, MatrixXd& work,
                       MatrixXd& out) const {
    const auto ki = static_cast<Eigen::Index>(k);
    TEMBREL_ENSURE(x.rows() == ki && x.cols() == ki);
    TEMBREL_ENSURE(add == nullptr || (add->rows() == ki && add->cols() == ki));
    TEMBREL_ENSURE(work.rows() == ki && work.cols() == ki && out.rows() == ki && out.cols() == ki);
    sparse_sandwich(*this, x.data(), add != nullptr ? add->data() : nullptr, nullptr, 1.0,
                    work.data(), out.data());
}

TEMBREL_MULTIVERSION void KalmanStrategy::predict_state(const MatrixXd& transition,
                                                        const SparseT& sparse_t, const double* a,
                                                        const double* c, double* out) const {
    const Eigen::Index k = transition.rows();
    // A small T has fixed loops of its own (`SparseT::small_dense`), with the
    // same sums as these.
    if (kind == Kind::Dense && !sparse_t.small_dense) {
        for (Eigen::Index i = 0; i < k; ++i) {
            double acc = 0.0;
            for (Eigen::Index j = 0; j < k; ++j) acc += transition(i, j) * a[j];
            out[i] = acc;
        }
    } else {
        apply_transition(sparse_t, a, out);
    }
    if (c != nullptr)
        for (Eigen::Index i = 0; i < k; ++i) out[i] += c[i];
}

void KalmanStrategy::predict_cov(const MatrixXd& transition, const MatrixXd& transition_t,
                                 const SparseT& sparse_t, const MatrixXd& p, const MatrixXd& rqr,
                                 MatrixXd& work, MatrixXd& out) const {
    if (kind == Kind::Dense) {
        dense_sandwich(transition, transition_t, p, rqr, nullptr, 0.0, work, out);
        return;
    }
    sparse_sandwich(sparse_t, p.data(), rqr.data(), nullptr, 0.0, work.data(), out.data());
}

void KalmanStrategy::predict_updated_cov(const MatrixXd& transition,
                                         const MatrixXd& transition_t, const SparseT& sparse_t,
                                         const MatrixXd& p, const MatrixXd& rqr,
                                         const VectorXd& gain, double f, MatrixXd& work,
                                         MatrixXd& out) const {
    if (kind == Kind::Dense) {
        dense_sandwich(transition, transition_t, p, rqr, gain.data(), f, work, out);
        return;
    }
    sparse_sandwich(sparse_t, p.data(), rqr.data(), gain.data(), f, work.data(), out.data());
}

double KalmanStrategy::compute_pz_and_f(const MatrixXd& p, const VectorXd& design,
                                        const SparseZ& sparse_z, VectorXd& pz) const {
    const Eigen::Index k = p.rows();
    if (kind == Kind::Dense) {
        double f = 0.0;
        for (Eigen::Index r = 0; r < k; ++r) {
            double acc = 0.0;
            for (Eigen::Index j = 0; j < k; ++j) acc += p(r, j) * design[j];
            pz[r] = acc;
            f += design[r] * acc;
        }
        return f;
    }
    sparse_z.product(p, pz);
    return sparse_z.dot(pz.data());
}

namespace {

// The vector part of a factored step, for W and T·W of k × r (by columns):
//     pz_next = pz + W·m,  gain_next = gain + (T·W)·m,  w_next = T·W − gain·uᵀ/F.
// After the burn-in every quantity here is of the size of the data's
// variance, so scaling by 1/F loses nothing.
TEMBREL_MULTIVERSION
void update_vectors(Eigen::Index k, Eigen::Index r, const double* __restrict w,
                    double* __restrict w_next, const double* __restrict tw,
                    const double* __restrict m,
                    const double* __restrict u, double inv_f, const double* __restrict pz,
                    const double* __restrict gain, double* __restrict pz_next,
                    double* __restrict gain_next) {
    for (Eigen::Index x = 0; x < k; ++x) {
        pz_next[x] = pz[x];
        gain_next[x] = gain[x];
    }
    for (Eigen::Index j = 0; j < r; ++j) {
        const double mj = m[j];
        const double* wc = w + j * k;
        const double* twc = tw + j * k;
        for (Eigen::Index x = 0; x < k; ++x) {
            pz_next[x] += mj * wc[x];
            gain_next[x] += mj * twc[x];
        }
    }
    for (Eigen::Index j = 0; j < r; ++j) {
        const double uj = u[j] * inv_f;
        double* dst = w_next + j * k;
        const double* src = tw + j * k;
        for (Eigen::Index x = 0; x < k; ++x) dst[x] = src[x] - gain[x] * uj;
    }
}

}  // namespace

// u = Wᵀ·Z, m = M·u and T·W of the current step; F_{t+1} = F_t + uᵀ·M·u.
double detail::LowRankState::project(const SparseT& t, const SparseZ& z, double f) {
    const Eigen::Index k = w.rows();
    const Eigen::Index r = rank;
    double* wd = w.data();
    double* twd = tw.data();
    for (Eigen::Index j = 0; j < r; ++j) u[j] = z.dot(wd + j * k);
    double um = 0.0;
    for (Eigen::Index i = 0; i < r; ++i) {
        double acc = 0.0;
        for (Eigen::Index j = 0; j < r; ++j) acc += m_mat(i, j) * u[j];
        m[i] = acc;
        um += u[i] * acc;
    }
    for (Eigen::Index j = 0; j < r; ++j) apply_transition(t, wd + j * k, twd + j * k);
    return f + um;
}

void detail::LowRankState::advance(const SparseT& t, const SparseZ& z, double& f, VectorXd& pz,
                               VectorXd& gain) {
    const Eigen::Index k = w.rows();
    const Eigen::Index r = rank;
    double* wd = w.data();
    double* twd = tw.data();
    across_gap = false;
    rank_prev = r;
    const double f_next = project(t, z, f);
    update_vectors(k, r, wd, w_prev.data(), twd, m.data(), u.data(), 1.0 / f, pz.data(),
                   gain.data(), pz_next.data(), gain_prev.data());
    for (Eigen::Index j = 0; j < r; ++j)
        for (Eigen::Index i = 0; i < r; ++i) m_mat(i, j) -= (m[i] * m[j]) / f_next;
    f = f_next;
    // The new W, P·Z and K were written beside the old ones; the swaps keep
    // the old W and K for the derivative of the step.
    w.swap(w_prev);
    pz.swap(pz_next);
    gain.swap(gain_prev);
}

void detail::LowRankState::reserve_columns(Eigen::Index capacity) {
    const Eigen::Index k = w.rows();
    if (capacity <= rank) return;
    w.conservativeResize(k, capacity);
    const MatrixXd m_old = m_mat;
    m_mat.setZero(capacity, capacity);
    m_mat.topLeftCorner(rank, rank) = m_old;
    tw.resize(k, capacity);
    w_prev.resize(k, capacity);
    u.resize(capacity);
    m.resize(capacity);
}

// With ΔP_t = P_{t+1} − P_t = W M Wᵀ and o_t = 1 when step t is observed,
//     ΔP_{t+1} = T·ΔP_t·Tᵀ − o_{t+1}·g_{t+1}g_{t+1}ᵀ/F_{t+1} + o_t·g_t g_tᵀ/F_t,
// the difference of P_{t+2} = T P_{t+1} Tᵀ + RQR − o_{t+1} g g ᵀ/F and the same
// equation a step earlier. F, P·Z and g move to t + 1 by W and M as in the
// compact step.
void detail::LowRankState::advance_across_gap(const SparseT& t, const SparseZ& z, double& f,
                                              VectorXd& pz, VectorXd& gain, bool observed,
                                              bool observed_next) {
    const Eigen::Index r = rank;
    TEMBREL_ENSURE(r + (observed ? 1 : 0) + (observed_next ? 1 : 0) <= w.cols());
    across_gap = true;
    added_next = observed_next;
    added_current = observed;
    rank_prev = r;
    const double f_next = project(t, z, f);
    pz_next = pz;
    gain_prev = gain;  // becomes g_{t+1} below; swapped into `gain` at the end
    for (Eigen::Index j = 0; j < r; ++j) {
        pz_next += m[j] * w.col(j);
        gain_prev += m[j] * tw.col(j);
    }
    w_prev.leftCols(r) = tw.leftCols(r);
    Eigen::Index next_rank = r;
    const auto append = [&](const VectorXd& column, double weight) {
        w_prev.col(next_rank) = column;
        m_mat.row(next_rank).head(next_rank + 1).setZero();
        m_mat.col(next_rank).head(next_rank + 1).setZero();
        m_mat(next_rank, next_rank) = weight;
        ++next_rank;
    };
    if (observed_next) append(gain_prev, -1.0 / f_next);
    if (observed) append(gain, 1.0 / f);
    rank = next_rank;
    f = f_next;
    w.swap(w_prev);
    pz.swap(pz_next);
    gain.swap(gain_prev);
}

bool detail::factor_step(const MatrixXd& p_next, const MatrixXd& p, Eigen::Index max_rank,
                         MatrixXd& work, LowRankState& lr) {
    const Eigen::Index k = p.rows();
    const double tol =
        LOW_RANK_RTOL * std::max(p.cwiseAbs().maxCoeff(), p_next.cwiseAbs().maxCoeff());
    work = p_next - p;
    lr.w.resize(k, max_rank);
    Eigen::Index rank = 0;
    for (;;) {
        Eigen::Index pivot = 0;
        double best = -1.0;
        for (Eigen::Index j = 0; j < k; ++j) {
            const double norm2 = work.col(j).squaredNorm();
            if (norm2 > best) best = norm2, pivot = j;
        }
        if (!(best >= 0.0) || !std::isfinite(best)) return false;
        if (std::sqrt(best) <= tol) break;
        if (rank == max_rank) return false;
        auto q = lr.w.col(rank);
        q = work.col(pivot) / std::sqrt(best);
        // One reorthogonalisation pass keeps the basis orthonormal to rounding.
        for (Eigen::Index i = 0; i < rank; ++i) q -= lr.w.col(i).dot(q) * lr.w.col(i);
        q.normalize();
        for (Eigen::Index j = 0; j < k; ++j) work.col(j) -= q.dot(work.col(j)) * q;
        ++rank;
    }
    if (rank == 0) return false;
    lr.rank = rank;
    lr.w.conservativeResize(k, rank);
    // M = Wᵀ δ W, with δ formed again (the pivoting consumed `work`).
    work = p_next - p;
    lr.m_mat.resize(rank, rank);
    VectorXd delta_w(k);
    for (Eigen::Index j = 0; j < rank; ++j) {
        delta_w.noalias() = work * lr.w.col(j);
        for (Eigen::Index i = 0; i <= j; ++i)
            lr.m_mat(i, j) = lr.m_mat(j, i) = lr.w.col(i).dot(delta_w);
    }
    lr.tw.resize(k, rank);
    lr.u.resize(rank);
    lr.m.resize(rank);
    lr.w_prev.resize(k, rank);
    lr.pz_next.resize(k);
    lr.gain_prev.resize(k);
    return true;
}

Result<std::pair<double, double>> detail::loglike_from_sums(const LikelihoodSums& sums,
                                                           std::size_t n_eff,
                                                           bool concentrate_scale,
                                                           double state_variance) {
    if (!std::isfinite(sums.sum_log_f) || !std::isfinite(sums.sum_v2_f))
        return fail(SarimaxError::data(
            "non-finite Kalman statistics encountered (possible NaN/Inf in inputs)"));
    const double n = static_cast<double>(n_eff);
    double loglike = 0.0, scale = 0.0;
    if (concentrate_scale) {
        scale = sums.sum_v2_f / n;
        loglike = -0.5 * n * LN_2PI - 0.5 * n * std::log(std::max(scale, 1e-300)) - 0.5 * n -
                  0.5 * sums.sum_log_f;
    } else {
        scale = state_variance;
        loglike = -0.5 * n * LN_2PI - 0.5 * sums.sum_log_f - 0.5 * sums.sum_v2_f;
    }
    if (!std::isfinite(loglike) || !std::isfinite(scale))
        return fail(SarimaxError::data("non-finite loglike/scale produced by Kalman filter"));
    return std::pair{loglike, scale};
}

// Once the gain is frozen P no longer moves, so each step is the innovation
// and the mean update. Kept apart from the general loop so that the sums and
// the state stay in registers.
void detail::run_steady_tail(const SteadyTail& s, std::size_t t0, std::size_t n,
                             const StateSpace& system, const SparseT& sparse_t,
                             const SparseZ& sparse_z, const KalmanStrategy& strategy,
                             const VectorXd& gain, VectorXd& a, VectorXd& a_next,
                             double* innovations, LikelihoodSums& sums,
                             std::span<const Eigen::Index> kept_cols, double* kept) {
    const std::size_t n_kept = kept != nullptr ? kept_cols.size() : 0;
    const std::size_t k = system.k_states;
    double slf = sums.sum_log_f, svf = sums.sum_v2_f;
    if (k == 1) {
        // Scalar models (white noise, AR(1)): a ← (T − K*Z/F*)·a + K*·(y − d)/F* + c
        // keeps a single multiply-add on the chain from a_t to a_{t+1}.
        const double z = system.design[0];
        const double g = gain[0] * s.inv_f_star;
        const double l = system.transition(0, 0) - g * z;
        double a0 = a[0];
        for (std::size_t t = t0; t < n; ++t) {
            const double d_t = t < s.n_d ? s.obs_intercept[t] : 0.0;
            const double v = s.y[t] - z * a0 - d_t;
            innovations[t] = v;
            for (std::size_t j = 0; j < n_kept; ++j) kept[(t - t0) * n_kept + j] = a0;
            a0 = l * a0 + g * (s.y[t] - d_t) + (s.c_base != nullptr ? s.c_base[t] : 0.0);
            if (t >= s.burn) {
                slf += s.log_f_star;
                svf += v * (v * s.inv_f_star);
            }
        }
        a[0] = a0;
    } else {
        const auto ki = static_cast<Eigen::Index>(k);
        for (std::size_t t = t0; t < n; ++t) {
            const double d_t = t < s.n_d ? s.obs_intercept[t] : 0.0;
            const double v = s.y[t] - sparse_z.dot(a.data()) - d_t;
            innovations[t] = v;
            for (std::size_t j = 0; j < n_kept; ++j) kept[(t - t0) * n_kept + j] = a[kept_cols[j]];
            const double scaled = v * s.inv_f_star;
            strategy.predict_state(system.transition, sparse_t, a.data(),
                                   s.c_base != nullptr ? s.c_base + t * k : nullptr,
                                   a_next.data());
            double* next = a_next.data();
            const double* g = gain.data();
            for (Eigen::Index i = 0; i < ki; ++i) next[i] += g[i] * scaled;
            a.swap(a_next);
            if (t >= s.burn) {
                slf += s.log_f_star;
                svf += v * scaled;
            }
        }
    }
    sums.sum_log_f = slf;
    sums.sum_v2_f = svf;
}

namespace {

// The likelihood pass and the full pass over one series: one mean, the
// likelihood sums, and with `store_full` the variances and the last filtered
// moments; with snapshots, the predicted moments at each origin.
class MeanPass {
public:
    MeanPass(const FilterSetup& setup, std::span<const double> y, const KalmanInit& init,
             bool store_full, const SnapshotRequest* snapshots)
        : setup_(setup),
          y_(y),
          store_full_(store_full),
          snapshots_(snapshots),
          a_(init.a0),
          a_next_(init.a0.size()) {
        const auto ki = static_cast<Eigen::Index>(setup.k);
        out_.innovations.resize(setup.n);
        out_.filtered_state = VectorXd::Zero(ki);
        out_.filtered_cov = MatrixXd::Zero(ki, ki);
        if (store_full) out_.innovation_vars.reserve(setup.n);
    }

    void before_step(std::size_t t, const CovarianceRecursion& cov) { take_snapshots(t, cov); }

    // Frozen gain: P no longer changes, a moves by the steady gain g*. A
    // likelihood-only pass runs the frozen steps up to the next gap (or the
    // end) in the tight loop of `run_steady_tail`.
    std::size_t steady_step(std::size_t t, const CovarianceRecursion& cov) {
        const double f_star = cov.f_star();
        if (!store_full_ && snapshots_ == nullptr) {
            const std::size_t end = setup_.next_gap(t);
            detail::run_steady_tail(setup_.steady_tail(y_, f_star), t, end, setup_.system,
                                    setup_.sparse_t, setup_.sparse_z, setup_.strategy,
                                    cov.gain_star(), a_, a_next_, out_.innovations.data(), sums_);
            return end;
        }
        if (f_star != f_star_) {  // the gain froze (again, after a gap)
            f_star_ = f_star;
            log_f_star_ = std::log(f_star);
            inv_f_star_ = 1.0 / f_star;
        }
        const double v = innovation(t);
        // v·(1/F*) rather than v/F*: the division would sit on the
        // step-to-step dependency chain of a.
        const double scaled = v * inv_f_star_;
        if (store_full_) {
            out_.innovation_vars.push_back(f_star);
            out_.filtered_state = a_ + cov.pz_star() * scaled;
        }
        setup_.predict(a_.data(), setup_.state_intercept(t), a_next_.data());
        double* next = a_next_.data();
        const double* g = cov.gain_star().data();
        for (std::size_t i = 0; i < setup_.k; ++i) next[i] += g[i] * scaled;
        a_.swap(a_next_);
        if (t >= setup_.burn) {
            sums_.sum_log_f += log_f_star_;
            sums_.sum_v2_f += v * scaled;
        }
        return t + 1;
    }

    // No observation: v_t is missing (NaN), the filtered moments are the
    // predicted ones and nothing is counted.
    void missing_step(std::size_t t, const CovarianceRecursion& cov) {
        out_.innovations[t] = std::numeric_limits<double>::quiet_NaN();
        predict_without_update(t, cov);
    }

    // No update, and the fixed penalty where the step counts.
    void degenerate_step(std::size_t t, const CovarianceRecursion& cov) {
        const double v = innovation(t);
        predict_without_update(t, cov);
        if (t >= setup_.burn) sums_.degenerate(v);
    }

    // Measurement update and prediction in one step: with the gain g = T·PZ,
    // a ← T·a + c + g·v/F, which is T·(a + PZ·v/F) + c.
    void regular_step(std::size_t t, const CovarianceRecursion& cov) {
        const double v = innovation(t);
        const double f = cov.f();
        const double scaled_v = v / f;
        if (store_full_) {
            out_.innovation_vars.push_back(f);
            out_.filtered_state = a_ + cov.pz() * scaled_v;
            out_.filtered_cov = cov.p_total();
            rank_one_downdate(setup_.k, cov.pz().data(), f, out_.filtered_cov.data());
        }
        setup_.predict(a_.data(), setup_.state_intercept(t), a_next_.data());
        a_next_ += cov.gain() * scaled_v;
        a_.swap(a_next_);
        if (t >= setup_.burn) sums_.regular(v, f);
    }

    void factored_start(const CovarianceRecursion&) {}
    void factored_step(const CovarianceRecursion&, double) {}

    // The snapshots at n, the likelihood and the final moments.
    Result<KalmanFilterOutput> finish(CovarianceRecursion& cov, bool concentrate_scale,
                                      const PassOutcome& outcome) {
        take_snapshots(setup_.n, cov);
        if (snapshots_ != nullptr && next_origin_ < snapshots_->origins.size()) {
            snapshots_->out->clear();
            return fail(SarimaxError::invalid_input(
                "snapshot origins must be sorted ascending and <= n=" + std::to_string(setup_.n) +
                ", got " + format_list(snapshots_->origins.data(), snapshots_->origins.size())));
        }
        const std::size_t n_eff = setup_.n_counted;
        auto result = detail::loglike_from_sums(sums_, n_eff, concentrate_scale,
                                                setup_.system.state_cov(0, 0));
        if (!result) return fail(std::move(result.error()));
        std::tie(out_.loglike, out_.scale) = *result;
        out_.n_eff = n_eff;
        out_.outcome = outcome;
        out_.predicted_state = std::move(a_);
        out_.predicted_cov = cov.release_p();
        return std::move(out_);
    }

private:
    double innovation(std::size_t t) {
        const double v = y_[t] - setup_.sparse_z.dot(a_.data()) - setup_.obs_intercept(t);
        out_.innovations[t] = v;
        return v;
    }
    // The filtered moments are the predicted ones; a ← T·a + c.
    void predict_without_update(std::size_t t, const CovarianceRecursion& cov) {
        if (store_full_) {
            out_.innovation_vars.push_back(cov.f());
            out_.filtered_state = a_;
            out_.filtered_cov = cov.p_total();
        }
        setup_.predict(a_.data(), setup_.state_intercept(t), a_next_.data());
        a_.swap(a_next_);
    }
    void take_snapshots(std::size_t t, const CovarianceRecursion& cov) {
        if (snapshots_ == nullptr) return;
        while (next_origin_ < snapshots_->origins.size() &&
               snapshots_->origins[next_origin_] == t) {
            snapshots_->out->push_back(StateSnapshot{a_, cov.p_total(), t});
            ++next_origin_;
        }
    }

    const FilterSetup& setup_;
    std::span<const double> y_;
    bool store_full_;
    const SnapshotRequest* snapshots_;
    VectorXd a_, a_next_;
    KalmanFilterOutput out_;
    detail::LikelihoodSums sums_;  // over t ≥ burn
    double f_star_ = 0.0, log_f_star_ = 0.0, inv_f_star_ = 0.0;
    std::size_t next_origin_ = 0;
};

}  // namespace

Result<KalmanFilterOutput> kalman_core(std::span<const double> y, const StateSpace& system,
                                       const KalmanInit& init, bool concentrate_scale,
                                       bool store_full, const SnapshotRequest* snapshots) {
    TEMBREL_ENSURE(snapshots == nullptr || snapshots->out != nullptr);
    if (auto error = detail::check_observations(y, init.burn)) return fail(std::move(*error));
    const FilterSetup setup(system, init, y);
    CovarianceRecursion cov(setup, init, false);
    MeanPass pass(setup, y, init, store_full, snapshots);
    const PassOutcome outcome = run_filter(setup, cov, pass);
    return pass.finish(cov, concentrate_scale, outcome);
}

Result<KalmanOutput> kalman_loglike(std::span<const double> y, const StateSpace& system,
                                    const KalmanInit& init, bool concentrate_scale) {
    if (auto error = detail::check_observations(y, init.burn)) return fail(std::move(*error));
    const FilterSetup setup(system, init, y);
    // Only the likelihood is asked for, so the covariance itself need not be
    // kept: the factored recursion may carry the pass.
    auto full = run_filter_with_fallback(
        setup, init, true, true, [&] { return MeanPass(setup, y, init, false, nullptr); },
        [&](MeanPass& pass, CovarianceRecursion& cov, const PassOutcome& outcome) {
            return pass.finish(cov, concentrate_scale, outcome);
        });
    if (!full) return fail(std::move(full.error()));
    return KalmanOutput{std::move(full->innovations), full->loglike, full->scale, full->n_eff,
                        full->outcome};
}

Result<std::pair<KalmanFilterOutput, std::vector<StateSnapshot>>> kalman_filter_with_snapshots(
    std::span<const double> y, const StateSpace& system, const KalmanInit& init,
    bool concentrate_scale, std::span<const std::size_t> origins) {
    std::vector<StateSnapshot> saved;
    saved.reserve(origins.size());
    SnapshotRequest request{origins, &saved};
    auto full = kalman_core(y, system, init, concentrate_scale, true, &request);
    if (!full) return fail(std::move(full.error()));
    return std::pair{std::move(*full), std::move(saved)};
}

}  // namespace tembrel
