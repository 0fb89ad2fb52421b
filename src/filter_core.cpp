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
      rqr(system_in.selection * system_in.state_cov * system_in.selection.transpose()),
      sparse_t(SparseT::from_dense(system_in.transition)),
      sparse_z(SparseZ::from_dense(system_in.design)),
      strategy(KalmanStrategy::choose(sparse_t)) {
    const auto ki = static_cast<Eigen::Index>(k);
    TEMBREL_ENSURE(k >= 1);
    TEMBREL_ENSURE(system.transition.rows() == ki && system.transition.cols() == ki);
    TEMBREL_ENSURE(system.design.size() == ki && system.selection.rows() == ki);
    TEMBREL_ENSURE(init.a0.size() == ki && init.P0.rows() == ki && init.P0.cols() == ki);
    if (strategy.kind == KalmanStrategy::Kind::Dense) transition_t = system.transition.transpose();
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
      p_(init.P0),
      p_next_(init.P0.rows(), init.P0.cols()),
      work_(init.P0.rows(), init.P0.cols()),
      pz_(init.P0.rows()),
      gain_(init.P0.rows()),
      pz_test_(init.P0.rows()),
      pz_star_(init.P0.rows()),
      gain_star_(init.P0.rows()),
      steady_test_(setup.k),
      max_rank_(std::max<Eigen::Index>(1, static_cast<Eigen::Index>(setup.k) / 4)),
      // Across a gap the factored form grows by two columns; a pass that
      // cannot follow that growth keeps the plain recursion on gapped series.
      try_factored_(allow_factored && setup.strategy.kind == KalmanStrategy::Kind::Sparse &&
                    (!setup.has_missing || factored_over_gaps)) {}

bool CovarianceRecursion::start_factored(std::size_t t) {
    if (!detail::factor_step(p_next_, p_, max_rank_, work_, lr_)) return false;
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
    if (steady_) {
        steady_ = false;
        steady_test_ = SteadyStateTest(setup_.k);
    }
    // The factored form carries F and P·Z of every step.
    if (!factored_)
        f_ = setup_.strategy.compute_pz_and_f(p_, setup_.system.design, setup_.sparse_z, pz_);
    outcome_.regimes |= static_cast<unsigned>(Regime::Missing);
}


void CovarianceRecursion::predict_only() {
    setup_.strategy.predict_cov(setup_.system.transition, setup_.transition_t, setup_.sparse_t, p_,
                                setup_.rqr, work_, p_next_);
    p_.swap(p_next_);
}

// P·Z of the next step (carried by the factored form, otherwise formed from
// P) must stand still for the window of `SteadyStateTest` before the gain is
// frozen at g* = T·P*·Z with F* = Zᵀ·P*·Z.
void CovarianceRecursion::test_steady(std::size_t t) {
    if (t < setup_.burn + STEADY_FIRST_TEST) return;
    // A gap unfreezes the gain and needs P, which the factored form does not
    // carry: it runs on until the last gap is behind it.
    if (factored_ && setup_.has_missing && t < setup_.last_missing) return;
    if (factored_) {
        pz_test_ = pz_;
    } else {
        setup_.sparse_z.product(p_, pz_test_);
    }
    if (!steady_test_.settled(pz_test_)) return;
    const double f_candidate = setup_.sparse_z.dot(pz_test_.data());
    if (!std::isfinite(f_candidate) || !(f_candidate > 0.0)) return;
    steady_ = true;
    f_star_ = f_candidate;
    pz_star_ = pz_test_;
    setup_.predict(pz_star_.data(), nullptr, gain_star_.data());
    outcome_.steady_from = t + 1;
}

}  // namespace tembrel
