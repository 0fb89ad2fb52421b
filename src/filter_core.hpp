#pragma once
// The one filter recursion that every pass runs: a setup value built once per
// pass, the covariance recursion that owns the regimes of the steps, and the
// loop that drives a pass through them.
//
// For a time-invariant system (T, Z, RQR = R·Q·Rᵀ) with intercepts d_t and
// c_t, step t of a pass is
//     v_t     = y_t − Z·a_t − d_t,          F_t = Zᵀ·P_t·Z,
//     a_{t+1} = T·a_t + c_t + g_t·v_t/F_t,   g_t = T·P_t·Z,
//     P_{t+1} = T·P_t·Tᵀ + RQR − g_t·g_tᵀ/F_t.
// The covariance half does not depend on the data, so it is written once,
// here, and runs in one of four regimes:
//   - regular:    the Riccati step above (the burn-in steps are regular steps
//                 that do not count in the likelihood);
//   - degenerate: F_t ≤ 0, the step carries no information: no update, and
//                 P_{t+1} = T·P_t·Tᵀ + RQR;
//   - factored:   after the burn-in, when P_{t+1} − P_t has low rank, the
//                 covariance moves in factored form (`detail::LowRankState`);
//   - steady:     once P·Z has stood still for a window, the gain is frozen
//                 for the rest of the pass, or up to the next gap;
//   - missing:    y_t is NaN: no update, nothing counted, and
//                 P_{t+1} = T·P_t·Tᵀ + RQR.
// A pass is what happens to the means and what gets recorded: the likelihood
// pass, the full pass with snapshots, the batched columns and the
// tangent-linear score pass. It sees the regime of each step and the step's
// F_t, P_t·Z and g_t through hooks that `run_filter` calls:
//     before_step(t, cov)          every step, first (snapshots);
//     steady_step(t, cov)          a frozen-gain step; returns the next step
//                                  to run: t + 1, or later when the pass has
//                                  run the frozen steps up to a gap or to the
//                                  end itself;
//     degenerate_step(t, cov)      before P moves;
//     missing_step(t, cov)         y_t is missing (NaN): before P moves;
//     regular_step(t, cov)         before P moves (the gain is formed);
//     factored_start(cov)          the factored form has just been built from
//                                  P_t and P_{t+1}, before its first step;
//     factored_step(cov, f_old)    after each factored step (F_t was f_old).

#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>

#include "kalman.hpp"
#include "scratch.hpp"

namespace tembrel {

struct FilterSetup;

namespace detail {
/// The error of a pass that would count no observation: `Data` "Not enough
/// observations: n={} <= burn={}" when n ≤ burn; "Not enough observations:
/// {} of n={} values observed, none after the first burn={}; the likelihood
/// needs at least 1 there" when every value from the burn-in on is missing
/// (NaN); nothing otherwise. A complete series costs one comparison.
[[nodiscard]] std::optional<SarimaxError> check_observations(std::span<const double> y,
                                                             std::size_t burn);

/// What a pass needs of the diffuse part A of a split diffuse start, step by
/// step until its last direction is resolved: f_a = Z_Dᵀ·A·Z_D, A·Z_D and
/// T_D·A·Z_D (S values each). A moves without parameters, so this depends
/// only on T_D, Z_D and which steps are observed; passes that repeat them
/// (every evaluation of a fit) replay it instead of moving A again.
struct DiffuseTrajectory {
    Eigen::Index s = 0;
    std::vector<SparseT::Entry> t_entries;                    // T_D
    std::vector<std::pair<Eigen::Index, double>> z_entries;  // Z_D
    std::vector<char> observed;  // per step
    std::vector<double> fa;      // per step
    std::vector<double> za, ga;  // S per step
    bool complete = false;       // recorded through the last resolution

    [[nodiscard]] bool same_structure(const SparseT& t_d, const SparseZ& z_d) const;
    /// Whether this trajectory holds for a pass over `setup`'s series.
    [[nodiscard]] bool replays(const SparseT& t_d, const SparseZ& z_d,
                               const FilterSetup& setup) const;
    /// Empties the record and takes the structure of a new one.
    void restart(const SparseT& t_d, const SparseZ& z_d);
};

/// This thread's last recorded trajectory (one per thread: a pass runs on one
/// thread from start to end).
DiffuseTrajectory& diffuse_trajectory_memo();
}  // namespace detail

/// The system's products of a `FilterSetup`, kept per thread from one pass
/// to the next (`Scratch`).
struct FilterSetupBuffers {
    MatrixXd rqr, transition_t;
    SparseT sparse_t;
    SparseZ sparse_z;

