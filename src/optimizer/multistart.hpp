#pragma once
// The optimisation strategies of a fit: the single bounded run with its
// fallback and its cancellation escalation (the default's local search), and the multi-start strategies that run the
// local optimisers from several start vectors (the given one, zero, a small
// grid of MA values, pseudo-random perturbations), keep the best and polish
// it with Nelder-Mead. Also the near-cancellation tests on the AR and MA
// polynomials, since an ARMA likelihood has ridges where their roots cancel.
//
// All randomness is deterministic: fixed seeds of a 64-bit linear
// congruential generator, seeded inside each call. Parallel starts run on
// the process-wide pool and are merged in start order, so a result never
// depends on scheduling.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "lbfgsb_wrapper.hpp"
#include "optimizer/objective.hpp"
#include "optimizer/strategy.hpp"
#include "params.hpp"
#include "polynomial.hpp"
#include "types.hpp"

namespace tembrel {

/// The near-cancellation distance of the ridge test and of the fit warning.
inline constexpr double CANCELLATION_DISTANCE = 0.05;
/// The distance below which a perturbed start is discarded.
inline constexpr double START_FILTER_DISTANCE = 0.01;
/// How much lower a multi-start value must be to replace a run on a ridge.
inline constexpr double ESCALATION_MARGIN = 0.1;

/// The best result so far of a multi-start strategy.
struct BestRecord {
    std::vector<double> x;
    double f = 0.0;
    bool converged = false;
    std::string label;
};

/// The number of extra starts for a start vector of length n: 3 for n ≥ 4;
/// for n < 4, 2 when P > 0, or when Q > 0 or n = 3; 1 for n = 2 and 0 for
/// n ≤ 1 otherwise.
std::size_t n_starts(const SarimaxConfig& config, std::size_t n);

/// The candidate becomes the best if there is none, or if f is strictly
/// lower (a NaN never replaces; on equal values the earlier one stays).
void try_update_best(std::optional<BestRecord>& best, std::span<const double> candidate,
                     bool converged, const std::string& label, double f);

/// `count` perturbations of x (none when `remaining` is 0): coordinate i
/// moves by s·(u − 0.5), s = 0.5·|x_i| if |x_i| > 0.1 else 0.1, with u from
/// one generator seeded 12345 for all starts.
std::vector<std::vector<double>> lcg_perturbed_starts(std::span<const double> x, std::size_t count,
                                                      std::size_t remaining);

/// Nelder-Mead runs from the constrained vectors with every MA and seasonal
/// MA entry at −0.3, −0.6 and −0.9 (the rest 0), while budget remains; only
/// under `enforce_invertibility` with Q > 0. A vector whose transform fails
/// (a zero variance entry) is skipped.
void grid_ma_initialization(const SarimaxObjective& objective, const SarimaxConfig& config,
                            std::size_t n, std::size_t& remaining, std::size_t& used,
                            std::optional<BestRecord>& best, const std::string& label);

/// Polishes the best with one Nelder-Mead run of the remaining budget (for
/// n > 1); keeps the best unless the run lowers f strictly, then labels it
/// "{best label}+nm". `n_iter` of the result is `used` afterwards.
StrategyResult nm_refinement(const SarimaxObjective& objective, const BestRecord& best,
                             std::size_t n, std::size_t& remaining, std::size_t& used);

/// False when some inverted AR root (of the non-seasonal AR coefficients)
/// lies within `threshold` of an inverted MA root (of the negated MA
/// coefficients); true when p = 0 or q = 0.
bool validate_no_near_cancellation(const SarimaxParams& params, std::size_t p, std::size_t q,
                                   double threshold);

/// True when the unconstrained x has AR and MA roots within 0.05 (false for
/// p = 0, q = 0, or an x that does not transform).
bool on_cancellation_ridge(std::span<const double> x, const SarimaxConfig& config);

/// True when the unconstrained x keeps its AR and MA roots more than 0.01
/// apart (true for p = 0 or q = 0; false when x does not transform).
bool passes_cancellation_filter(std::span<const double> x, const SarimaxConfig& config);
/// The two tests above for x in the search coordinates `coordinates`.
bool on_cancellation_ridge(std::span<const double> x, const SearchCoordinates& coordinates);
bool passes_cancellation_filter(std::span<const double> x, const SearchCoordinates& coordinates);

/// One bounded L-BFGS-B run with its fallbacks (`fit_lbfgsb_plain`), whose
/// result, when the run itself succeeded, `cancellation_escalation` may
/// replace ("{} (cancellation escalation)"). Label "lbfgsb" otherwise.
/// Errors: `Optimization` with the Nelder-Mead message when every run fails.
[[nodiscard]] Result<StrategyResult> fit_lbfgsb_single(SarimaxObjective& objective,
                                                       std::span<const double> x0,
                                                       const SarimaxConfig& config,
                                                       std::size_t maxiter);

/// One bounded L-BFGS-B run ("lbfgsb"); on failure the multi-start strategy ("{} (fallback)"), then
/// Nelder-Mead ("nelder-mead (fallback)").
/// Errors: `Optimization` with the Nelder-Mead message when every run fails.
[[nodiscard]] Result<StrategyResult> fit_lbfgsb_plain(SarimaxObjective& objective,
                                                      std::span<const double> x0,
                                                      const SarimaxConfig& config,
                                                      std::size_t maxiter);

/// The escalation of an L-BFGS-B run `first` from x0 (its x, f, n_iter and
/// convergence): when it ends on a cancellation ridge, the multi-start
/// search from x0 with `first` as its first run, if that ends lower by more
/// than ESCALATION_MARGIN ("{} (cancellation escalation)", n_iter the larger
/// of the two counts); nothing otherwise.
[[nodiscard]] std::optional<StrategyResult> cancellation_escalation(SarimaxObjective& objective,
                                                                    std::span<const double> x0,
                                                                    const SarimaxConfig& config,
                                                                    std::size_t maxiter,
                                                                    const StrategyResult& first);

/// L-BFGS-B from x0, from zero, from the MA grid and from perturbations of
/// x0 (in parallel when at least two remain), sharing the budget `maxiter`;
/// then Nelder-Mead polishing. Labels "lbfgsb-multi", "lbfgsb-multi+nm",
/// "nelder-mead (fallback)".
[[nodiscard]] Result<StrategyResult> fit_lbfgsb_multi(SarimaxObjective& objective,
                                                      std::span<const double> x0,
                                                      const SarimaxConfig& config,
                                                      std::size_t maxiter, std::size_t n_starts);
/// The same search with its first run, L-BFGS-B from x0, already made: a
/// caller that has that run passes it instead of repeating it.
[[nodiscard]] Result<StrategyResult> fit_lbfgsb_multi(SarimaxObjective& objective,
                                                      std::span<const double> x0,
                                                      const SarimaxConfig& config,
                                                      std::size_t maxiter, std::size_t n_starts,
                                                      const EvalResult<LbfgsbRunResult>& first);

/// The multi-start strategy followed by parallel runs from gradient-scaled
/// perturbations of its result; always labelled "lbfgsb-hybrid", with the
/// multi-start stage's iteration count.
[[nodiscard]] Result<StrategyResult> fit_lbfgsb_hybrid(SarimaxObjective& objective,
                                                       std::span<const double> x0,
                                                       const SarimaxConfig& config,
                                                       std::size_t maxiter, std::size_t n_starts);

/// The default strategy followed by parallel runs from wide perturbations of
/// its result, from x0 and from one local perturbation of x0; reports
/// `n_iter` = `maxiter` whenever it returns a best.
[[nodiscard]] Result<StrategyResult> fit_lbfgsb_adaptive_restart(SarimaxObjective& objective,
                                                                 std::span<const double> x0,
                                                                 const SarimaxConfig& config,
                                                                 std::size_t maxiter,
                                                                 std::size_t n_starts);

/// The multi-start plan with unbounded L-BFGS, all runs on the calling
/// thread; label "lbfgs".
[[nodiscard]] Result<StrategyResult> fit_lbfgs_unbounded(SarimaxObjective& objective,
                                                         std::span<const double> x0,
                                                         const SarimaxConfig& config,
                                                         std::size_t maxiter,
                                                         std::size_t n_starts);

/// One BFGS run ("bfgs"), Nelder-Mead when it fails ("nelder-mead (fallback)").
[[nodiscard]] Result<StrategyResult> fit_bfgs_single(SarimaxObjective& objective,
                                                     std::span<const double> x0,
                                                     const SarimaxConfig& config,
                                                     std::size_t maxiter);

}  // namespace tembrel
