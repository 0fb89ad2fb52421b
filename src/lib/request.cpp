/*
 * Checks a single-series request piece by piece and assembles its SarimaxConfig, and reports a
 * refusal as the message text of a ValueError. prepare_single_request runs the checks in a fixed
 * order: the series and regressors first, then the orders with the regressor count, then the
 * trend. It returns the first refusal. The message helpers join text and unsigned counts into one
 * string, so the limits in the messages are written in decimal.
 */
#include "request.hpp"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <string>

namespace tembrel::py {

namespace {

std::unexpected<std::string> refuse(std::string message) {
    return std::unexpected<std::string>(std::move(message));
}

void append(std::string& out, std::string_view text) { out += text; }
// Only unsigned counts take this overload. A double such as alpha is formatted by the caller with
// format_double and passed in as text.
void append(std::string& out, std::unsigned_integral auto count) { out += std::to_string(count); }

// Joins the pieces of a message, writing counts in decimal.
template <class... Piece>
std::unexpected<std::string> refuse(const Piece&... pieces) {
    // The fold appends the pieces in order. For example, ("n_exog=", n, " exceeds maximum ",
    // MAX_EXOG) with n = 101 gives "n_exog=101 exceeds maximum 100".
    std::string message;
    (append(message, pieces), ...);
    return refuse(std::move(message));
}

}  // namespace

Validated<void> validate_series(std::span<const double> y, std::string_view name) {
    // Inf is checked before the all-NaN case, so a series such as [NaN, inf] is reported for its
    // Inf.
    if (std::any_of(y.begin(), y.end(), [](double v) { return std::isinf(v); })) {
        return refuse(name, " contains Inf values; a missing value is NaN");
    }
    // An empty series passes. all_of would be true for it, so the emptiness test keeps it from
    // being refused as all NaN.
    if (!y.empty() && std::all_of(y.begin(), y.end(), [](double v) { return std::isnan(v); })) {
        return refuse(name, " has no observed values: all ", y.size(), " are NaN");
    }
    return {};
}

Validated<SingleInputs> validate_single_inputs(std::span<const double> y,
                                               const MatrixView* exog) {
    if (auto checked = validate_series(y, "input time series"); !checked) {
        return std::unexpected(std::move(checked).error());
    }
    SingleInputs inputs;
    if (exog == nullptr) return inputs;
    // The matrix is converted to columns before any check, and the finiteness scan runs before the
    // row count. So a NaN in a matrix of the wrong height is reported as the NaN.
    ExogColumns columns = numpy2d_to_cols(*exog);
    if (auto finite = validate_finite_cols(columns, "exog"); !finite) {
        return std::unexpected(std::move(finite).error());
    }
    if (exog->rows() != y.size()) {
        return refuse("exog has ", exog->rows(), " rows but endog has ", y.size(),
                      " observations; they must match");
    }
    // With exog given, inputs.exog is present even when it has zero columns, and n_exog is then 0.
    inputs.n_exog = columns.size();
    inputs.exog = std::move(columns);
    return inputs;
}

// The first limit exceeded is the one reported; the period rule and the state count are checked
// only after all the single maxima pass.
Validated<void> validate_order(const SarimaxOrder& order, std::size_t n_exog) {
    if (order.p > MAX_P) return refuse("AR order p=", order.p, " exceeds maximum ", MAX_P);
    if (order.q > MAX_Q) return refuse("MA order q=", order.q, " exceeds maximum ", MAX_Q);
    if (order.d > MAX_D) {
        return refuse("differencing order d=", order.d, " exceeds maximum ", MAX_D);
    }
    if (order.P > MAX_SEASONAL_P) {
        return refuse("seasonal AR order P=", order.P, " exceeds maximum ", MAX_SEASONAL_P);
    }
    if (order.Q > MAX_SEASONAL_Q) {
        return refuse("seasonal MA order Q=", order.Q, " exceeds maximum ", MAX_SEASONAL_Q);
    }
    if (order.D > MAX_SEASONAL_D) {
        return refuse("seasonal differencing D=", order.D, " exceeds maximum ", MAX_SEASONAL_D);
    }
    if (order.s > MAX_PERIOD) {
        return refuse("seasonal period s=", order.s, " exceeds maximum ", MAX_PERIOD);
    }
    if (n_exog > MAX_EXOG) return refuse("n_exog=", n_exog, " exceeds maximum ", MAX_EXOG);
    // An s of 0 or 1 is accepted as long as P, D and Q are all zero.
    if ((order.P > 0 || order.D > 0 || order.Q > 0) && order.s < 2) {
        return refuse("seasonal order (P,D,Q) > 0 requires seasonal period s >= 2");
    }
    // Every factor is bounded by the checks above, so k_states cannot overflow.
    const std::size_t k_states = order.k_states();
    if (k_states > MAX_K_STATES) {
        return refuse("model too large: k_states=", k_states, " exceeds limit ", MAX_K_STATES);
    }
    return {};
}

Validated<Trend> parse_trend(std::optional<std::string_view> trend) {
    if (!trend) return Trend::n;
    if (*trend == "n") return Trend::n;
    if (*trend == "c") return Trend::c;
    if (*trend == "t") return Trend::t;
    if (*trend == "ct" || *trend == "tc") return Trend::ct;
    return refuse("unknown trend '", *trend, "', expected one of: 'n', 'c', 't', 'ct'");
}

Validated<void> validate_finite_cols(const ExogColumns& columns, std::string_view name) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const auto& column = columns[j];
        const auto bad = std::find_if(column.begin(), column.end(),
                                      [](double v) { return !std::isfinite(v); });
        if (bad != column.end()) {
            // The row is the offset within column j, counted from 0.
            const auto row = static_cast<std::size_t>(bad - column.begin());
            return refuse(name, " contains NaN or Inf at column ", j, ", row ", row);
        }
    }
    return {};
}

