#pragma once
// Automatic order selection: the differencing orders from unit-root and
// seasonal tests, then a stepwise search over the ARMA orders and the
// constant (Hyndman & Khandakar 2008, "Automatic time series forecasting:
// the forecast package for R", J. Statistical Software 27(3)), each
// candidate a default maximum-likelihood fit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decompose.hpp"
#include "error.hpp"
#include "types.hpp"
#include "unit_root.hpp"

namespace tembrel {

/// The information criterion that ranks the candidates.
enum class InformationCriterion { aicc, aic, bic };

/// The criterion's name as results show it ("aicc", "aic", "bic").
std::string_view criterion_name(InformationCriterion ic) noexcept;

/// Limits and switches of the search, with the defaults of R's auto.arima.
struct AutoFitSettings {
    std::size_t max_p = 5;
    std::size_t max_q = 5;
    std::size_t max_P = 2;
    std::size_t max_Q = 2;
    /// Most candidates fitted in one search (the starting models included).
    std::size_t max_models = 94;
    /// A constant (a mean when d + D = 0, a drift when d + D = 1) may enter
    /// the model; with d + D ≥ 2 it never does.
    bool allow_mean = true;
    bool allow_drift = true;
    InformationCriterion ic = InformationCriterion::aicc;
};

/// The orders of one candidate: (p, q, P, Q) and whether it has the constant.
struct CandidateOrders {
    std::size_t p = 0, q = 0, P = 0, Q = 0;
    bool constant = false;
    friend bool operator==(const CandidateOrders&, const CandidateOrders&) = default;
};

/// One fitted candidate as the search saw it: its criterion (absent when it
/// was ruled out) and what ruled it out.
struct Candidate {
    CandidateOrders orders;
    std::optional<double> criterion;
    /// Whether the fit succeeded; `loglike` and `converged` are its values.
    bool fitted = false;
    double loglike = 0.0;
    bool converged = false;
    /// Empty for a ranked candidate; otherwise the fit's error or the reason
    /// it was ruled out.
    std::string error;
};

/// The outcome of a search: the chosen model, its fit and criterion, and
/// every candidate in the order fitted.
struct StepwiseResult {
    SarimaxConfig config;
    FitResult fit;
    InformationCriterion ic = InformationCriterion::aicc;
    double criterion = 0.0;
    std::vector<Candidate> candidates;
};

/// The criterion of a fit with `n_params` counted parameters (σ² included)
/// whose likelihood saw `n_effective` observations: AIC = −2ℓ + 2k,
/// AICc = AIC + 2k(k + 1)/(n − k − 1), BIC = −2ℓ + k·ln n. Absent for AICc
/// when n − k − 1 ≤ 0.
[[nodiscard]] std::optional<double> information_criterion(InformationCriterion ic,
                                                          double loglike, std::size_t n_params,
                                                          std::size_t n_effective);

/// Whether the fitted AR and MA polynomials, seasonal and non-seasonal, keep
/// every root at least AUTO_ROOT_MARGIN outside the unit circle; a search
/// rules out the others as nearly non-stationary or non-invertible (a sign of
/// a wrong differencing order, and a poor model to forecast from).
inline constexpr double AUTO_ROOT_MARGIN = 1.01;
[[nodiscard]] bool roots_clear_of_unit_circle(std::span<const double> params,
                                              const SarimaxConfig& config);

/// The stepwise search for y (with regressors `exog`, may be null) with the
/// differencing orders d, D and the season s of `base` fixed (its ARMA orders
/// and trend are ignored; its flags are kept). It starts from (2,2)(1,1),
/// (0,0)(0,0), (1,0)(1,0) and (0,1)(0,1), each with the constant when it is
/// allowed, and the null model without it; then, from the best so far, it
/// fits every neighbour not yet fitted — p, q, P or Q one up or down, p and
/// q together, P and Q together (both up, both down, or one for the other),
/// the constant in or out — in parallel, and
/// moves to the best of them while that lowers the criterion. Each candidate
/// is one L-BFGS-B run of the exact likelihood (method "lbfgsb-strict"); the
/// chosen model is then refitted with the default strategy, whose fit it
/// keeps where the likelihood is higher. Seasonal terms
/// only when s ≥ 2. Candidates are merged in a fixed order, so the result
/// does not depend on the number of threads.
/// The null model without a constant is admitted by any limits, so there is
/// always a candidate. Errors: `Data` when no candidate could be fitted and
/// ranked (the message gives the first reason); the fork message in a forked
/// child.
[[nodiscard]] Result<StepwiseResult> stepwise_search(std::span<const double> y,
                                                     const ExogColumns* exog,
                                                     const SarimaxConfig& base,
                                                     const AutoFitSettings& settings);

/// Everything a user sets for an automatic fit: the search, and how d and D
/// are chosen (a fixed value skips its test).
struct AutoFitOptions {
    AutoFitSettings search;
    std::optional<std::size_t> d;
    std::optional<std::size_t> D;
    std::size_t max_d = 2;
    std::size_t max_D = 1;
    UnitRootTest test = UnitRootTest::kpss;
    SeasonalTest seasonal_test = SeasonalTest::strength;
    double alpha = 0.05;
};

/// An automatic fit: the search's outcome and the decisions on d and D
/// (absent where the caller fixed the order, or for D without a season).
struct AutoFitResult {
    StepwiseResult search;
    UnitRootTest d_test = UnitRootTest::kpss;
    std::optional<DifferencingChoice> d_choice;
    SeasonalTest D_test = SeasonalTest::strength;
    std::optional<DifferencingChoice> D_choice;
};

/// Chooses D (for s ≥ 2) on y, or on the residuals of its least-squares
/// regression on a constant and `exog` when regressors are given; then d on
/// the seasonally differenced series; then runs `stepwise_search` on the
/// differenced series (the chosen configuration has `simple_differencing`).
/// Errors: `Data` for a constant series ("the series is constant: there is no
/// model to select"), for a season the series cannot support (fewer than two
/// full seasons), and those of the tests and of `stepwise_search`;
/// `InvalidInput` for a fixed d or D above its maximum, or a fixed D > 0
/// without a season.
[[nodiscard]] Result<AutoFitResult> auto_fit(std::span<const double> y, std::size_t s,
                                             const ExogColumns* exog,
                                             const AutoFitOptions& options);

/// `auto_fit` of every series on the worker pool (series i with
/// exog_list[i] when the list is given), each item equal to the single call.
/// Item errors: those of `auto_fit`; `InvalidInput` "exog_list length ({})
/// must match series length ({})" on every item when the lists differ; the
/// fork message; `BATCH_PANIC_MESSAGE` for an item that hit an internal fault.
[[nodiscard]] std::vector<Result<AutoFitResult>> batch_auto_fit(
    const std::vector<std::vector<double>>& series, std::size_t s,
    const std::vector<ExogColumns>* exog_list, const AutoFitOptions& options);

}  // namespace tembrel