    /// Large systems' matrices are not kept (`SHED_ENTRIES`).
    void shed() {
        if (rqr.size() > SHED_ENTRIES) *this = FilterSetupBuffers{};
    }
};

/// What one pass needs of the system, built once before its first step.
struct FilterSetup {
    const StateSpace& system;
    std::size_t n;     ///< observations
    std::size_t k;     ///< states
    std::size_t burn;  ///< leading steps that do not count

private:
    Scratch<FilterSetupBuffers> scratch_;  // holds what the references below name

public:
    const MatrixXd& rqr;  ///< R·Q·Rᵀ (k × k)
    const SparseT& sparse_t;
    const SparseZ& sparse_z;
    KalmanStrategy strategy;
    const MatrixXd& transition_t;  ///< Tᵀ for the dense strategy, empty otherwise

    /// Checks the shapes of `system` and `init` (internal faults). A NaN in
    /// `y` (the series; n = its length) marks a missing observation.
    FilterSetup(const StateSpace& system, const KalmanInit& init, std::span<const double> y);

    /// True when y_t is missing.
    bool missing(std::size_t t) const noexcept { return has_missing && std::isnan(y_[t]); }
    /// The first missing step at or after t, or n.
    std::size_t next_gap(std::size_t t) const noexcept {
        if (!has_missing) return n;
        while (t < n && !std::isnan(y_[t])) ++t;
        return t;
    }
    bool has_missing = false;
    /// The last missing step (0 when none is).
    std::size_t last_missing = 0;
    /// The steps that count: observed, from the burn-in on.
    std::size_t n_counted = 0;
    /// The runs of consecutive missing steps at or after t.
    [[nodiscard]] std::size_t gap_runs_from(std::size_t t) const noexcept;

    /// d_t (0 beyond the stored intercepts).
    double obs_intercept(std::size_t t) const noexcept {
        return t < n_obs_intercepts_ ? obs_intercepts_[t] : 0.0;
    }
    /// c_t (k values), or null when the system carries no state intercepts.
    const double* state_intercept(std::size_t t) const noexcept {
        return state_intercepts_ != nullptr ? state_intercepts_ + t * k : nullptr;
    }
    /// The parts of a steady tail that come from the system.
    detail::SteadyTail steady_tail(std::span<const double> y, double f_star) const;
    /// out = T·x (+ c when not null), by the pass's product strategy.
    void predict(const double* x, const double* c, double* out) const {
        // A small T inline: its few multiply-adds cost less than the call.
        if (sparse_t.small_dense) {
            sparse_t.apply_small(x, c, out);
            return;
        }
        strategy.predict_state(system.transition, sparse_t, x, c, out);
    }

private:
    std::span<const double> y_;
    const double* state_intercepts_ = nullptr;  // n·k time-major, or null
    const double* obs_intercepts_ = nullptr;
    std::size_t n_obs_intercepts_ = 0;
};

/// The buffers of a `CovarianceRecursion` that every pass sizes alike, kept
/// per thread from one pass to the next (`Scratch`).
struct CovarianceBuffers {
    MatrixXd p, p_next, work;
    VectorXd pz, gain, pz_test, pz_star, gain_star;

    /// Large systems' matrices are not kept (`SHED_ENTRIES`).
    void shed() {
        if (p.size() > SHED_ENTRIES || p_next.size() > SHED_ENTRIES) *this = CovarianceBuffers{};
    }
};

/// The covariance half of the filter and its regime machine: P_t (or its
/// factored form, or the frozen gain), F_t, P_t·Z and g_t = T·P_t·Z.
/// Sizes all its buffers on construction.
class CovarianceRecursion {
public:
    /// From P0 of `init`. With `allow_factored`, the factored form is tried at
    /// the first regular step after the burn-in (sparse products only); on a
    /// series with gaps only with `factored_over_gaps` too.
    CovarianceRecursion(const FilterSetup& setup, const KalmanInit& init, bool allow_factored,
                        bool factored_over_gaps = false);

    /// Starts the next step t: its regime, and F_t and P_t·Z unless the gain
    /// is frozen.
    /// F_t ≤ 0 makes a degenerate step; a NaN F_t a regular one, whose NaN
    /// then reaches every sum of the pass.
    Regime begin_step() {
        if (steady_) {
            outcome_.regimes |= static_cast<unsigned>(Regime::Steady);
            return Regime::Steady;
        }
        if (!factored_) form_f_and_pz();
        const Regime regime = f_ <= 0.0 ? Regime::Degenerate
                              : factored_ ? Regime::Factored
                                          : Regime::Regular;
        outcome_.regimes |= static_cast<unsigned>(regime);
        return regime;
    }

