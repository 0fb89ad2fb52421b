#include "auto_fit.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <utility>

#include "batch.hpp"
#include "pipeline.hpp"
#include "params.hpp"
#include "polynomial.hpp"
#include "start_params.hpp"

namespace tembrel {

namespace {

// Whether every inverted root of 1 − c₁L − … − c_kL^k (sign = +1, an AR
// polynomial) or 1 + c₁L + … (sign = −1, an MA polynomial) lies inside the
// circle of radius 1/AUTO_ROOT_MARGIN.
bool inverted_roots_inside(std::span<const double> coefficients, double sign) {
    if (coefficients.empty()) return true;
    std::vector<double> c(coefficients.begin(), coefficients.end());
    for (double& v : c) v *= sign;
    const auto roots = polynomial_roots(c);
    if (roots.size() != c.size()) return false;  // the root finder failed
    return std::all_of(roots.begin(), roots.end(), [](const std::complex<double>& r) {
        return std::abs(r) * AUTO_ROOT_MARGIN < 1.0;
    });
}

// The model of a candidate: `base` with the candidate's ARMA orders and its
// constant, the state intercept "c" (a mean without differencing, a drift
// with one difference).
SarimaxConfig candidate_config(const SarimaxConfig& base, const CandidateOrders& c) {
    SarimaxConfig config = base;
    config.p = c.p;
    config.q = c.q;
    config.P = c.P;
    config.Q = c.Q;
    config.trend_kind = c.constant ? Trend::c : Trend::n;
    return config;
}

// The search space: the limits of the settings, the seasonal terms only for
// a season of two or more, the constant only where d + D allows it.
struct SearchSpace {
    std::size_t max_p, max_q, max_P, max_Q;
    bool constant_allowed;

    static SearchSpace of(const SarimaxConfig& base, const AutoFitSettings& s) {
        const bool seasonal = base.s >= 2;
        const std::size_t diffs = base.d + base.D;
        const bool constant = (diffs == 0 && s.allow_mean) || (diffs == 1 && s.allow_drift);
        return {s.max_p, s.max_q, seasonal ? s.max_P : 0, seasonal ? s.max_Q : 0, constant};
    }

    bool admits(const CandidateOrders& c) const {
        return c.p <= max_p && c.q <= max_q && c.P <= max_P && c.Q <= max_Q &&
               (constant_allowed || !c.constant);
    }

