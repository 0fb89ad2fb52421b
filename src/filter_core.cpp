#include "filter_core.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <string>

namespace tembrel {

std::optional<SarimaxError> detail::check_observations(std::span<const double> y,
                                                       std::size_t burn) {
    const std::size_t n = y.size();
    if (burn >= n)
        return SarimaxError::data("Not enough observations: n=" + std::to_string(n) +
                                  " <= burn=" + std::to_string(burn));
    const auto is_nan = [](double v) { return std::isnan(v); };
    if (!std::all_of(y.begin() + static_cast<std::ptrdiff_t>(burn), y.end(), is_nan))
        return std::nullopt;
    const auto missing = static_cast<std::size_t>(std::count_if(y.begin(), y.end(), is_nan));
    return SarimaxError::data("Not enough observations: " + std::to_string(n - missing) +
                              " of n=" + std::to_string(n) +
                              " values observed, none after the first burn=" +
                              std::to_string(burn) + "; the likelihood needs at least 1 there");
}

namespace {
// The NaNs among y[from … to), counted on the bits (a NaN is an all-ones
// exponent with a nonzero mantissa) so that the loop vectorises: every pass
// pays for it.
TEMBREL_MULTIVERSION
std::size_t count_gaps(std::span<const double> y, std::size_t from, std::size_t to) {
    constexpr std::int64_t ABS = 0x7FFFFFFFFFFFFFFFLL, INF = 0x7FF0000000000000LL;
    const double* data = y.data();
    std::int64_t gaps = 0;
    for (std::size_t t = from; t < to; ++t)
        gaps += (std::bit_cast<std::int64_t>(data[t]) & ABS) > INF ? 1 : 0;
    return static_cast<std::size_t>(gaps);
}
}  // namespace


FilterSetup::FilterSetup(const StateSpace& system_in, const KalmanInit& init,
                         std::span<const double> y)
    : system(system_in),
      n(y.size()),
      k(system_in.k_states),
      burn(init.burn),
      rqr(scratch_->rqr),
      sparse_t(scratch_->sparse_t),
      sparse_z(scratch_->sparse_z),
      transition_t(scratch_->transition_t) {
    scratch_->rqr.noalias() =
        system_in.selection * system_in.state_cov * system_in.selection.transpose();
    scratch_->sparse_t.assign(system_in.transition);
    scratch_->sparse_z.assign(system_in.design);
    strategy = KalmanStrategy::choose(sparse_t);
    const auto ki = static_cast<Eigen::Index>(k);
    TEMBREL_ENSURE(k >= 1);
    TEMBREL_ENSURE(system.transition.rows() == ki && system.transition.cols() == ki);
    TEMBREL_ENSURE(system.design.size() == ki && system.selection.rows() == ki);
    TEMBREL_ENSURE(init.a0.size() == ki && init.P0.rows() == ki && init.P0.cols() == ki);
    if (strategy.kind == KalmanStrategy::Kind::Dense)
        scratch_->transition_t = system.transition.transpose();
    else
        scratch_->transition_t.resize(0, 0);
    // The intercept rows are added only when the system carries one per
    // observation (a system without a trend carries none).
    if (static_cast<std::size_t>(system.state_intercept.size()) == n * k)
        state_intercepts_ = system.state_intercept.data();
    y_ = y;
    const std::size_t counted_from = std::min(burn, n);
    const std::size_t counted_gaps = count_gaps(y, counted_from, n);
    n_counted = n - counted_from - counted_gaps;
    has_missing = counted_gaps > 0 || count_gaps(y, 0, counted_from) > 0;
    if (has_missing) {
        last_missing = n;
        while (!std::isnan(y[--last_missing])) {
        }
    }
    obs_intercepts_ = system.obs_intercept.data();
    n_obs_intercepts_ = static_cast<std::size_t>(system.obs_intercept.size());
}

std::size_t FilterSetup::gap_runs_from(std::size_t t) const noexcept {
    std::size_t runs = 0;
    if (!has_missing) return runs;
    for (bool in_gap = false; t < n; ++t) {
        const bool gap = std::isnan(y_[t]);
        if (gap && !in_gap) ++runs;
        in_gap = gap;
    }
    return runs;
}

detail::SteadyTail FilterSetup::steady_tail(std::span<const double> y, double f_star) const {
    return {y.data(), obs_intercepts_, n_obs_intercepts_, state_intercepts_, burn, f_star,
            std::log(f_star), 1.0 / f_star};
}

CovarianceRecursion::CovarianceRecursion(const FilterSetup& setup, const KalmanInit& init,
                                         bool allow_factored, bool factored_over_gaps)
    : setup_(setup),
      b_(*scratch_),
      steady_test_(setup.k),
      max_rank_(std::max<Eigen::Index>(1, static_cast<Eigen::Index>(setup.k) / 4)),
      // Across a gap the factored form grows by two columns; a pass that
      // cannot follow that growth keeps the plain recursion on gapped series.
      try_factored_(allow_factored && setup.strategy.kind == KalmanStrategy::Kind::Sparse &&
                    (!setup.has_missing || factored_over_gaps)) {
    const Eigen::Index k0 = init.P0.rows();
    b_.p = init.P0;
    b_.p_next.resize(k0, k0);
    b_.work.resize(k0, k0);
    for (VectorXd* v : {&b_.pz, &b_.gain, &b_.pz_test, &b_.pz_star, &b_.gain_star}) v->resize(k0);
    if (init.kind != KalmanInit::Kind::Stationary || init.diffuse_states == 0) return;
    // The diffuse states lead the state vector; only constant entries of T
    // reach them, so A moves without parameters and ∂T·A = 0.
    const auto k = static_cast<Eigen::Index>(setup.k);
    s_ = static_cast<Eigen::Index>(init.diffuse_states);
    split_ = true;
    unresolved_ = init.diffuse_states;
    t_diffuse_ = SparseT::from_dense(setup.system.transition.topLeftCorner(s_, s_));
    sparse_z_d_ = SparseZ::from_dense(setup.system.design.head(s_));
    // Replay needs no A; a pass that may hand out P keeps A itself.
    detail::DiffuseTrajectory& memo = detail::diffuse_trajectory_memo();
    if (allow_factored && memo.replays(t_diffuse_, sparse_z_d_, setup)) {
        replay_ = true;
        memo_ = &memo;
    } else if (allow_factored) {
        memo.restart(t_diffuse_, sparse_z_d_);
        memo_ = &memo;
    }
    a_mat_ = MatrixXd::Identity(s_, s_);
    a_work_.resize(s_, s_);
    a_next_.resize(s_, s_);
    a_weight_.resize(s_);
    ga_d_ = VectorXd::Zero(s_);
    zero_s_ = VectorXd::Zero(s_);
    b_.p.topLeftCorner(s_, s_).setZero();
    p_total_.resize(k, k);
    za_.resize(s_);
    ga_ = VectorXd::Zero(k);
    alpha_.resize(k);
    beta_.resize(k);
    zb_.resize(k);
    gb_.resize(k);
}

const MatrixXd& CovarianceRecursion::p_total() const {
    if (!split_) return b_.p;
    TEMBREL_ENSURE(!replay_);
    p_total_ = b_.p;
    p_total_.topLeftCorner(s_, s_) += APPROX_DIFFUSE_VARIANCE * a_mat_;
    return p_total_;
}

// F = κ·f_a + f_b and P·Z = κ·A·Z + B·Z. An observation that sees no diffuse
// direction has f_a at rounding level; it is taken as 0, as exactly.
void CovarianceRecursion::form_f_and_pz() {
    if (!split_) {
        if (pz_tested_) {
            // The steady test formed P·Z of this P already, by the same sum.
            pz_tested_ = false;
            b_.pz.swap(b_.pz_test);
            f_ = setup_.sparse_z.dot(b_.pz.data());
            return;
        }
        f_ = setup_.strategy.compute_pz_and_f(b_.p, setup_.system.design, setup_.sparse_z, b_.pz);
        return;
    }
    if (replay_) {
        fa_ = memo_->fa[split_step_];
        za_ = Eigen::Map<const VectorXd>(memo_->za.data() + split_step_ * s_, s_);
    } else {
        sparse_z_d_.product(a_mat_, za_);
        fa_ = sparse_z_d_.dot(za_.data());
    }
    fb_ = setup_.strategy.compute_pz_and_f(b_.p, setup_.system.design, setup_.sparse_z, zb_);
    if (!replay_ && !(fa_ > DIFFUSE_RESOLVED_TOL)) fa_ = 0.0;
    f_ = APPROX_DIFFUSE_VARIANCE * fa_ + fb_;
    b_.pz = zb_;
    b_.pz.head(s_) += APPROX_DIFFUSE_VARIANCE * za_;
}

// With a = A·Z, b = B·Z, F = κ f_a + f_b and the gains g_a = T·a, g_b = T·b,
// the update P − P·Z·ZᵀP/F of P = κ·A + B splits exactly into
//     A' = T·(A − a·aᵀ/f_a)·Tᵀ,
//     B' = T·B·Tᵀ + RQR + κ·f_b/(f_a·F)·g_a·g_aᵀ − κ/F·(g_a·g_bᵀ + g_b·g_aᵀ)
//          − g_b·g_bᵀ/F,
// in which nothing of size κ cancels (κ/F ≈ 1/f_a). The rank-two terms are
// g_b·αᵀ + g_a·βᵀ with α = −(g_b/F + κ/F·g_a) and β = κ·f_b/(f_a·F)·g_a − κ/F·g_b,
// added in the sandwich's own sweep. With f_a = 0 the observation resolves
// nothing: A' = T·A·Tᵀ and B' is the plain update of B.
void CovarianceRecursion::advance_split(bool updated) {
    const KalmanStrategy& strategy = setup_.strategy;
    const auto& sys = setup_.system;
    const bool resolves = updated && fa_ > 0.0;
    move_diffuse_part(updated, resolves);
    if (!updated) {
        strategy.predict_cov(sys.transition, setup_.transition_t, setup_.sparse_t, b_.p,
                             setup_.rqr, b_.work, b_.p_next);
    } else if (!resolves) {
        setup_.predict(zb_.data(), nullptr, gb_.data());
        strategy.predict_updated_cov(sys.transition, setup_.transition_t, setup_.sparse_t, b_.p,
                                     setup_.rqr, gb_, fb_, b_.work, b_.p_next);
    } else {
        setup_.predict(zb_.data(), nullptr, gb_.data());
        const double kappa = APPROX_DIFFUSE_VARIANCE;
        const double c_aa = kappa * fb_ / (fa_ * f_), c_ab = kappa / f_, inv_f = 1.0 / f_;
        alpha_ = -(gb_ * inv_f + c_ab * ga_);
        beta_ = c_aa * ga_ - c_ab * gb_;
        if (strategy.kind == KalmanStrategy::Kind::Sparse) {
            setup_.sparse_t.sandwich_rank_two(b_.p, &setup_.rqr, gb_, alpha_, ga_, beta_, b_.work,
                                              b_.p_next);
        } else {
            strategy.predict_cov(sys.transition, setup_.transition_t, setup_.sparse_t, b_.p,
                                 setup_.rqr, b_.work, b_.p_next);
            // One outer product per statement, each written in place.
            b_.p_next.noalias() += gb_ * alpha_.transpose();
            b_.p_next.noalias() += ga_ * beta_.transpose();
        }
        if (--unresolved_ == 0) split_ = false;
    }
    b_.p.swap(b_.p_next);
    ++split_step_;
    if (memo_ != nullptr && !replay_ && !split_) memo_->complete = true;
}

// A replay that meets a step the record did not take (F ≤ 0 on an observed
// step, which skips its update) leaves the memo: A is moved through the
// recorded steps so far, and the pass goes on without the memo.
void CovarianceRecursion::rebuild_diffuse_part() {
    a_mat_.setIdentity();
    for (std::size_t step = 0; step < split_step_; ++step) {
        const Eigen::Index at = static_cast<Eigen::Index>(step) * s_;
        const bool resolved = memo_->observed[step] != 0 && memo_->fa[step] > 0.0;
        for (Eigen::Index i = 0; i < s_; ++i) {
            ga_d_[i] = memo_->ga[static_cast<std::size_t>(at + i)];
            a_weight_[i] = resolved ? -ga_d_[i] / memo_->fa[step] : 0.0;
        }
        t_diffuse_.sandwich_rank_two(a_mat_, nullptr, ga_d_, a_weight_, zero_s_, zero_s_,
                                     a_work_, a_next_);
        a_mat_.swap(a_next_);
    }
    replay_ = false;
    memo_ = nullptr;
}

// A ← T_D·(A − a·aᵀ/f_a)·T_Dᵀ = T_D·A·T_Dᵀ − g_a·g_aᵀ/f_a with g_a = T_D·a
// (only T_D·A·T_Dᵀ without an update), and g_a into the first S entries of
// `ga_`; or g_a from the memo when replaying it.
void CovarianceRecursion::move_diffuse_part(bool updated, bool resolves) {
    const Eigen::Index at = static_cast<Eigen::Index>(split_step_) * s_;
    if (replay_ && memo_->observed[split_step_] != (updated ? 1 : 0)) rebuild_diffuse_part();
    if (replay_) {
        if (resolves) ga_.head(s_) = Eigen::Map<const VectorXd>(memo_->ga.data() + at, s_);
        return;
    }
    if (resolves) {
        t_diffuse_.apply(za_.data(), ga_d_.data());
        ga_.head(s_) = ga_d_;  // the rows beyond S stay 0
        for (Eigen::Index i = 0; i < s_; ++i) a_weight_[i] = -ga_d_[i] / fa_;
    } else {
        a_weight_.setZero();
    }
    t_diffuse_.sandwich_rank_two(a_mat_, nullptr, ga_d_, a_weight_, zero_s_, zero_s_,
                                 a_work_, a_next_);
    a_mat_.swap(a_next_);
    if (memo_ == nullptr) return;
    memo_->observed.push_back(updated ? 1 : 0);
    memo_->fa.push_back(fa_);
    memo_->za.insert(memo_->za.end(), za_.data(), za_.data() + s_);
    if (resolves)
        memo_->ga.insert(memo_->ga.end(), ga_d_.data(), ga_d_.data() + s_);
    else
        memo_->ga.resize(memo_->ga.size() + static_cast<std::size_t>(s_), 0.0);
}

namespace detail {

bool DiffuseTrajectory::same_structure(const SparseT& t_d, const SparseZ& z_d) const {
    if (s != static_cast<Eigen::Index>(t_d.k) || t_entries.size() != t_d.entries.size() ||
        z_entries != z_d.entries)
        return false;
    for (std::size_t i = 0; i < t_entries.size(); ++i) {
        const auto &a = t_entries[i], &b = t_d.entries[i];
        if (a.row != b.row || a.col != b.col || a.value != b.value) return false;
    }
    return true;
}

bool DiffuseTrajectory::replays(const SparseT& t_d, const SparseZ& z_d,
                                const FilterSetup& setup) const {
    if (!complete || !same_structure(t_d, z_d) || observed.size() > setup.n) return false;
    for (std::size_t t = 0; t < observed.size(); ++t)
        if ((observed[t] != 0) == setup.missing(t)) return false;
    return true;
}

void DiffuseTrajectory::restart(const SparseT& t_d, const SparseZ& z_d) {
    s = static_cast<Eigen::Index>(t_d.k);
    t_entries = t_d.entries;
    z_entries = z_d.entries;
    observed.clear();
    fa.clear();
    za.clear();
    ga.clear();
    complete = false;
}

DiffuseTrajectory& diffuse_trajectory_memo() {
    thread_local DiffuseTrajectory memo;
    return memo;
}

}  // namespace detail

bool CovarianceRecursion::start_factored(std::size_t t) {
    if (!detail::factor_step(b_.p_next, b_.p, max_rank_, b_.work, lr_)) return false;
    if (!setup_.has_missing) return true;
    // Each gap ahead adds up to two columns; beyond k the dense recursion is
    // cheaper.
    const Eigen::Index capacity =
        lr_.rank + 2 * static_cast<Eigen::Index>(setup_.gap_runs_from(t + 1));
    if (capacity > static_cast<Eigen::Index>(setup_.k)) return false;
    lr_.reserve_columns(capacity);
    return true;
}

void CovarianceRecursion::begin_missing_step() {
    // P moves without an update here, and the change can take up to a season
    // to reach P·Z: the window of the steady test starts again, whether the
    // gain was frozen already or the test was still counting.
    steady_ = false;
    steady_test_.restart();
    // The factored form carries F and P·Z of every step.
    if (!factored_) form_f_and_pz();
    outcome_.regimes |= static_cast<unsigned>(Regime::Missing);
}


void CovarianceRecursion::predict_only() {
    pz_tested_ = false;
    if (split_) {
        advance_split(false);
        return;
    }
    setup_.strategy.predict_cov(setup_.system.transition, setup_.transition_t, setup_.sparse_t, b_.p,
                                setup_.rqr, b_.work, b_.p_next);
    b_.p.swap(b_.p_next);
}

// P·Z of the next step (carried by the factored form, otherwise formed from
// P) must stand still for the window of `SteadyStateTest` before the gain is
// frozen at g* = T·P*·Z with F* = Zᵀ·P*·Z.
void CovarianceRecursion::test_steady(std::size_t t) {
    if (t < setup_.burn + STEADY_FIRST_TEST || split_) return;
    // A gap unfreezes the gain and needs P, which the factored form does not
    // carry: it runs on until the last gap is behind it.
    if (factored_ && setup_.has_missing && t < setup_.last_missing) return;
    // The factored form carries P·Z of the coming step already.
    if (!factored_) {
        setup_.sparse_z.product(b_.p, b_.pz_test);
        // Both strategies form the step's own P·Z by this same sum (the dense
        // one adds the exact zeros of Z's other entries too).
        pz_tested_ = true;
    }
    const VectorXd& pz = factored_ ? b_.pz : b_.pz_test;
    if (!steady_test_.settled(pz)) return;
    const double f_candidate = setup_.sparse_z.dot(pz.data());
    if (!std::isfinite(f_candidate) || !(f_candidate > 0.0)) return;
    steady_ = true;
    f_star_ = f_candidate;
    b_.pz_star = pz;
    setup_.predict(b_.pz_star.data(), nullptr, b_.gain_star.data());
    outcome_.steady_from = t + 1;
}

}  // namespace tembrel