    /// Starts a step without an observation: F_t and P_t·Z (for the record).
    /// A frozen gain does not survive it: P moves without an update, so the
    /// covariance recursion resumes, and the gain may freeze again later, after
    /// a whole window of the steady test counted from here.
    void begin_missing_step();
    /// The step after a degenerate one: P ← T·P·Tᵀ + RQR.
    void predict_only();
    /// The step after the missing step t: P ← T·P·Tᵀ + RQR, in the factored
    /// form where it is on (then calls the pass's `factored_step`).
    template <class Pass>
    void skip_update(std::size_t t, Pass& pass) {
        if (!factored_) {
            predict_only();
            return;
        }
        const double f_old = f_;
        advance_factored(t, false);
        pass.factored_step(*this, f_old);
    }
    /// g = T·P·Z for a regular step (the factored form carries it already).
    void form_gain() {
        if (!factored_) setup_.predict(b_.pz.data(), nullptr, b_.gain.data());
    }
    /// True when the regular step t, once done, tries the factored form.
    [[nodiscard]] bool tries_factoring(std::size_t t) const noexcept {
        return try_factored_ && t >= setup_.burn && !split_;
    }
    /// Moves the covariance to step t + 1 after a regular step t, switching to
    /// the factored form where it is tried and holds; then runs the steady
    /// test. Calls the pass's `factored_start` and `factored_step`.
    template <class Pass>
    void advance(std::size_t t, Pass& pass);

    /// Marks the pass as stopped by F ≤ 0 in the factored form.
    PassOutcome fall_back() {
        outcome_.fell_back = true;
        return outcome_;
    }
    [[nodiscard]] const PassOutcome& outcome() const noexcept { return outcome_; }

    [[nodiscard]] bool factored() const noexcept { return factored_; }
    [[nodiscard]] double f() const noexcept { return f_; }
    [[nodiscard]] const VectorXd& pz() const noexcept { return b_.pz; }
    [[nodiscard]] const VectorXd& gain() const noexcept { return b_.gain; }
    /// P_t; in the factored and steady regimes the last P formed. While the
    /// diffuse start is kept apart, only its finite part B (see `split_`):
    /// what the derivatives need, since ∂T vanishes on the diffuse states.
    [[nodiscard]] const MatrixXd& p() const noexcept { return b_.p; }
    /// P_t whole: κ·A + B while the diffuse start is kept apart, else `p()`.
    [[nodiscard]] const MatrixXd& p_total() const;
    /// Hands P over at the end of a pass.
    MatrixXd release_p() {
        if (split_) b_.p = p_total();
        return std::move(b_.p);
    }
    [[nodiscard]] const detail::LowRankState& low_rank() const noexcept { return lr_; }
    /// The frozen step: F*, P*·Z and g* = T·P*·Z.
    [[nodiscard]] double f_star() const noexcept { return f_star_; }
    [[nodiscard]] const VectorXd& pz_star() const noexcept { return b_.pz_star; }
    [[nodiscard]] const VectorXd& gain_star() const noexcept { return b_.gain_star; }

private:
    /// The factored step from step t, observed or not, to t + 1.
    void advance_factored(std::size_t t, bool observed) {
        const bool observed_next = t + 1 >= setup_.n || !setup_.missing(t + 1);
        if (observed && observed_next) {
            lr_.advance(setup_.sparse_t, setup_.sparse_z, f_, b_.pz, b_.gain);
        } else {
            lr_.advance_across_gap(setup_.sparse_t, setup_.sparse_z, f_, b_.pz, b_.gain, observed,
                                   observed_next);
        }
    }
    /// Builds the factored form from P_t and P_{t+1} (in `p` and `p_next`);
    /// false when it does not pay.
    bool start_factored(std::size_t t);
    /// F_t and P_t·Z from P (or from A and B while they are apart).
    void form_f_and_pz();
    /// P_{t+1} from the parts A and B after a step with (`updated`) or
    /// without an update.
    void advance_split(bool updated);
    /// Moves A (and records it, or replays g_a) for `advance_split`.
    void move_diffuse_part(bool updated, bool resolves);
    /// Leaves a replay whose record no longer holds, with A rebuilt.
    void rebuild_diffuse_part();
    void test_steady(std::size_t t);

