#pragma once
// One pass of the Kalman filter over a univariate series, accumulating the
// exact Gaussian log-likelihood (optionally with the scale concentrated out).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "error.hpp"
#include "linalg.hpp"
#include "state_space.hpp"
#include "types.hpp"

namespace tembrel {

/// Variance given to a state whose initial value is treated as unknown.
inline constexpr double APPROX_DIFFUSE_VARIANCE = 1e6;
/// Zᵀ·A·Z of the diffuse part at or below this (A has entries of order 1)
/// means that the observation sees no diffuse direction.
inline constexpr double DIFFUSE_RESOLVED_TOL = 1e-8;

/// Steady-state detection, shared by the filter and its tangent-linear pass:
/// the relative change of P·Z must stay below `STEADY_TOL` for at least
/// `steady_window(k)` consecutive tests, which start `STEADY_FIRST_TEST`
/// steps after the burn-in.
inline constexpr double STEADY_TOL = 1e-9;
inline constexpr std::size_t STEADY_COUNT = 3;
inline constexpr std::size_t STEADY_FIRST_TEST = 5;

/// A change of the covariance can take up to k steps to reach P·Z: in a
/// seasonal model P·Z may stand still for most of a season and then move
/// again at the seasonal lag. So P·Z must have stood still for k consecutive
/// steps, not just a few, before the gain is frozen; otherwise the filter
/// freezes a covariance that is still converging and the likelihood is wrong.
constexpr std::size_t steady_window(std::size_t k) noexcept {
    return k > STEADY_COUNT ? k : STEADY_COUNT;
}

/// The steady-state test, fed with P·Z of each new prediction from
/// `STEADY_FIRST_TEST` steps after the burn-in on.
class SteadyStateTest {
public:
    explicit SteadyStateTest(std::size_t k)
        : previous_(VectorXd::Zero(static_cast<Eigen::Index>(k))), needed_(steady_window(k)) {}
    /// True when P·Z has stood still (relative change below `STEADY_TOL`) for
    /// the whole window; `pz` then becomes the reference of the next test.
    bool settled(const VectorXd& pz) {
        const double delta = (pz - previous_).norm();
        const double nu = std::max(previous_.norm(), 1e-15);
        const bool small = delta / nu < STEADY_TOL;
        count_ = small ? count_ + 1 : 0;
        previous_ = pz;
        return small && count_ >= needed_;
    }
    /// Forgets what has been seen: the window starts again.
    void restart() noexcept {
        previous_.setZero();
        count_ = 0;
    }

private:
    VectorXd previous_;
    std::size_t count_ = 0;
    std::size_t needed_;
};

/// The initial state of a pass: mean `a0` (k), covariance `P0` (k × k) and
/// the number `burn` of leading observations left out of the likelihood.
struct KalmanInit {
    enum class Kind {
        ApproximateDiffuse,  ///< every state diffuse
        Stationary,          ///< ARMA block stationary, differencing states diffuse
    };
    Kind kind = Kind::ApproximateDiffuse;
    std::size_t diffuse_states = 0;     ///< S leading diffuse states (Stationary only)
    std::size_t stationary_states = 0;  ///< size X of the stationary block (Stationary only)
    VectorXd a0;
    MatrixXd P0;
    std::size_t burn = 0;

    /// Every state diffuse: a0 = 0, P0 = 10⁶·I_k, burn = k.
    static KalmanInit approximate_diffuse(std::size_t k);