    // The starting models: (2,2)(1,1), (0,0)(0,0), (1,0)(1,0), (0,1)(0,1)
    // with the constant where allowed, then the null model without it. Orders
    // above a limit are lowered to it.
    std::vector<CandidateOrders> starting_models() const {
        const CandidateOrders shapes[] = {{2, 2, 1, 1, true}, {0, 0, 0, 0, true},
                                          {1, 0, 1, 0, true}, {0, 1, 0, 1, true}};
        std::vector<CandidateOrders> out;
        auto add = [&](CandidateOrders c) {
            c.p = std::min(c.p, max_p);
            c.q = std::min(c.q, max_q);
            c.P = std::min(c.P, max_P);
            c.Q = std::min(c.Q, max_Q);
            c.constant = c.constant && constant_allowed;
            if (admits(c) && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
        };
        for (const CandidateOrders& c : shapes) add(c);
        add({0, 0, 0, 0, false});
        return out;
    }

    // The neighbours of c in a fixed order: each of p, q, P, Q one down and
    // one up; p and q together, and P and Q together, both down or both up;
    // an AR order traded for an MA order and back (p for q, P for Q), which
    // moves between models that describe the same correlation at one lag
    // with an AR or with an MA term; then the constant toggled.
    std::vector<CandidateOrders> neighbours(const CandidateOrders& c) const {
        std::vector<CandidateOrders> out;
        auto step = [](std::size_t v, int by) {
            return by < 0 ? (v == 0 ? std::numeric_limits<std::size_t>::max() : v - 1) : v + 1;
        };
        auto add = [&](CandidateOrders n) {
            if (admits(n)) out.push_back(n);
        };
        for (int by : {-1, 1}) {
            add({step(c.p, by), c.q, c.P, c.Q, c.constant});
            add({c.p, step(c.q, by), c.P, c.Q, c.constant});
            add({c.p, c.q, step(c.P, by), c.Q, c.constant});
            add({c.p, c.q, c.P, step(c.Q, by), c.constant});
        }
        for (int by : {-1, 1}) {
            add({step(c.p, by), step(c.q, by), c.P, c.Q, c.constant});
            add({c.p, c.q, step(c.P, by), step(c.Q, by), c.constant});
        }
        for (int by : {-1, 1}) {
            add({step(c.p, by), step(c.q, -by), c.P, c.Q, c.constant});
            add({c.p, c.q, step(c.P, by), step(c.Q, -by), c.constant});
        }
        add({c.p, c.q, c.P, c.Q, !c.constant});
        return out;
    }
};

// The number of observations whose likelihood the criterion counts: the
// first d + s·D values only start the differencing.
std::size_t effective_observations(std::span<const double> y, const SarimaxConfig& base) {
    // With gaps, the observed values of the differenced series: a difference
    // that involves a missing value is missing.
    if (count_observed(y) < y.size()) return count_observed(apply_differencing(y, base));
    const std::size_t lost = base.d + base.s * base.D;
    return y.size() > lost ? y.size() - lost : 0;
}

constexpr std::string_view UNIT_ROOT_REASON =
    "a root of the fitted AR or MA polynomial lies within 1.01 of the unit circle";

// Scores a fitted candidate: its criterion, or the reason it is ruled out.
Candidate rank_candidate(const CandidateOrders& orders, const Result<FitResult>& fit,
                         const SarimaxConfig& config, std::size_t n_effective,
                         InformationCriterion ic) {
    Candidate c{orders, std::nullopt, false, 0.0, false, {}};
    if (!fit) {
        c.error = fit.error().display();
        return c;
    }
    c.fitted = true;
    c.loglike = fit->loglike;
    c.converged = fit->converged;
    if (!std::isfinite(fit->loglike)) {
        c.error = "the log-likelihood is not finite";
        return c;
    }
    if (!roots_clear_of_unit_circle(fit->params, config)) {
        c.error = std::string(UNIT_ROOT_REASON);
        return c;
    }
    c.criterion = information_criterion(ic, fit->loglike, fit->n_params, n_effective);
    if (!c.criterion) c.error = "too few observations for the criterion";
    return c;
}

// Candidates are ranked by one L-BFGS-B run each, from the data-driven start
// (or the conditional sum-of-squares estimate where that is clearly better):
// an exact maximum-likelihood fit, without the default strategy's second
// start, retries and escalation, which triple a search's time and on R's
// series changed the chosen model once in 26. The chosen model
// is refitted with the default strategy (`refit_best`).
constexpr std::string_view SEARCH_METHOD = "lbfgsb-strict";

// The state of one stepwise search: every candidate fitted so far, in the
// order fitted, with its fit, and the best ranked one.
class Stepwise {
public:
    Stepwise(std::span<const double> y, const ExogColumns* exog, const SarimaxConfig& base,
             const AutoFitSettings& settings)
        : y_(y),
          exog_(exog),
          base_(base),
          settings_(settings),
          n_effective_(effective_observations(y, base)) {}

    bool has_best() const { return best_.has_value(); }
    bool has_budget() const { return tried_.size() < settings_.max_models; }
    const CandidateOrders& best_orders() const { return tried_[*best_].orders; }

    bool has_twins() const { return !twins_.empty(); }

    // The twins of the candidates ruled out since the last call: the same
    // orders without the constant for each one that had the constant and a
    // root near the unit circle. Exact maximum likelihood puts an MA root on
    // the circle where a model with a constant over-differences (the drift
    // that the differencing has already removed is then pinned down), and an
    // AR root there makes the constant a trend; the same model without the
    // constant is often the better one (Seatbelts drivers: R's choice,
    // (1,0,1)(0,1,1)₁₂, whose twin with a drift has Θ = −1). The stepwise
    // search moves only from ranked models, so without this it would reach
    // such a twin only by a detour, if at all.
    std::vector<CandidateOrders> take_twins() { return std::exchange(twins_, {}); }

