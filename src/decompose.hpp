#pragma once
// Seasonal-trend decomposition by loess (STL) and the seasonal-differencing
// decision built on it.
//
// STL (Cleveland, Cleveland, McRae & Terpenning 1990, "STL: A Seasonal-Trend
// Decomposition Procedure Based on Loess", J. Official Statistics 6(1))
// splits a series into y = S + T + R by alternating two loess smoothers:
// the seasonal S comes from smoothing each cycle-subseries (all the values
// at the same position in the cycle) and removing its low-frequency part, the
// trend T from smoothing the deseasonalised series. An optional outer loop
// down-weights large remainders with bisquare robustness weights.
//
// The seasonal strength of Wang, Smith & Hyndman (2006, "Characteristic-based
// clustering for time series data", Data Mining and Knowledge Discovery 13(3))
//     F_S = max(0, 1 − Var(R) / Var(S + R))
// measures how much of the detrended variation the seasonal explains; one
// more seasonal difference is taken while F_S exceeds 0.64.

#include <cstddef>
#include <span>
#include <vector>

#include "error.hpp"
#include "unit_root.hpp"

namespace tembrel {

/// The seasonal strength above which a seasonal difference is taken (chosen
/// by the forecast accuracy of automatic ARIMA on the M3 and M4 series).
inline constexpr double SEASONAL_STRENGTH_THRESHOLD = 0.64;

/// The seasonal window the strength decomposition uses: 11 cycles, with
/// every other STL setting at its default.
inline constexpr std::size_t STRENGTH_S_WINDOW = 11;

/// The settings of an STL decomposition. Windows are loess spans counted in
/// points (for the seasonal smoother: in cycles, as each cycle-subseries has
/// one point per cycle); a window is raised to at least 3 and to the next odd
/// number before use. Degrees are 0 (local constant) or 1 (local line). A
/// jump j evaluates the loess at every j-th point only and interpolates
/// linearly between. `inner` passes of the seasonal/trend alternation run per
/// robustness step; `outer` robustness steps follow the first set of inner
/// passes, each recomputing the bisquare weights from the remainder.
/// `periodic` replaces the seasonal by its mean at each cycle position after
/// the loops (the "periodic" seasonal window).
struct StlSettings {
    std::size_t s_window = 0;
    std::size_t s_degree = 0;
    std::size_t t_window = 0;
    std::size_t t_degree = 1;
    std::size_t l_window = 0;
    std::size_t l_degree = 1;
    std::size_t s_jump = 1;
    std::size_t t_jump = 1;
    std::size_t l_jump = 1;
    std::size_t inner = 2;
    std::size_t outer = 0;
    bool periodic = false;

    /// The customary defaults for a cycle of `period` and a seasonal window
    /// of `s_window` cycles:
    ///     t_window = next odd ≥ ⌈1.5·period / (1 − 1.5/s_window)⌉,
    ///     l_window = next odd ≥ period,  s_degree = 0,  t_degree = l_degree = 1,
    ///     jump = ⌈window/10⌉ for each smoother,
    ///     inner = 1, outer = 15 when `robust`, else inner = 2, outer = 0.
    /// `s_window` ≤ 1 leaves t_window at 0, which `stl_decompose` refuses.
    [[nodiscard]] static StlSettings defaults(std::size_t period, std::size_t s_window,
                                              bool robust = false);

    /// The defaults of a periodic seasonal for `n_obs` observations: a
    /// seasonal window of 10·n_obs + 1 (wider than the series, so each
    /// cycle-subseries is fitted by its weighted mean), s_degree 0, and the
    /// seasonal averaged per cycle position afterwards.
    [[nodiscard]] static StlSettings periodic_defaults(std::size_t period, std::size_t n_obs,
                                                       bool robust = false);
};

/// The three components of an STL decomposition, each as long as the
/// series: y_t = seasonal_t + trend_t + remainder_t.
struct StlResult {
    std::vector<double> seasonal, trend, remainder;
};

/// Decomposes `y` (n values) with a cycle of `period` observations.
/// Errors: `InvalidInput` for period < 2, a degree other than 0 or 1, a zero
/// jump, window or inner count, or a trend/low-pass window of 0;
/// `Data` for a series of at most two full periods (n ≤ 2·period) or a
/// non-finite value.
[[nodiscard]] Result<StlResult> stl_decompose(std::span<const double> y, std::size_t period,
                                              const StlSettings& settings);

/// The seasonal strength max(0, 1 − Var(R)/Var(S + R)) of `y`, with S and R
/// from `stl_decompose` at `StlSettings::defaults(period, STRENGTH_S_WINDOW)`
/// (not robust). A constant series (see `detail::is_nearly_constant`), or one whose
/// S + R has zero variance, has strength 0.
/// Errors: those of `stl_decompose`.
[[nodiscard]] Result<double> seasonal_strength(std::span<const double> y, std::size_t period);

/// The test that decides on one more seasonal difference.
enum class SeasonalTest { strength, ocsb };

/// The number of seasonal differences D in [0, max_D] (and the tests made on
/// the way, whose steps carry no p-value) that forecast's
/// nsdiffs(x, test = "seas" or "ocsb", max.D = max_D) chooses: starting from
/// D = 0, while D < max_D the series differenced D times is tested and D
/// grows by one when the test asks for it. `SeasonalTest::strength` asks when
/// the seasonal strength exceeds `SEASONAL_STRENGTH_THRESHOLD`;
/// `SeasonalTest::ocsb` when `ocsb_test` (at most `OCSB_MAX_LAG` lags chosen
/// by AIC) does not reject a seasonal unit root at 5 %, that is when its
/// statistic exceeds the critical value; the step records the strength or the
/// OCSB statistic. The sequence stops without testing when the current series
/// is constant (a constant input gives D = 0 at once; a difference that
/// leaves a constant keeps the D reached), or when the test cannot be made on
/// it, and D stays: for the strength a series of at most two full periods;
/// for OCSB a differenced series of fewer than two full periods, any series
/// of fewer than period + 10 values, or a degenerate regression (see
/// `ocsb_test`). On period + 6 to period + 9 values forecast still reports a
/// test, from lag-search regressions left without residual degrees of
/// freedom, which we do not reproduce.
/// Errors: `InvalidInput` for period < 2; `Data` for a non-finite value.
[[nodiscard]] Result<DifferencingChoice> choose_seasonal_differences(std::span<const double> y,
                                                                 std::size_t period,
                                                                 SeasonalTest test,
                                                                 std::size_t max_D);

namespace detail {

}  // namespace detail

}  // namespace tembrel
