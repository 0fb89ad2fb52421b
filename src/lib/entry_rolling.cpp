// The rolling-origin forecast entry point.

#include <optional>
#include <span>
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

// Names in the order that prepare converts them into its fields, with start, step, horizon and
// alpha placed between params and exog.
constexpr Signature<14> ROLLING_SIGNATURE{
    "sarimax_rolling_forecast",
    5,
    {"y", "order", "seasonal", "params", "start", "step", "horizon", "alpha", "exog",
     "concentrate_scale", "trend", "simple_differencing", "enforce_stationarity",
     "enforce_invertibility"},
};

// Everything the computation reads, owned by the call.
struct RollingInput {
    ParamsInput base;
    // Defaults before conversion: start 0, step 1, horizon 1 and alpha 0.05 stand when the caller
    // leaves those arguments out.
    std::size_t start = 0;
    std::size_t step = 1;
    std::size_t horizon = 1;
    double alpha = 0.05;
};

std::optional<RollingInput> prepare(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto parsed = parse_args(ROLLING_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    ParamsArgs a;
    // The four forecasting arguments are converted straight into input and the model arguments
    // into a; base is filled only after every check has passed.
    RollingInput input;
    if (!convert_all(*parsed, a.y, a.order, a.seasonal, a.params, input.start, input.step,
                     input.horizon, input.alpha, a.exog, a.flags.concentrate_scale, a.trend,
                     a.flags.simple_differencing, a.flags.enforce_stationarity,
                     a.flags.enforce_invertibility)) {
        return std::nullopt;
    }
    // Alpha is checked first, then the horizon, then the series, so a bad level is reported even
    // when the horizon would also be refused.
    if (auto valid = validate_alpha(input.alpha); !valid) {
        raise_value_error(valid.error());
        return std::nullopt;
    }
    // A zero horizon passes here and is refused by the pipeline.
    if (input.horizon != 0) {
        // A horizon above MAX_STEPS is refused here: 10001 fails and 10000 passes.
        if (auto valid = validate_steps(input.horizon); !valid) {
            raise_value_error(valid.error());
            return std::nullopt;
        }
    }
    auto base = read_params_input(a);
    if (!base) return std::nullopt;
    input.base = std::move(*base);
    return input;
}

// The parameter vector is checked against the configuration only here. start and step are not
// checked in prepare and go unchanged to rolling_forecast_pipeline.
Result<RollingForecastOutput> compute(RollingInput input) {
    const ParamsInput& base = input.base;
    auto params = SarimaxParams::from_flat(base.params, base.config);
    if (!params) return fail(std::move(params).error());
    return rolling_forecast_pipeline(base.y, base.config, *params, input.start, input.step,
                                     input.horizon, input.alpha,
                                     base.exog ? &*base.exog : nullptr);
}

}  // namespace

PyObject* sarimax_rolling_forecast(PyObject* /*module*/, PyObject* const* args,
                                   Py_ssize_t nargs, PyObject* kwnames) {
    return call_frame([&] { return prepare(args, nargs, kwnames); }, compute,
                      [](const RollingForecastOutput& output) {
                          return rolling_forecast_to_pydict(output);
                      });
}

}  // namespace tembrel::py
