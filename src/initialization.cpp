#include "initialization.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>
#include <vector>

#include "kalman.hpp"
#include "scratch.hpp"

namespace tembrel {

namespace {
constexpr int LYAPUNOV_MAX_DOUBLINGS = 100;
constexpr double LYAPUNOV_RTOL = 1e-14;
constexpr int JITTER_STEPS = 8;
constexpr double JITTER_BASE = 1e-12;

// The doubling of the blocks of order M ≤ 3 (the ARMA block of a model
// without seasonal terms and with at most three AR and two MA lags) in fixed
// storage. Eigen evaluates products
// of such small dynamic matrices entry by entry, each entry's terms in
// increasing index; the loops below sum in that order, and the norms are
// Eigen's own, so the iterates equal those of the general code bit for bit,
// without its allocations and its dispatch on the sizes.
constexpr Eigen::Index SMALL_DOUBLING_MAX = 3;

template <Eigen::Index M>
struct SmallDoubling {
    using Block = std::array<double, static_cast<std::size_t>(M * M)>;

    // out = a·b.
    static void product(const double* a, const double* b, double* out) {
        for (Eigen::Index j = 0; j < M; ++j)
            for (Eigen::Index i = 0; i < M; ++i) {
                double s = a[i] * b[j * M];
                for (Eigen::Index k = 1; k < M; ++k) s += a[k * M + i] * b[j * M + k];
                out[j * M + i] = s;
            }
    }

    // out = q + aq·aᵀ.
    static void add_times_transpose(const double* q, const double* aq, const double* a,
                                    double* out) {
        for (Eigen::Index j = 0; j < M; ++j)
            for (Eigen::Index i = 0; i < M; ++i) {
                double s = aq[i] * a[j];
                for (Eigen::Index k = 1; k < M; ++k) s += aq[k * M + i] * a[k * M + j];
                out[j * M + i] = q[j * M + i] + s;
            }
    }

    static double norm(const double* x) { return Eigen::Map<const MatrixXd>(x, M, M).norm(); }
    static double distance(const double* x, const double* y) {
        return (Eigen::Map<const MatrixXd>(x, M, M) - Eigen::Map<const MatrixXd>(y, M, M)).norm();
    }

