#pragma once
// One Kalman pass over several series that share a state-space system: the
// series and its regressor columns, as the profiled likelihood needs them.
//
// The covariance recursion P_{t+1} = T (P_t − P_t Z Zᵀ P_t / F_t) Tᵀ + RQR
// does not depend on the data, so one P, one gain and one F_t serve every
// column; only the state means a^c differ. Filtering r + 1 columns then costs
// one O(k²) covariance step plus r + 1 O(k) mean steps per observation.

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "kalman.hpp"
#include "state_space.hpp"

namespace tembrel {

/// Result of `kalman_filter_batched`.
struct BatchedKalmanOutput {
    /// One vector per input column, in input order: v^c_t for t = 0 … n−1.
    std::vector<std::vector<double>> innovations;
    /// F_t for t = 0 … n−1, common to all columns (F* once the gain is frozen).
    std::vector<double> innovation_vars;
    /// Observations that count in a likelihood: observed, from the burn-in on.
    std::size_t n_eff = 0;
    /// The regimes the pass went through.
    PassOutcome outcome;
};

/// Filters every column of `columns` (each of n values; column 0 is by
/// convention the series, the others regressors) through `system` from
/// `init`, with the arithmetic of `kalman_core`: the same product strategy,
/// the same treatment of steps with F_t ≤ 0 (no update, prediction only) and
/// the same switch to a frozen gain, so column 0 gets the innovations that
/// `kalman_core` reports for it. Every column starts at `init.a0`; the
/// observation intercept is subtracted from and the state intercept added to
/// every column. A NaN in column 0 is a missing observation for every column
/// (prediction only, NaN innovations). No likelihood is formed and other
/// non-finite values are not screened.
/// Errors (`Data`): "kalman_filter_batched: observations must contain at
/// least one series"; "kalman_filter_batched: series {} has length {} but
/// series 0 has length {}"; "Not enough observations: n={} <= burn={}".
[[nodiscard]] Result<BatchedKalmanOutput> kalman_filter_batched(
    std::span<const std::span<const double>> columns, const StateSpace& system,
    const KalmanInit& init);

}  // namespace tembrel