    // Fits the orders not tried yet (up to the model budget) on the pool,
    // appends them in the order given, and returns whether one of them ranks
    // below the best so far (a tie keeps the earlier candidate).
    bool fit_round(const std::vector<CandidateOrders>& wanted) {
        const std::vector<CandidateOrders> fresh = untried(wanted);
        std::vector<SarimaxConfig> configs;
        for (const CandidateOrders& c : fresh) configs.push_back(candidate_config(base_, c));
        auto results = grid_search_fit(y_, configs, SEARCH_METHOD, std::nullopt, exog_);
        bool improved = false;
        for (std::size_t j = 0; j < fresh.size(); ++j) {
            tried_.push_back(
                rank_candidate(fresh[j], results[j], configs[j], n_effective_, settings_.ic));
            fits_.push_back(results[j] ? std::optional<FitResult>(std::move(*results[j]))
                                       : std::nullopt);
            const Candidate& c = tried_.back();
            if (c.orders.constant && c.error == UNIT_ROOT_REASON) {
                CandidateOrders twin = c.orders;
                twin.constant = false;
                twins_.push_back(twin);
            }
            if (c.criterion && (!best_ || *c.criterion < *tried_[*best_].criterion)) {
                best_ = tried_.size() - 1;
                improved = true;
            }
        }
        return improved;
    }

    // Refits the best candidate with the default strategy (several starts,
    // retries, escalation) and keeps that fit where it reaches a higher
    // likelihood, rescoring the candidate.
    void refit_best() {
        if (!best_) return;
        const std::size_t i = *best_;
        const SarimaxConfig config = candidate_config(base_, tried_[i].orders);
        auto refit = grid_search_fit(y_, {config}, std::nullopt, std::nullopt, exog_);
        if (!refit[0] || !(refit[0]->loglike > fits_[i]->loglike)) return;
        Candidate c = rank_candidate(tried_[i].orders, refit[0], config, n_effective_, settings_.ic);
        if (!c.criterion) return;
        tried_[i] = std::move(c);
        fits_[i] = std::move(*refit[0]);
    }

    // The best candidate's model and fit with every candidate tried, or why
    // none could be ranked.
    Result<StepwiseResult> result() && {
        if (!best_) {
            const auto reason = std::find_if(tried_.begin(), tried_.end(),
                                             [](const Candidate& c) { return !c.error.empty(); });
            return fail(SarimaxError::data(
                "no candidate model could be fitted and ranked" +
                (reason != tried_.end() ? ": " + reason->error : std::string())));
        }
        StepwiseResult out;
        out.config = candidate_config(base_, tried_[*best_].orders);
        out.fit = std::move(*fits_[*best_]);
        out.ic = settings_.ic;
        out.criterion = *tried_[*best_].criterion;
        out.candidates = std::move(tried_);
        return out;
    }

private:
    std::vector<CandidateOrders> untried(const std::vector<CandidateOrders>& wanted) const {
        std::vector<CandidateOrders> fresh;
        for (const CandidateOrders& c : wanted) {
            const bool seen = std::any_of(tried_.begin(), tried_.end(),
                                          [&](const Candidate& t) { return t.orders == c; }) ||
                              std::find(fresh.begin(), fresh.end(), c) != fresh.end();
            if (!seen && tried_.size() + fresh.size() < settings_.max_models) fresh.push_back(c);
        }
        return fresh;
    }