    /// The default start for a system built from `config`: the ARMA block at its
    /// stationary distribution (mean (I − T_a)⁻¹ c_a of the first state
    /// intercept, covariance from the Lyapunov equation) and the differencing
    /// states diffuse with burn = their count; fully diffuse when stationarity
    /// is not enforced or the stationary solution fails. Never fails.
    static KalmanInit from_config_default(const StateSpace& system, const SarimaxConfig& config);
};

/// The nonzero entries of a k × k transition matrix, row by row; an entry is
/// kept unless it is exactly zero (NaN counts as nonzero).
///
/// The entries are also split into runs for the products: a run is a chain of
/// entries (i, j), (i+1, j+1), … (i+L−1, j+L−1) with one common value, as the
/// shift blocks of a SARIMAX transition form (seasonal ring, companion
/// superdiagonal). A product with a run reads and writes contiguous memory, so
/// the products cost a few block copies plus the scattered remainder.
struct SparseT {
    struct Entry {
        Eigen::Index row;
        Eigen::Index col;
        double value;
    };
    struct Run {
        Eigen::Index row;     ///< first row
        Eigen::Index col;     ///< first column
        Eigen::Index length;  ///< number of entries, ≥ 1
        double value;
        bool leads;           ///< its entries are the first of their rows
    };
    std::vector<Entry> entries;
    /// Every entry in exactly one run; the leading runs come first, so that a
    /// product can assign them and add the rest, without clearing its output.
    std::vector<Run> runs;
    std::vector<Eigen::Index> empty_rows;  ///< rows of T without entries
    std::size_t k = 0;
    static constexpr std::size_t SMALL_K = 4;
    /// Set for 2 ≤ k ≤ `SMALL_K` when the runs add each row's terms in
    /// increasing column order: the products then run as fixed-size loops over
    /// `small`, T column-major, with the same sums.
    bool small_dense = false;
    std::array<double, SMALL_K * SMALL_K> small{};
    /// Up to this order the in-place transpose of the sandwich's first pass
    /// stays in the first-level cache; beyond it the strided half of the swaps
    /// misses it, and the second pass forms T·W by columns. The sandwich reads
    /// X as symmetric: up to this order it forms T·Xᵀ·Tᵀ, beyond it T·X·Tᵀ.
    static constexpr std::size_t TRANSPOSED_SANDWICH_MAX_K = 48;

    static SparseT from_dense(const MatrixXd& transition);
    /// Becomes `from_dense(transition)`, in the storage it has.
    void assign(const MatrixXd& transition);

    /// dst = T·src (+ c when not null) for a small T (`small_dense`), inline
    /// where it is called: the work is a few multiply-adds, less than a call
    /// through the dispatch of the vector versions. The same sums as `apply`.
    void apply_small(const double* src, const double* c, double* dst) const {
        switch (k) {
            case 2: return apply_small_sized<2>(src, c, dst);
            case 3: return apply_small_sized<3>(src, c, dst);
            default: return apply_small_sized<4>(src, c, dst);
        }
    }

    /// dst = T·src for vectors of length k (distinct buffers).
    void apply(const double* src, double* dst) const;
    /// `apply` to each of `cols` columns of length k (column-major, distinct
    /// buffers), in one call.
    void apply_columns(const double* src, double* dst, Eigen::Index cols) const;
    /// dst = Tᵀ·src for vectors of length k (distinct buffers).
    void apply_transposed(const double* src, double* dst) const;
    /// out = T·X·Tᵀ (+ add, when given) for k × k matrices, X symmetric; `work` is k × k
    /// scratch. `out` is distinct from `x`, `add` and `work`.
    void sandwich(const MatrixXd& x, const MatrixXd* add, MatrixXd& work, MatrixXd& out) const;
    /// out = T·X·Tᵀ (+ add) + u·αᵀ + w·βᵀ, with the same buffer rules.
    void sandwich_rank_two(const MatrixXd& x, const MatrixXd* add, const VectorXd& u,
                           const VectorXd& alpha, const VectorXd& w, const VectorXd& beta,
                           MatrixXd& work, MatrixXd& out) const;

private:
    template <std::size_t K>
    void apply_small_sized(const double* src, const double* c, double* dst) const {
        for (std::size_t i = 0; i < K; ++i) {
            double acc = 0.0;
            for (std::size_t j = 0; j < K; ++j) acc += small[j * K + i] * src[j];
            dst[i] = c != nullptr ? acc + c[i] : acc;
        }
    }
};

/// The nonzero entries of the design vector, in increasing index.
struct SparseZ {
    std::vector<std::pair<Eigen::Index, double>> entries;