    // Doubles every right-hand side in place until it converges; `done[j]`
    // says whether qs[j] did within the allowed doublings.
    static void run(const MatrixXd& a, std::span<MatrixXd> qs, std::vector<char>& done) {
        alignas(16) Block a_i, a_next, aq, q_next;
        std::copy(a.data(), a.data() + M * M, a_i.begin());
        done.assign(qs.size(), 0);
        std::size_t n_open = qs.size();
        for (int i = 1; i <= LYAPUNOV_MAX_DOUBLINGS && n_open > 0; ++i) {
            for (std::size_t j = 0; j < qs.size(); ++j) {
                if (done[j] != 0) continue;
                double* q = qs[j].data();
                product(a_i.data(), q, aq.data());
                add_times_transpose(q, aq.data(), a_i.data(), q_next.data());
                const double delta = distance(q_next.data(), q);
                const double tol = LYAPUNOV_RTOL * std::max(norm(q), 1.0);
                std::copy(q_next.begin(), q_next.end(), q);
                if (tol > delta) {
                    done[j] = 1;
                    --n_open;
                }
            }
            if (n_open == 0) break;
            product(a_i.data(), a_i.data(), a_next.data());
            a_i = a_next;
        }
    }
};

// Whether a is the shift of a pure moving-average block: ones just above
// the diagonal, zeros elsewhere.
bool is_shift(const MatrixXd& a) {
    for (Eigen::Index j = 0; j < a.cols(); ++j)
        for (Eigen::Index i = 0; i < a.rows(); ++i)
            if (a(i, j) != (j == i + 1 ? 1.0 : 0.0)) return false;
    return true;
}

// The doubling of a pure moving-average block, whose powers are shifts:
// A^s·Q·(Aᵀ)^s moves Q up and left by s, so Q_next(i, j) = Q(i, j) +
// Q(i + s, j + s), and 0 + Q(i, j) past the corner. The sparse products of
// the general code form the same shifted copy exactly (every factor is one)
// and add Q to it, so the iterates are theirs bit for bit, at the cost of one
// addition per entry and no products; the copy reads Q as the sandwich does
// (transposed up to `SparseT::TRANSPOSED_SANDWICH_MAX_K`), which matters
// where rounding has left Q not quite symmetric.
void shift_doubling(std::span<MatrixXd> qs, std::vector<char>& done) {
    done.assign(qs.size(), 0);
    if (qs.empty()) return;
    const Eigen::Index m = qs.front().rows();
    MatrixXd q_next(m, m);
    const bool transposed = static_cast<std::size_t>(m) <= SparseT::TRANSPOSED_SANDWICH_MAX_K;
    std::size_t n_open = qs.size();
    Eigen::Index shift = 1;
    for (int i = 1; i <= LYAPUNOV_MAX_DOUBLINGS && n_open > 0; ++i) {
        for (std::size_t j = 0; j < qs.size(); ++j) {
            if (done[j] != 0) continue;
            MatrixXd& q = qs[j];
            for (Eigen::Index c = 0; c < m; ++c)
                for (Eigen::Index r = 0; r < m; ++r)
                    q_next(r, c) = (r + shift < m && c + shift < m
                                        ? (transposed ? q(c + shift, r + shift)
                                                      : q(r + shift, c + shift))
                                        : 0.0) +
                                   q(r, c);
            const double delta = (q_next - q).norm();
            const double tol = LYAPUNOV_RTOL * std::max(q.norm(), 1.0);
            q.swap(q_next);
            if (tol > delta) {
                done[j] = 1;
                --n_open;
            }
        }
        shift = std::min(2 * shift, m);
    }
}

// Whether a's doubling has a way of its own: order up to SMALL_DOUBLING_MAX,
// or a shift.
bool has_special_doubling(const MatrixXd& a) {
    return a.rows() <= SMALL_DOUBLING_MAX || is_shift(a);
}

// That way, in place on qs (a with `has_special_doubling`).
void special_doubling(const MatrixXd& a, std::span<MatrixXd> qs, std::vector<char>& done) {
    switch (a.rows()) {
        case 1: return SmallDoubling<1>::run(a, qs, done);
        case 2: return SmallDoubling<2>::run(a, qs, done);
        case 3: return SmallDoubling<3>::run(a, qs, done);
        default: return shift_doubling(qs, done);
    }
}

}  // namespace

std::optional<MatrixXd> lyapunov_doubling(const MatrixXd& a, const MatrixXd& q) {
    TEMBREL_ENSURE(a.rows() == a.cols() && q.rows() == a.rows() && q.cols() == a.cols());
    const Eigen::Index m = a.rows();
    if (m == 0) return MatrixXd(0, 0);
    if (has_special_doubling(a)) {
        std::vector<MatrixXd> qs{q};
        std::vector<char> done;
        special_doubling(a, qs, done);
        if (done[0] == 0 || !qs[0].allFinite()) return std::nullopt;
        return std::move(qs[0]);
    }
    MatrixXd a_i = a, q_i = q;
    MatrixXd aq(m, m), q_next(m, m), a_next(m, m);
    // The powers of a companion-form block stay sparse for a while: while
    // they do, the products go through the sparse form, as in the filter.
    bool sparse = true;
    for (int i = 1; i <= LYAPUNOV_MAX_DOUBLINGS; ++i) {
        if (sparse) {
            const SparseT st = SparseT::from_dense(a_i);
            sparse = m > 3 && st.entries.size() * 4 < static_cast<std::size_t>(m * m);
            if (sparse) {
                st.sandwich(q_i, &q_i, aq, q_next);
                for (Eigen::Index c = 0; c < m; ++c) st.apply(a_i.col(c).data(), a_next.col(c).data());
            }
        }
        if (!sparse) {
            aq.noalias() = a_i * q_i;
            q_next = q_i;
            q_next.noalias() += aq * a_i.transpose();
            a_next.noalias() = a_i * a_i;
        }
        const double delta = (q_next - q_i).norm();
        const double tol = LYAPUNOV_RTOL * std::max(q_i.norm(), 1.0);
        q_i.swap(q_next);
        a_i.swap(a_next);
        if (tol > delta) {
            if (!q_i.allFinite()) return std::nullopt;
            return q_i;
        }
    }
    return std::nullopt;
}

void solve_lyapunov_general_many_in_place(const MatrixXd& a, std::span<MatrixXd> qs,
                                          std::vector<char>& solved) {
    const Eigen::Index m = a.rows();
    TEMBREL_ENSURE(a.cols() == m);
    for (const auto& q : qs) TEMBREL_ENSURE(q.rows() == m && q.cols() == m);
    solved.assign(qs.size(), 0);
    // (P + Pᵀ)/2 in place, for a converged P that is finite.
    const auto finish = [&](std::size_t j) {
        if (!qs[j].allFinite()) return;
        qs[j] = (0.5 * (qs[j] + qs[j].transpose())).eval();
        solved[j] = 1;
    };
    if (m == 0) {
        std::fill(solved.begin(), solved.end(), 1);
        return;
    }
    if (has_special_doubling(a)) {
        special_doubling(a, qs, solved);  // sets solved[j] where qs[j] converged
        for (std::size_t j = 0; j < qs.size(); ++j) {
            if (solved[j] == 0) continue;
            solved[j] = 0;
            finish(j);
        }
        return;
    }
    // The doubling of `lyapunov_doubling`, step for step, with the powers
    // a^(2^i) shared by every right-hand side still iterating.
    MatrixXd a_i = a, aq(m, m), q_next(m, m), a_next(m, m);
    std::vector<bool> open(qs.size(), true);
    std::size_t n_open = qs.size();
    bool sparse = true;
    for (int i = 1; i <= LYAPUNOV_MAX_DOUBLINGS && n_open > 0; ++i) {
        SparseT st;
        if (sparse) {
            st = SparseT::from_dense(a_i);
            sparse = m > 3 && st.entries.size() * 4 < static_cast<std::size_t>(m * m);
        }
        for (std::size_t j = 0; j < qs.size(); ++j) {
            if (!open[j]) continue;
            MatrixXd& q_i = qs[j];
            if (sparse) {
                st.sandwich(q_i, &q_i, aq, q_next);
            } else {
                aq.noalias() = a_i * q_i;
                q_next = q_i;
                q_next.noalias() += aq * a_i.transpose();
            }
            const double delta = (q_next - q_i).norm();
            const double tol = LYAPUNOV_RTOL * std::max(q_i.norm(), 1.0);
            q_i.swap(q_next);
            if (tol > delta) {
                open[j] = false;
                --n_open;
                finish(j);
            }
        }
        if (n_open == 0) break;
        if (sparse) {
            for (Eigen::Index c = 0; c < m; ++c) st.apply(a_i.col(c).data(), a_next.col(c).data());
        } else {
            a_next.noalias() = a_i * a_i;
        }
        a_i.swap(a_next);
    }
}

std::vector<std::optional<MatrixXd>> solve_lyapunov_general_many(const MatrixXd& a,
                                                                 std::vector<MatrixXd> qs) {
    std::vector<char> solved;
    solve_lyapunov_general_many_in_place(a, qs, solved);
    std::vector<std::optional<MatrixXd>> out(qs.size());
    for (std::size_t j = 0; j < qs.size(); ++j)
        if (solved[j] != 0) out[j] = std::move(qs[j]);
    return out;
}

std::optional<MatrixXd> solve_lyapunov_general(const MatrixXd& a, const MatrixXd& q) {
    auto p = lyapunov_doubling(a, q);
    if (!p) return std::nullopt;
    MatrixXd sym = 0.5 * (*p + p->transpose());
    return sym;
}

namespace {

// The temporaries of `KalmanInit::from_config_default`, kept per thread
// (`Scratch`): it runs on every evaluation of a fit.
struct InitBuffers {
    MatrixXd t_a, r_a, rqr_a, jittered, i_minus_t;
    std::vector<MatrixXd> qs;  // the Lyapunov right-hand side, solved in place
    std::vector<char> done;
    Eigen::LLT<MatrixXd> llt;
    Eigen::PartialPivLU<MatrixXd> lu;
    VectorXd c_a, mean;