    std::span<const double> y_;
    const ExogColumns* exog_;
    const SarimaxConfig& base_;
    const AutoFitSettings& settings_;
    std::size_t n_effective_;
    std::vector<Candidate> tried_;
    std::vector<std::optional<FitResult>> fits_;
    std::optional<std::size_t> best_;
    std::vector<CandidateOrders> twins_;
};

// The tests for d and D need a complete series. As forecast's ndiffs does,
// the unit-root tests see the observed values with the gaps closed up. The
// seasonal tests need every season's positions, so they see each gap filled
// by the straight line between the observed values around it (the ends
// held at the first and last observed value).
std::vector<double> without_gaps(std::span<const double> x) {
    std::vector<double> out;
    out.reserve(x.size());
    for (double v : x)
        if (!std::isnan(v)) out.push_back(v);
    return out;
}

std::vector<double> interpolate_gaps(std::span<const double> x) {
    std::vector<double> out(x.begin(), x.end());
    std::optional<std::size_t> last;  // the last observed index so far
    for (std::size_t t = 0; t < out.size(); ++t) {
        if (std::isnan(out[t])) continue;
        if (!last) std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(t), out[t]);
        const std::size_t from = last.value_or(t);
        const double slope = t > from ? (out[t] - out[from]) / static_cast<double>(t - from) : 0.0;
        for (std::size_t u = from + 1; u < t; ++u)
            out[u] = out[from] + slope * static_cast<double>(u - from);
        last = t;
    }
    if (last) std::fill(out.begin() + static_cast<std::ptrdiff_t>(*last) + 1, out.end(), out[*last]);
    return out;
}

// The series the differencing tests see: y itself, or with regressors the
// residuals of y's least-squares regression on a constant and the columns
// (as the regression with ARMA errors leaves them to the noise), fitted on
// the observed rows; a missing value stays missing.
std::vector<double> series_for_tests(std::span<const double> y, const ExogColumns* exog) {
    std::vector<double> residual(y.begin(), y.end());
    if (exog == nullptr || exog->empty()) return residual;
    std::vector<std::vector<double>> columns{std::vector<double>(y.size(), 1.0)};
    columns.insert(columns.end(), exog->begin(), exog->end());
    const auto beta = ols_pinv(columns, y);  // on the observed rows
    if (!beta) return residual;  // fewer observations than columns: test y itself
    for (std::size_t j = 0; j < columns.size(); ++j)
        for (std::size_t t = 0; t < y.size(); ++t) residual[t] -= (*beta)[j] * columns[j][t];
    return residual;
}

// A differencing order the caller fixed, checked against its maximum.
Result<std::size_t> fixed_order(const char* name, std::size_t value, std::size_t max) {
    if (value > max)
        return fail(SarimaxError::invalid_input(std::string(name) + "=" + std::to_string(value) +
                                                " exceeds max_" + name + "=" +
                                                std::to_string(max)));
    return value;
}

// Seasonal differences: the fixed order, or the seasonal test's choice.
Result<std::size_t> seasonal_order(std::span<const double> x, std::size_t s,
                                   const AutoFitOptions& options,
                                   std::optional<DifferencingChoice>& choice) {
    if (options.D) {
        auto D = fixed_order("D", *options.D, options.max_D);
        if (D && *D > 0 && s < 2)
            return fail(SarimaxError::invalid_input(
                "D=" + std::to_string(*D) + " needs a season length s >= 2"));
        return D;
    }
    if (s < 2 || options.max_D == 0) return 0;
    auto c = choose_seasonal_differences(interpolate_gaps(x), s, options.seasonal_test,
                                         options.max_D);
    if (!c) return fail(std::move(c).error());
    choice = std::move(*c);
    return choice->order;
}

// Non-seasonal differences: the fixed order, or the unit-root test's choice.
Result<std::size_t> regular_order(std::span<const double> x, const AutoFitOptions& options,
                                  std::optional<DifferencingChoice>& choice) {
    if (options.d) return fixed_order("d", *options.d, options.max_d);
    auto c = choose_differences(without_gaps(x), options.test, options.alpha, options.max_d);
    if (!c) return fail(std::move(c).error());
    choice = std::move(*c);
    return choice->order;
}

}  // namespace

std::string_view criterion_name(InformationCriterion ic) noexcept {
    switch (ic) {
        case InformationCriterion::aic: return "aic";
        case InformationCriterion::bic: return "bic";
        case InformationCriterion::aicc: break;
    }
    return "aicc";
}

std::optional<double> information_criterion(InformationCriterion ic, double loglike,
                                            std::size_t n_params, std::size_t n_effective) {
    const double k = static_cast<double>(n_params);
    const double n = static_cast<double>(n_effective);
    const double aic = -2.0 * loglike + 2.0 * k;
    switch (ic) {
        case InformationCriterion::aic: return aic;
        case InformationCriterion::bic:
            if (n_effective == 0) return std::nullopt;
            return -2.0 * loglike + k * std::log(n);
        case InformationCriterion::aicc: break;
    }
    if (n - k - 1.0 <= 0.0) return std::nullopt;
    return aic + 2.0 * k * (k + 1.0) / (n - k - 1.0);
}

bool roots_clear_of_unit_circle(std::span<const double> params, const SarimaxConfig& config) {
    auto p = SarimaxParams::from_flat(params, config);
    if (!p) return false;
    return inverted_roots_inside(p->ar, 1.0) && inverted_roots_inside(p->seasonal_ar, 1.0) &&
           inverted_roots_inside(p->ma, -1.0) && inverted_roots_inside(p->seasonal_ma, -1.0);
}

Result<StepwiseResult> stepwise_search(std::span<const double> y, const ExogColumns* exog,
                                       const SarimaxConfig& base,
                                       const AutoFitSettings& settings) {
    if (auto guard = guard_pool_fork(); !guard) return fail(std::move(guard).error());
    const SearchSpace space = SearchSpace::of(base, settings);
    Stepwise search(y, exog, base, settings);
    search.fit_round(space.starting_models());
    // Each round fits the neighbours of the best so far and the twins of the
    // candidates ruled out in the round before; a round that finds nothing
    // better ends the search unless it ruled out more twins' models.
    while (search.has_budget() && (search.has_best() || search.has_twins())) {
        std::vector<CandidateOrders> wanted = search.take_twins();
        if (search.has_best()) {
            const std::vector<CandidateOrders> near = space.neighbours(search.best_orders());
            wanted.insert(wanted.end(), near.begin(), near.end());
        }
        if (!search.fit_round(wanted) && !search.has_twins()) break;
    }
    search.refit_best();
    return std::move(search).result();
}

Result<AutoFitResult> auto_fit(std::span<const double> y, std::size_t s, const ExogColumns* exog,
                               const AutoFitOptions& options) {
    const std::size_t observed = count_observed(y);
    if (observed > 0 && detail::is_nearly_constant(without_gaps(y)))
        return fail(SarimaxError::data("the series is constant: there is no model to select"));
    if (s >= 2 && observed < 2 * s)
        return fail(SarimaxError::data(
            "season length s=" + std::to_string(s) + " needs at least " + std::to_string(2 * s) +
            " observations (two seasons); the series has " + std::to_string(observed) +
            (observed < y.size() ? " observed of " + std::to_string(y.size()) : std::string())));
    AutoFitResult out;
    out.d_test = options.test;
    out.D_test = options.seasonal_test;
    const std::vector<double> x = series_for_tests(y, exog);
    auto D = seasonal_order(x, s, options, out.D_choice);
    if (!D) return fail(std::move(D).error());
    auto d = regular_order(seasonal_difference(x, *D, s), options, out.d_choice);
    if (!d) return fail(std::move(d).error());

    SarimaxConfig base;
    base.d = *d;
    base.D = *D;
    base.s = s >= 2 ? s : 0;
    base.n_exog = exog != nullptr ? exog->size() : 0;
    // The candidates are fitted to the differenced series (and regressors):
    // its exact likelihood is the criterion's, as in R's arima, and the state
    // without differencing states is smaller, so every fit is faster.
    base.simple_differencing = true;
    auto search = stepwise_search(y, exog, base, options.search);
    if (!search) return fail(std::move(search).error());
    out.search = std::move(*search);
    return out;
}

std::vector<Result<AutoFitResult>> batch_auto_fit(const std::vector<std::vector<double>>& series,
                                                  std::size_t s,
                                                  const std::vector<ExogColumns>* exog_list,
                                                  const AutoFitOptions& options) {
    const std::size_t n = series.size();
    if (exog_list != nullptr && exog_list->size() != n) {
        return length_mismatch_results<AutoFitResult>(
            "exog_list length (" + std::to_string(exog_list->size()) +
                ") must match series length (" + std::to_string(n) + ")",
            n);
    }
    return detail::run_isolated<AutoFitResult>(n, [&](std::size_t i) {
        return auto_fit(series[i], s, exog_list != nullptr ? &(*exog_list)[i] : nullptr, options);
    });
}

}  // namespace tembrel
