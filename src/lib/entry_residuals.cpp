// The residuals entry point.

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

// Listed in the order read_model_call converts its ten arguments (exog, concentrate_scale, trend,
// simple_differencing, then the two enforce flags), so each name binds to the matching field.
constexpr Signature<10> RESIDUALS_SIGNATURE{
    "sarimax_residuals",
    4,
    {"y", "order", "seasonal", "params", "exog", "concentrate_scale", "trend",
     "simple_differencing", "enforce_stationarity", "enforce_invertibility"},
};

// The parameter vector is checked against the configuration here, after the arguments are read,
// and a refusal is returned as the failed result. An absent exog is passed as a null pointer.
Result<ResidualOutput> compute(ParamsInput input) {
    auto params = SarimaxParams::from_flat(input.params, input.config);
    if (!params) return fail(std::move(params).error());
    return residuals_pipeline(input.y, input.config, *params,
                              input.exog ? &*input.exog : nullptr);
}

}  // namespace

PyObject* sarimax_residuals(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return call_frame(
        [&] { return read_model_call(RESIDUALS_SIGNATURE, args, nargs, kwnames); }, compute,
        [](const ResidualOutput& output) { return residuals_to_pydict(output); });
}

}  // namespace tembrel::py