    static SparseZ from_dense(const VectorXd& design);
    /// Becomes `from_dense(design)`, in the storage it has.
    void assign(const VectorXd& design);
    /// Z·x for a vector of length k.
    double dot(const double* x) const noexcept {
        double sum = 0.0;
        for (const auto& [i, z] : entries) sum += z * x[i];
        return sum;
    }
    /// out = P·Z for a k × k matrix: the columns of P named by Z, weighted.
    void product(const MatrixXd& p, VectorXd& out) const {
        // One weighted column after another added to a zeroed vector; a short
        // vector is summed row by row in registers instead (the same sums),
        // a long one column by column, which vectorises.
        const Eigen::Index k = p.rows();
        const double* pd = p.data();
        double* o = out.data();
        if (k <= 8) {
            for (Eigen::Index r = 0; r < k; ++r) {
                double acc = 0.0;
                for (const auto& [j, z] : entries) acc += z * pd[j * k + r];
                o[r] = acc;
            }
            return;
        }
        for (Eigen::Index r = 0; r < k; ++r) o[r] = 0.0;
        for (const auto& [j, z] : entries) {
            const double* col = pd + j * k;
            for (Eigen::Index r = 0; r < k; ++r) o[r] += z * col[r];
        }
    }
};

/// How the products with T are formed during one pass: dense matrix products,
/// or sums over the triples of `SparseT`. Chosen once per pass.
struct KalmanStrategy {
    enum class Kind { Dense, Sparse };
    Kind kind = Kind::Dense;

    /// `Sparse` when T has fewer than ⌊k²/2⌋ kept entries; always `Dense` for k = 1.
    static KalmanStrategy choose(const SparseT& sparse_t);

    /// out = T·a (+ c when `c` is not null). `out` and `a` are distinct, length k.
    void predict_state(const MatrixXd& transition, const SparseT& sparse_t, const double* a,
                       const double* c, double* out) const;
    /// out = T·P·Tᵀ + RQR. `work` is k × k scratch; `out`, `p` and `work` are distinct.
    /// `transition_t` is Tᵀ (used by the dense form only).
    void predict_cov(const MatrixXd& transition, const MatrixXd& transition_t,
                     const SparseT& sparse_t, const MatrixXd& p, const MatrixXd& rqr,
                     MatrixXd& work, MatrixXd& out) const;
    /// out = T·P·Tᵀ + RQR − g·gᵀ/F: the prediction of the updated covariance
    /// T·(P − PZ·PZᵀ/F)·Tᵀ + RQR written with the gain g = T·PZ, so that the
    /// measurement update costs no pass of its own.
    void predict_updated_cov(const MatrixXd& transition, const MatrixXd& transition_t,
                             const SparseT& sparse_t, const MatrixXd& p, const MatrixXd& rqr,
                             const VectorXd& gain, double f, MatrixXd& work,
                             MatrixXd& out) const;
    /// pz = P·Z; returns F = Zᵀ·P·Z.
    double compute_pz_and_f(const MatrixXd& p, const VectorXd& design, const SparseZ& sparse_z,
                            VectorXd& pz) const;
};

namespace detail {

/// Relative size below which a component of the covariance step counts as
/// rounding noise.
inline constexpr double LOW_RANK_RTOL = 1e-13;

/// The covariance recursion in factored-difference form (the Chandrasekhar
/// recursions of Morf, Sidhu and Kailath, 1974). For a time-invariant system
/// the step δ_t = P_{t+1} − P_t has the rank of the first step and obeys
///     δ_t = W_t M_t W_tᵀ,  u = W_tᵀZ,  m = M_t u,
///     F_{t+1}  = F_t + uᵀm,           P_{t+1}Z = P_tZ + W_t m,
///     K_{t+1}  = K_t + T W_t m,       (K = T·P·Z, the unscaled gain)
///     W_{t+1}  = T W_t − K_t uᵀ/F_t,  M_{t+1} = M_t − m mᵀ/F_{t+1},
/// so a step costs O(k·r) for rank r instead of the O(k²) of the Riccati
/// recursion, and gives the same F, K and P·Z up to rounding.
struct LowRankState {
    Eigen::Index rank = 0;
    MatrixXd w, tw, m_mat;  ///< W (k × r), T·W of the last step, M (r × r)
    MatrixXd w_prev;        ///< W of the last step (k × r)
    VectorXd u, m;          ///< Wᵀ Z and M u of the last step
    VectorXd pz_next;
    VectorXd gain_prev;     ///< K of the last step
    /// The last step's kind: the compact update, or the step across a gap,
    /// which kept the first `rank_prev` columns as T·W and M's block, and
    /// appended K of the next step (weight −1/F') and/or K of the last one
    /// (weight 1/F), in that order.
    bool across_gap = false;
    bool added_next = false, added_current = false;
    Eigen::Index rank_prev = 0;

