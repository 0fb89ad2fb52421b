// The fit entry point.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "entries.hpp"
#include "optimizer/mod.hpp"
#include "request.hpp"
#include "results.hpp"

namespace tembrel::py {

namespace {

constexpr Signature<12> FIT_SIGNATURE{
    "sarimax_fit",
    3,
    {"y", "order", "seasonal", "start_params", "exog", "concentrate_scale",
     "enforce_stationarity", "enforce_invertibility", "method", "maxiter", "trend",
     "simple_differencing"},
};

// The converted arguments, pre-set to the signature's defaults.
struct FitArgs {
    // A view of the caller's data; `read_block` turns it into a span before anything is copied.
    SeriesView y;
    Order order;
    SeasonalOrder seasonal;
    std::optional<SeriesView> start_params;
    std::optional<MatrixView> exog;
    ModelFlags flags;
    std::optional<std::string_view> method;
    std::optional<std::uint64_t> maxiter;
    std::optional<std::string_view> trend;
};

// Everything the fit reads, owned by the call.
struct FitInput {
    std::vector<double> y;
    SarimaxConfig config;
    std::optional<std::vector<double>> start_params;
    std::optional<std::string> method;
    std::optional<std::uint64_t> maxiter;
    std::optional<ExogColumns> exog;
};

// The steps run in order: parse, convert, read the series, validate the model request, then read
// the optional start values. A failure at any step returns nullopt with an exception set.
std::optional<FitInput> prepare(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const auto parsed = parse_args(FIT_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    FitArgs a;
    if (!convert_all(*parsed, a.y, a.order, a.seasonal, a.start_params, a.exog,
                     a.flags.concentrate_scale, a.flags.enforce_stationarity,
                     a.flags.enforce_invertibility, a.method, a.maxiter, a.trend,
                     a.flags.simple_differencing)) {
        return std::nullopt;
    }
    std::span<const double> y;
    if (!read_block(a.y, y)) return std::nullopt;
    // Combines the series, orders, regressors, flags and trend into a checked config and owned
    // regressor columns. Its error is raised here as ValueError.
    auto request = prepare_single_request(y, a.order, a.seasonal, a.exog ? &*a.exog : nullptr,
                                          a.flags, a.trend);
    if (!request) {
        raise_value_error(request.error());
        return std::nullopt;
    }
    FitInput input;
    // The start values are read only after the request has passed, and they are not compared with
    // the model's parameter count here.
    if (a.start_params) {
        std::span<const double> start;
        if (!read_block(*a.start_params, start)) return std::nullopt;
        input.start_params.emplace(start.begin(), start.end());
    }
    if (a.method) input.method.emplace(*a.method);
    input.maxiter = a.maxiter;
    // The series is copied into owned storage once everything has been validated.
    input.y.assign(y.begin(), y.end());
    input.config = request->config;
    input.exog = std::move(request->exog);
    return input;
}

Result<FitResult> compute(FitInput input) {
    // Absent start values and regressors become null pointers, and an absent method becomes
    // nullopt.
    return fit(input.y, input.config, input.start_params ? &*input.start_params : nullptr,
               input.method ? std::optional<std::string_view>(*input.method) : std::nullopt,
               input.maxiter, input.exog ? &*input.exog : nullptr);
}

}  // namespace

PyObject* sarimax_fit(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return call_frame([&] { return prepare(args, nargs, kwnames); }, compute,
                      [](const FitResult& result) { return fit_result_to_pydict(result); });
}

}  // namespace tembrel::py