    /// A large block's matrices are not kept (`SHED_ENTRIES`).
    void shed() {
        if (t_a.size() > SHED_ENTRIES) *this = InitBuffers{};
    }
};

}  // namespace

KalmanInit KalmanInit::from_config_default(const StateSpace& system, const SarimaxConfig& config) {
    const std::size_t k = system.k_states;
    if (!config.enforce_stationarity) return approximate_diffuse(k);

    const std::size_t S = config.simple_differencing ? 0 : config.d + config.s * config.D;
    const std::size_t X = config.k_order();
    if (!(S < k && X > 0)) return approximate_diffuse(k);
    TEMBREL_ENSURE(S + X <= k);

    const Scratch<InitBuffers> scratch;
    InitBuffers& b = *scratch;
    const auto s0 = static_cast<Eigen::Index>(S);
    const auto x = static_cast<Eigen::Index>(X);
    const MatrixXd& t_a = b.t_a = system.transition.block(s0, s0, x, x);
    b.r_a = system.selection.middleRows(s0, x);
    b.rqr_a.noalias() = b.r_a * system.state_cov * b.r_a.transpose();

    // The symmetrised Lyapunov solution, in the kept storage.
    b.qs.resize(1);
    b.qs[0] = b.rqr_a;
    solve_lyapunov_general_many_in_place(t_a, b.qs, b.done);
    if (b.done[0] == 0) return approximate_diffuse(k);
    MatrixXd& p = b.qs[0];

    const auto cholesky_holds = [&](const MatrixXd& m) {
        b.llt.compute(m);
        return b.llt.info() == Eigen::Success;
    };
    if (!cholesky_holds(p)) {
        // Push a semi-definite (or slightly indefinite) solution into the
        // positive-definite cone with diagonal jitters growing tenfold, scaled
        // to the largest variance.
        double m = 1.0;
        for (Eigen::Index i = 0; i < x; ++i) {
            const double diag = std::abs(p(i, i));
            if (!std::isnan(diag)) m = std::max(m, diag);
        }
        const double eps = JITTER_BASE * m;
        MatrixXd& jittered = b.jittered;
        jittered = p;
        bool ok = false;
        double step = eps;
        for (int attempt = 0; attempt < JITTER_STEPS && !ok; ++attempt, step *= 10.0) {
            jittered.diagonal().array() += step;
            ok = cholesky_holds(jittered);
        }
        if (!ok) return approximate_diffuse(k);
        p.swap(jittered);
    }

    KalmanInit init;
    init.kind = Kind::Stationary;
    init.diffuse_states = S;
    init.stationary_states = X;
    init.burn = S;
    init.P0 = MatrixXd::Zero(static_cast<Eigen::Index>(k), static_cast<Eigen::Index>(k));
    for (Eigen::Index i = 0; i < s0; ++i) init.P0(i, i) = APPROX_DIFFUSE_VARIANCE;
    init.P0.block(s0, s0, x, x) = p;

    // A trend enters the state equation, so the stationary block does not sit
    // at zero: its mean solves μ = T_a μ + c_a with the intercept of the first
    // filtered observation. Starting at zero would make the first observations
    // look like outliers of the size of the level.
    init.a0 = VectorXd::Zero(static_cast<Eigen::Index>(k));
    const auto n_c = static_cast<std::size_t>(system.state_intercept.size());
    if (n_c >= k) {
        const VectorXd& c_a = b.c_a = system.state_intercept.segment(s0, x);
        if (!c_a.isZero(0.0)) {
            b.i_minus_t = MatrixXd::Identity(x, x) - t_a;
            b.lu.compute(b.i_minus_t);
            const VectorXd& mean = b.mean = b.lu.solve(c_a);
            // A stable T_a (the doubling converged) keeps I − T_a invertible;
            // a non-finite mean would only come from overflow, and then the
            // diffuse start is the safe answer.
            if (!mean.allFinite()) return approximate_diffuse(k);
            init.a0.segment(s0, x) = mean;
        }
    }
    return init;
}

}  // namespace tembrel