    /// Advances (F, P·Z, K) of the current step to the next one; afterwards
    /// `w_prev`, `tw`, `u`, `m` and `gain_prev` hold W, T·W, Wᵀ Z, M u and K
    /// of the step just taken.
    void advance(const SparseT& t, const SparseZ& z, double& f, VectorXd& pz, VectorXd& gain);

    /// Room for `capacity` columns of W (and M of that order), allocated once
    /// so that `advance_across_gap` can add columns without allocating.
    void reserve_columns(Eigen::Index capacity);

    /// `advance` where the current step (`observed`) or the next one
    /// (`observed_next`) has no observation: the difference of the next two
    /// covariances is then T·(W M Wᵀ)·Tᵀ − g'g'ᵀ/F' (next observed) + g gᵀ/F
    /// (this one observed), so W gains the column g' and/or g (at most two
    /// per gap) instead of the compact rank-preserving update.
    void advance_across_gap(const SparseT& t, const SparseZ& z, double& f, VectorXd& pz,
                            VectorXd& gain, bool observed, bool observed_next);

private:
    /// u, m and T·W of the current step; returns F of the next one.
    double project(const SparseT& t, const SparseZ& z, double f);
};

/// Factors δ = p_next − p as W M Wᵀ with W orthonormal (into `lr`), by
/// Gram-Schmidt with column pivoting on δ: columns are taken while the largest
/// remaining column norm exceeds `LOW_RANK_RTOL` times the largest entry of p
/// and p_next, so components below it (rounding noise) are dropped. Fails
/// when more than `max_rank` columns would be needed. `work` is k × k scratch.
bool factor_step(const MatrixXd& p_next, const MatrixXd& p, Eigen::Index max_rank,
                 MatrixXd& work, LowRankState& lr);

/// A step whose innovation variance is not positive is not used for the
/// update; it contributes ln(10¹⁰) and v²/10¹⁰ as if F were 10¹⁰.
inline constexpr double DEGENERATE_F = 1e10;
inline constexpr double LN_DEGENERATE_F = 23.025850929940457;

/// Σ ln F_t and Σ v_t²/F_t over the steps that count, in the one order and
/// form that every likelihood pass uses: passes that follow the same filter
/// path then report the same log-likelihood bit for bit.
struct LikelihoodSums {
    double sum_log_f = 0.0;
    double sum_v2_f = 0.0;
    void regular(double v, double f) {
        sum_log_f += std::log(f);
        sum_v2_f += v * v * (1.0 / f);
    }
    void degenerate(double v) {
        sum_log_f += LN_DEGENERATE_F;
        sum_v2_f += v * v / DEGENERATE_F;
    }
};

/// The log-likelihood and the scale (σ̂² when concentrated, otherwise
/// `state_variance`) from the sums over `n_eff` counted steps.
/// Errors: `Data` when a sum or the result is not finite.
[[nodiscard]] Result<std::pair<double, double>> loglike_from_sums(const LikelihoodSums& sums,
                                                                  std::size_t n_eff,
                                                                  bool concentrate_scale,
                                                                  double state_variance);

/// The rest of a likelihood-only pass once the gain is frozen at F*, from
/// step t0 to the end.
struct SteadyTail {
    const double* y;
    const double* obs_intercept;
    std::size_t n_d;       ///< length of obs_intercept
    const double* c_base;  ///< n·k state intercepts, or null
    std::size_t burn;
    double f_star, log_f_star, inv_f_star;
};

/// Runs the frozen-gain steps t0 … n−1: writes v_t into `innovations`, moves
/// `a` (k) by the steady gain `gain` = T·P*Z and adds the counted steps to
/// `sums`. `a_next` is k-vector scratch. With `kept`, the predicted mean of
/// each step at `kept_cols` is written to row t − t0 of `kept` (one row of
/// kept_cols.size() values per step).
void run_steady_tail(const SteadyTail& s, std::size_t t0, std::size_t n, const StateSpace& system,
                     const SparseT& sparse_t, const SparseZ& sparse_z,
                     const KalmanStrategy& strategy, const VectorXd& gain, VectorXd& a,
                     VectorXd& a_next, double* innovations, LikelihoodSums& sums,
                     std::span<const Eigen::Index> kept_cols = {}, double* kept = nullptr);

}  // namespace detail

/// The regimes a filter step can run in: regular (the Riccati step; the
/// burn-in steps are regular steps that do not count), degenerate (F ≤ 0, no
/// update), factored (the covariance step in low-rank form), steady (the
/// gain frozen) and missing (no observation: prediction only, not counted).
enum class Regime : unsigned {
    Regular = 1U,
    Degenerate = 2U,
    Factored = 4U,
    Steady = 8U,
    Missing = 16U,
};

/// What a pass went through: the regimes of its steps, and whether it stopped
/// because the factored recursion met F ≤ 0 (then its caller reruns it with
/// the plain recursion, which owns the treatment of such steps).
struct PassOutcome {
    /// Bit set of the `Regime`s of the pass's steps.
    unsigned regimes = 0;
    /// The factored form met F ≤ 0, and the result is that of the rerun.
    bool fell_back = false;
    /// The first step with a frozen gain, or `NEVER` when the gain never froze.
    std::size_t steady_from = NEVER;

