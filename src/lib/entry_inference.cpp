// The inference entry point.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert.hpp"
#include "entries.hpp"
#include "inference.hpp"
#include "params.hpp"
#include "params_input.hpp"
#include "pyutil.hpp"
#include "request.hpp"
#include "results.hpp"

namespace tembrel::py {

namespace {

// The names are listed in the same order as the destinations that prepare passes to convert_all,
// so a name added or moved here must move there as well.
constexpr Signature<12> INFERENCE_SIGNATURE{
    "sarimax_inference",
    4,
    {"y", "order", "seasonal", "params", "method", "alpha", "exog", "concentrate_scale",
     "enforce_stationarity", "enforce_invertibility", "trend", "simple_differencing"},
};

// Everything the computation reads, owned by the call.
struct InferenceInput {
    ParamsInput base;
    // An owned copy of the method name, made from the string_view that prepare converts, so the
    // input no longer refers to that view's storage.
    std::string method;
    // prepare always replaces this with a level that validate_alpha accepted, inside (0, 1).
    double alpha = 0.0;
};

std::optional<InferenceInput> prepare(PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
    const auto parsed = parse_args(INFERENCE_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    ParamsArgs a;
    // Defaults set before conversion, as ParamsArgs holds the defaults of the other arguments; an
    // argument the caller omits leaves its value as set here.
    std::string_view method = "hessian";
    double alpha = 0.05;
    if (!convert_all(*parsed, a.y, a.order, a.seasonal, a.params, method, alpha, a.exog,
                     a.flags.concentrate_scale, a.flags.enforce_stationarity,
                     a.flags.enforce_invertibility, a.trend, a.flags.simple_differencing)) {
        return std::nullopt;
    }
    // The level comes first: a refused alpha is reported before the series
    // is read.
    if (auto valid = validate_alpha(alpha); !valid) {
        raise_value_error(valid.error());
        return std::nullopt;
    }

    auto base = read_params_input(a);
    if (!base) return std::nullopt;
    // A parameter vector of the wrong length is refused before any work.
    if (auto params = SarimaxParams::from_flat(base->params, base->config); !params) {
        raise_sarimax_error(std::move(params).error());
        return std::nullopt;
    }
    // From here the input holds only owned values: the series and parameters copied by
    // read_params_input, and the method turned into a std::string.
    return InferenceInput{std::move(*base), std::string(method), alpha};
}

Result<InferenceResult> compute(InferenceInput input) {
    const ParamsInput& base = input.base;
    // An absent regressor matrix is passed as a null pointer.
    return compute_inference(base.y, base.config, base.params, input.alpha, input.method,
                             base.exog ? &*base.exog : nullptr);
}

}  // namespace

PyObject* sarimax_inference(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return call_frame([&] { return prepare(args, nargs, kwnames); }, compute,
                      [](const InferenceResult& result) { return inference_to_pydict(result); });
}

}  // namespace tembrel::py