    const FilterSetup& setup_;
    // P, its successor, and the vectors of a step, this thread's from the
    // last pass (sized again here).
    Scratch<CovarianceBuffers> scratch_;
    CovarianceBuffers& b_;
    double f_ = 0.0, f_star_ = 0.0;
    SteadyStateTest steady_test_;
    // `pz_test` holds P·Z of the current P, formed by the steady test by the
    // sum the coming step would use: the step takes it.
    bool pz_tested_ = false;
    detail::LowRankState lr_;
    Eigen::Index max_rank_;
    bool try_factored_;
    bool factored_ = false;
    // The diffuse start, P = κ·A + B with κ = 10⁶ and A the selector of the
    // differencing states, is kept as A and B until every diffuse direction is
    // resolved by an observation. Formed whole, the update κ·A − κ·a·aᵀ/f_a
    // leaves rounding noise of κ·ε in P, which dominates it when the series'
    // variance is small and keeps the factored form from engaging.
    // A lives on the S leading (differencing) states, which only the block
    // T_D of T reaches: it is kept as that S × S block.
    bool split_ = false;
    std::size_t unresolved_ = 0;  // diffuse directions not yet observed
    // A is replayed from (or recorded into) this thread's memo; a pass that
    // hands out P (`p_total`) moves A itself and records nothing.
    detail::DiffuseTrajectory* memo_ = nullptr;
    bool replay_ = false;
    std::size_t split_step_ = 0;
    Eigen::Index s_ = 0;
    SparseT t_diffuse_;
    SparseZ sparse_z_d_;
    MatrixXd a_mat_, a_work_, a_next_;
    VectorXd a_weight_, zero_s_;  // −g_a/f_a on the diffuse block, and zeros
    mutable MatrixXd p_total_;
    VectorXd za_, ga_d_;  // A·Z_D and T_D·A·Z_D (S values)
    VectorXd ga_;       // T·A·Z, zero beyond the S diffuse states (k values)
    VectorXd zb_, gb_;  // B·Z, T·B·Z (k values)
    VectorXd alpha_, beta_;  // the rank-two update's weights (k values)
    double fa_ = 0.0, fb_ = 0.0;
    bool steady_ = false;
    PassOutcome outcome_;
};

template <class Pass>
void CovarianceRecursion::advance(std::size_t t, Pass& pass) {
    pz_tested_ = false;
    if (factored_) {
        const double f_old = f_;
        advance_factored(t, true);
        pass.factored_step(*this, f_old);
    } else if (split_) {
        advance_split(true);
    } else {
        setup_.strategy.predict_updated_cov(setup_.system.transition, setup_.transition_t,
                                            setup_.sparse_t, b_.p, setup_.rqr, b_.gain, f_, b_.work,
                                            b_.p_next);
        if (tries_factoring(t)) {
            // The factored form pays off when its rank is well below k; it is
            // tried once, at the first regular step after the burn-in.
            try_factored_ = false;
            if (start_factored(t)) {
                pass.factored_start(*this);
                factored_ = true;
                const double f_old = f_;
                advance_factored(t, true);
                pass.factored_step(*this, f_old);
            }
        }
        b_.p.swap(b_.p_next);
    }
    test_steady(t);
}

/// Runs `pass` over the n steps of `setup` with the covariance `cov`; returns
/// what the pass went through. Stops early when the pass runs the steady tail
/// itself, or when the factored recursion meets F ≤ 0 (`fell_back`).
template <class Pass>
PassOutcome run_filter(const FilterSetup& setup, CovarianceRecursion& cov, Pass& pass) {
    for (std::size_t t = 0; t < setup.n; ++t) {
        pass.before_step(t, cov);
        if (setup.missing(t)) {
            cov.begin_missing_step();
            pass.missing_step(t, cov);
            cov.skip_update(t, pass);
            continue;
        }
        switch (cov.begin_step()) {
            case Regime::Steady: {
                const std::size_t next = pass.steady_step(t, cov);
                if (next >= setup.n) return cov.outcome();
                t = next - 1;
                break;
            }
            case Regime::Degenerate:
                if (cov.factored()) return cov.fall_back();
                pass.degenerate_step(t, cov);
                cov.predict_only();
                break;
            case Regime::Regular:
            case Regime::Factored:
                cov.form_gain();
                pass.regular_step(t, cov);
                cov.advance(t, pass);
                break;
            case Regime::Missing:  // gaps are taken above
                TEMBREL_ENSURE(false);
        }
    }
    return cov.outcome();
}

/// Runs a pass with the factored form allowed (when `allow_factored`; over
/// gaps too with `factored_over_gaps`) and, if
/// it falls back, once more with the plain recursion. `make_pass()` builds a
/// fresh pass; returns `finish(pass, cov, outcome)` of the run that completed.
template <class MakePass, class Finish>
auto run_filter_with_fallback(const FilterSetup& setup, const KalmanInit& init,
                              bool allow_factored, bool factored_over_gaps, MakePass&& make_pass,
                              Finish&& finish) {
    if (allow_factored) {
        CovarianceRecursion cov(setup, init, true, factored_over_gaps);
        auto pass = make_pass();
        const PassOutcome outcome = run_filter(setup, cov, pass);
        if (!outcome.fell_back) return finish(pass, cov, outcome);
    }
    CovarianceRecursion cov(setup, init, false);
    auto pass = make_pass();
    PassOutcome outcome = run_filter(setup, cov, pass);
    outcome.fell_back = allow_factored;
    return finish(pass, cov, outcome);
}

}  // namespace tembrel
