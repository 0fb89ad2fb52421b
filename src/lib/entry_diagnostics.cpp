// The residual diagnostics entry point.

#include <optional>

#include "convert.hpp"
#include "entries.hpp"
#include "inference.hpp"
#include "params_input.hpp"
#include "request.hpp"
#include "results.hpp"

namespace tembrel::py {

namespace {

// `read_model_call` parses against this signature and builds the `ParamsInput` that `compute`
// receives.
constexpr Signature<10> DIAGNOSTICS_SIGNATURE{
    "sarimax_diagnostics",
    4,
    {"y", "order", "seasonal", "params", "exog", "concentrate_scale", "trend",
     "simple_differencing", "enforce_stationarity", "enforce_invertibility"},
};

// The flat parameters and config come straight from the prepared input, and absent regressors are
// passed as a null pointer.
Result<DiagnosticsResult> compute(ParamsInput input) {
    return compute_diagnostics(input.y, input.config, input.params,
                               input.exog ? &*input.exog : nullptr);
}

}  // namespace

PyObject* sarimax_diagnostics(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return call_frame(
        [&] { return read_model_call(DIAGNOSTICS_SIGNATURE, args, nargs, kwnames); }, compute,
        [](const DiagnosticsResult& result) { return diagnostics_to_pydict(result); });
}

}  // namespace tembrel::py
