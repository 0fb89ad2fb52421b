// The forecast entry point.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "entries.hpp"
#include "forecast.hpp"
#include "params.hpp"
#include "params_input.hpp"
#include "request.hpp"
#include "results.hpp"

namespace tembrel::py {

namespace {

constexpr Signature<13> FORECAST_SIGNATURE{
    "sarimax_forecast",
    4,
    {"y", "order", "seasonal", "params", "steps", "alpha", "exog", "future_exog",
     "concentrate_scale", "trend", "simple_differencing", "enforce_stationarity",
     "enforce_invertibility"},
};

// The converted arguments, pre-set to the signature's defaults.
struct ForecastArgs {
    SeriesView y;
    Order order;
    SeasonalOrder seasonal;
    SeriesView params;
    // The defaults are 10 steps and alpha 0.05 when the caller omits them.
    std::size_t steps = 10;
    double alpha = 0.05;
    std::optional<MatrixView> exog;
    std::optional<MatrixView> future_exog;
    ModelFlags flags;
    std::optional<std::string_view> trend;
};

// Everything the computation reads, owned by the call.
struct ForecastInput {
    // The series, config, flat parameters and regressors produced by `read_params_input`.
    ParamsInput base;
    std::optional<ExogColumns> future_exog;
    std::size_t steps = 0;
    double alpha = 0.0;
};

// Finite values first, then one column per regressor, then enough rows per
// column; rows past `steps` are accepted and ignored.
Validated<void> validate_future_exog(const ExogColumns& future, std::size_t n_exog,
                                     std::size_t steps) {
    // Finiteness is checked first, so a non-finite value is reported even when the column count is
    // also wrong.
    if (auto finite = validate_finite_cols(future, "future_exog"); !finite) return finite;
    if (future.size() != n_exog) {
        return std::unexpected("future_exog column count (" + std::to_string(future.size()) +
                               ") must match exog column count (" + std::to_string(n_exog) +
                               ")");
    }
    for (std::size_t j = 0; j < future.size(); ++j) {
        // For example, steps=10 with 6 rows in column 1 gives "future_exog column 1 has 6 rows but
        // 10 forecast steps requested".
        if (future[j].size() < steps) {
            return std::unexpected("future_exog column " + std::to_string(j) + " has " +
                                   std::to_string(future[j].size()) + " rows but " +
                                   std::to_string(steps) + " forecast steps requested");
        }
    }
    return {};
}

std::optional<ForecastInput> prepare(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto parsed = parse_args(FORECAST_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    ForecastArgs a;
    if (!convert_all(*parsed, a.y, a.order, a.seasonal, a.params, a.steps, a.alpha, a.exog,
                     a.future_exog, a.flags.concentrate_scale, a.trend,
                     a.flags.simple_differencing, a.flags.enforce_stationarity,
                     a.flags.enforce_invertibility)) {
        return std::nullopt;
    }
    // Alpha is checked before steps, and both are checked before the series and parameters are
    // read.
    if (auto valid = validate_alpha(a.alpha); !valid) {
        raise_value_error(valid.error());
        return std::nullopt;
    }
    if (auto valid = validate_steps(a.steps); !valid) {
        raise_value_error(valid.error());
        return std::nullopt;
    }

    // `read_params_input` sets its own exception on failure.
    auto base = read_params_input(a.y, a.params, a.order, a.seasonal, a.exog, a.flags, a.trend);
    if (!base) return std::nullopt;
    const std::size_t n_exog = base->config.n_exog;
    std::optional<ExogColumns> future;
    if (a.future_exog) {
        // The future regressors are converted to columns and then checked against the regressor
        // count of the validated config.
        future = numpy2d_to_cols(*a.future_exog);
        if (auto valid = validate_future_exog(*future, n_exog, a.steps); !valid) {
            raise_value_error(valid.error());
            return std::nullopt;
        }
    } else if (n_exog > 0 && a.steps > 0) {
        raise_value_error("model has exogenous variables: future_exog is required for forecasting");
        return std::nullopt;
    }
    return ForecastInput{std::move(*base), std::move(future), a.steps, a.alpha};
}

Result<ForecastResult> compute(ForecastInput input) {
    const ParamsInput& base = input.base;
    // The flat parameters are split here during computation, so a wrong length comes back as a
    // failed Result built by `fail`, not as an exception raised during preparation.
    auto params = SarimaxParams::from_flat(base.params, base.config);
    if (!params) return fail(std::move(params).error());
    return forecast_pipeline(base.y, base.config, *params, input.steps, input.alpha,
                             base.exog ? &*base.exog : nullptr,
                             input.future_exog ? &*input.future_exog : nullptr);
}

}  // namespace

PyObject* sarimax_forecast(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return call_frame([&] { return prepare(args, nargs, kwnames); }, compute,
                      [](const ForecastResult& result) { return forecast_to_pydict(result); });
}

}  // namespace tembrel::py
