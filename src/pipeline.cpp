/*
 * Turns a series, model settings and parameters into the Kalman log-likelihood. `prepare_endog`
 * either copies the series or, under simple differencing, differences it and each regressor column
 * with `apply_differencing`. `likelihood_setup` and `kalman_eval` both call it first, then build
 * the state space for the prepared length and columns and take the default initial state from it;
 * `kalman_eval` ends with one likelihood pass.
 */
#include "pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "state_space.hpp"

namespace tembrel {

std::size_t count_observed(std::span<const double> y) noexcept {
    return static_cast<std::size_t>(
        std::count_if(y.begin(), y.end(), [](double v) { return !std::isnan(v); }));
}

ObservedMoments observed_moments(std::span<const double> x) noexcept {
    ObservedMoments out;
    out.count = count_observed(x);
    // With no observed value the moments stay at 0 and the count is never divided by.
    if (out.count == 0) return out;
    for (double v : x)
        if (!std::isnan(v)) out.mean += v;
    out.mean /= static_cast<double>(out.count);
    // The second pass takes deviations from the finished mean: [1, NaN, 3] gives count 2, mean 2
    // and sum_squares 2.
    for (double v : x)
        if (!std::isnan(v)) out.sum_squares += (v - out.mean) * (v - out.mean);
    return out;
}

// A difference that involves a missing value is missing: NaN propagates.
std::vector<double> apply_differencing(std::span<const double> x, const SarimaxConfig& config) {
    std::vector<double> out(x.begin(), x.end());
    const std::size_t s = config.s;
    for (std::size_t rep = 0; rep < config.D; ++rep) {
        if (s == 0 || s >= out.size()) break;
        // Forward order lets the difference run in place, since out[t + s] is read before any
        // index at or above it is written; with s = 2, [1, 3, 6, 10] becomes [5, 7].
        for (std::size_t t = 0; t + s < out.size(); ++t) out[t] = out[t + s] - out[t];
        out.resize(out.size() - s);
    }
    for (std::size_t rep = 0; rep < config.d; ++rep) {
        if (out.size() <= 1) break;
        // One regular difference shortens the series by one: [1, 3, 6, 10] becomes [2, 3, 4].
        for (std::size_t t = 0; t + 1 < out.size(); ++t) out[t] = out[t + 1] - out[t];
        out.pop_back();
    }
    return out;
}

Result<PreparedEndog> prepare_endog(std::span<const double> y, const SarimaxConfig& config,
                                    const ExogColumns* exog) {
    PreparedEndog prepared;
    if (!config.simple_differencing) {
        // The regressor columns stay unset here; `LikelihoodSetup::columns` and `kalman_eval` then
        // use the ones passed in.
        prepared.y.assign(y.begin(), y.end());
        return prepared;
    }
    prepared.y = apply_differencing(y, config);
    if (exog != nullptr) {
        ExogColumns columns;
        columns.reserve(exog->size());
        for (std::size_t i = 0; i < exog->size(); ++i) {
            columns.push_back(apply_differencing((*exog)[i], config));
            // Columns and series take the same differences, so a mismatch here means their lengths
            // already differed on input.
            if (columns.back().size() != prepared.y.size())
                return fail(SarimaxError::invalid_input(
                    "exog column " + std::to_string(i) + " has " +
                    std::to_string(columns.back().size()) +
                    " rows after simple_differencing, but y has " +
                    std::to_string(prepared.y.size()) + " observations"));
        }
        prepared.exog = std::move(columns);
    }
    return prepared;
}

Result<LikelihoodSetup> likelihood_setup(std::span<const double> y, const SarimaxConfig& config,
                                         const SarimaxParams& params, const ExogColumns* exog) {
    auto prepared = prepare_endog(y, config, exog);
    if (!prepared) return fail(std::move(prepared.error()));
    LikelihoodSetup setup{std::move(*prepared), exog, StateSpace{}, KalmanInit{}};
    // Built after `prepare_endog`, so under simple differencing the state space is sized to the
    // differenced length and reads the differenced columns.
    auto system =
        StateSpace::new_(config, params, setup.series().size(), setup.columns(config));
    if (!system) return fail(std::move(system.error()));
    setup.system = std::move(*system);
    setup.init = KalmanInit::from_config_default(setup.system, config);
    return setup;
}

Result<KalmanOutput> kalman_eval(std::span<const double> y, const SarimaxConfig& config,
                                 const SarimaxParams& params, const ExogColumns* exog) {
    std::span<const double> series = y;
    const ExogColumns* columns = exog;
    // Declared outside the branch so that the differenced data `series` and `columns` point to
    // stays alive until `kalman_loglike` returns.
    PreparedEndog prepared;
    if (config.simple_differencing) {
        auto p = prepare_endog(y, config, exog);
        if (!p) return fail(std::move(p.error()));
        prepared = std::move(*p);
        series = prepared.y;
        columns = prepared.exog ? &*prepared.exog : nullptr;
    }
    auto system = StateSpace::new_(config, params, series.size(), columns);
    if (!system) return fail(std::move(system.error()));
    const KalmanInit init = KalmanInit::from_config_default(*system, config);
    return kalman_loglike(series, *system, init, config.concentrate_scale);
}

}  // namespace tembrel