    static constexpr std::size_t NEVER = std::numeric_limits<std::size_t>::max();
    [[nodiscard]] bool went_through(Regime regime) const noexcept {
        return (regimes & static_cast<unsigned>(regime)) != 0;
    }
};

/// Result of a likelihood-only pass.
struct KalmanOutput {
    std::vector<double> innovations;  ///< v_t, t = 0 … n−1 (NaN where y_t is missing)
    double loglike = 0.0;
    double scale = 0.0;               ///< σ̂² when concentrated, otherwise Q[0,0]
    std::size_t n_eff = 0;            ///< observed steps from the burn-in on
    PassOutcome outcome;              ///< the regimes the pass went through
};

/// Result of `kalman_core`.
struct KalmanFilterOutput {
    std::vector<double> innovations;      ///< v_t (n; NaN where y_t is missing)
    std::vector<double> innovation_vars;  ///< F_t (n) in a full pass, empty otherwise
    VectorXd filtered_state;              ///< a_{t|t} of the last filtered step (zeros unless full)
    MatrixXd filtered_cov;                ///< P_{t|t} of the last filtered step (zeros unless full)
    VectorXd predicted_state;             ///< a_n
    MatrixXd predicted_cov;               ///< P_n
    double loglike = 0.0;
    double scale = 0.0;
    std::size_t n_eff = 0;
    PassOutcome outcome;                  ///< the regimes the pass went through
};

/// The predicted moments of period `origin` given y_0 … y_{origin−1}.
struct StateSnapshot {
    VectorXd state;
    MatrixXd cov;
    std::size_t origin = 0;
};

/// Origins at which to save the predicted state (sorted ascending, each ≤ n)
/// and the list the snapshots are appended to.
struct SnapshotRequest {
    std::span<const std::size_t> origins;
    std::vector<StateSnapshot>* out = nullptr;
};

/// One filter pass over `y` for `system` from `init`. With `store_full` the
/// innovation variances and the last filtered moments are recorded. A NaN in
/// `y` is a missing observation: the step predicts without an update and
/// counts nowhere; ±Inf reaches the likelihood and fails the pass.
/// Errors: `Data` when n ≤ burn or the likelihood is not finite;
/// `InvalidInput` when a snapshot origin is out of order or beyond n.
[[nodiscard]] Result<KalmanFilterOutput> kalman_core(std::span<const double> y,
                                                     const StateSpace& system,
                                                     const KalmanInit& init,
                                                     bool concentrate_scale, bool store_full,
                                                     const SnapshotRequest* snapshots = nullptr);

/// The log-likelihood pass: `kalman_core` without full storage or snapshots.
[[nodiscard]] Result<KalmanOutput> kalman_loglike(std::span<const double> y,
                                                  const StateSpace& system,
                                                  const KalmanInit& init, bool concentrate_scale);

/// A full pass that also saves the predicted state at each origin.
/// Returns the output and one snapshot per origin, in origin order.
[[nodiscard]] Result<std::pair<KalmanFilterOutput, std::vector<StateSnapshot>>>
kalman_filter_with_snapshots(std::span<const double> y, const StateSpace& system,
                             const KalmanInit& init, bool concentrate_scale,
                             std::span<const std::size_t> origins);

}  // namespace tembrel
