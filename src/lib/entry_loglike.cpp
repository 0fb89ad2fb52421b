// The log-likelihood entry point.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "entries.hpp"
#include "params.hpp"
#include "params_input.hpp"
#include "pipeline.hpp"
#include "request.hpp"

namespace tembrel::py {

namespace {

// Same order as the destinations in prepare's convert_all call. The flags come before trend here,
// unlike the layout that read_model_call converts, so this entry point cannot go through
// read_model_call.
constexpr Signature<10> LOGLIKE_SIGNATURE{
    "sarimax_loglike",
    4,
    {"y", "order", "seasonal", "params", "exog", "concentrate_scale", "enforce_stationarity",
     "enforce_invertibility", "trend", "simple_differencing"},
};

// Returns nothing when parsing, conversion or read_params_input refuses; the parameter vector is
// not checked until compute.
std::optional<ParamsInput> prepare(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto parsed = parse_args(LOGLIKE_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    ParamsArgs a;
    if (!convert_all(*parsed, a.y, a.order, a.seasonal, a.params, a.exog,
                     a.flags.concentrate_scale, a.flags.enforce_stationarity,
                     a.flags.enforce_invertibility, a.trend, a.flags.simple_differencing)) {
        return std::nullopt;
    }

    return read_params_input(a);
}

// Builds the structured parameters, refusing a vector whose length does not suit the
// configuration, then runs kalman_eval over the series and keeps only its log-likelihood. Either
// refusal becomes the failure of the result.
Result<double> compute(ParamsInput input) {
    auto params = SarimaxParams::from_flat(input.params, input.config);
    if (!params) return fail(std::move(params).error());
    const ExogColumns* exog = input.exog ? &*input.exog : nullptr;
    auto output = kalman_eval(input.y, input.config, *params, exog);
    if (!output) return fail(std::move(output).error());
    return output->loglike;
}

}  // namespace

PyObject* sarimax_loglike(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return call_frame([&] { return prepare(args, nargs, kwnames); }, compute,
                      [](double loglike) { return PyFloat_FromDouble(loglike); });
}

}  // namespace tembrel::py