Validated<void> validate_alpha(double alpha) {
    // Both ends are open: 0.05 passes, while 0.0 and 1.0 are refused.
    if (alpha <= 0.0 || alpha >= 1.0) {
        return refuse("alpha must be in (0, 1), got " + format_double(alpha));
    }
    return {};
}

Validated<void> validate_steps(std::uint64_t steps) {
    if (steps > MAX_STEPS) return refuse("steps must be <= ", MAX_STEPS, ", got ", steps);
    return {};
}

SarimaxConfig make_config(const Order& order, const SeasonalOrder& seasonal, std::size_t n_exog,
                          Trend trend, const ModelFlags& flags) {
    SarimaxConfig config;
    config.p = order.p;
    config.d = order.d;
    config.q = order.q;
    config.P = seasonal.P;
    config.D = seasonal.D;
    config.Q = seasonal.Q;
    config.s = seasonal.s;
    config.n_exog = n_exog;
    config.trend_kind = trend;
    config.enforce_stationarity = flags.enforce_stationarity;
    config.enforce_invertibility = flags.enforce_invertibility;
    config.concentrate_scale = flags.concentrate_scale;
    config.simple_differencing = flags.simple_differencing;
    return config;
}

Validated<SingleRequest> prepare_single_request(std::span<const double> y, const Order& order,
                                                const SeasonalOrder& seasonal,
                                                const MatrixView* exog, const ModelFlags& flags,
                                                std::optional<std::string_view> trend) {
    auto inputs = validate_single_inputs(y, exog);
    if (!inputs) return std::unexpected(std::move(inputs).error());

    // The trend stays Trend::n until the orders pass, so an order refusal is reported before an
    // unknown trend string.
    SarimaxConfig config = make_config(order, seasonal, inputs->n_exog, Trend::n, flags);
    if (auto checked = validate_order(config, inputs->n_exog); !checked) {
        return std::unexpected(std::move(checked).error());
    }

    auto trend_kind = parse_trend(trend);
    if (!trend_kind) return std::unexpected(std::move(trend_kind).error());
    config.trend_kind = *trend_kind;
    // The regressor columns move from the validated inputs into the request; they are absent when
    // no matrix was given.
    return SingleRequest{config, std::move(inputs->exog)};
}

}  // namespace tembrel::py
