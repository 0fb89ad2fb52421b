/*
 * Turns the converted arguments of the fixed-parameter entry points into a ParamsInput that the
 * call owns. Both arrays are read as contiguous blocks and the request goes through
 * prepare_single_request. Only after that are y and params copied into vectors, next to the
 * validated configuration and regressor columns. read_model_call puts parsing and conversion for
 * the ten-argument layout in front of the same read.
 */
#include "params_input.hpp"

#include <span>
#include <utility>

#include "pyutil.hpp"

namespace tembrel::py {

std::optional<ParamsInput> read_params_input(const SeriesView& y_view,
                                             const SeriesView& params_view, const Order& order,
                                             const SeasonalOrder& seasonal,
                                             const std::optional<MatrixView>& exog,
                                             const ModelFlags& flags,
                                             std::optional<std::string_view> trend) {
    std::span<const double> y;
    std::span<const double> params;
    // The || stops at the first failed read, so params is not read when y fails.
    if (!read_block(y_view, y) || !read_block(params_view, params)) return std::nullopt;
    auto request =
        prepare_single_request(y, order, seasonal, exog ? &*exog : nullptr, flags, trend);
    if (!request) {
        raise_value_error(request.error());
        return std::nullopt;
    }
    return ParamsInput{
        std::vector<double>(y.begin(), y.end()),
        std::vector<double>(params.begin(), params.end()),
        request->config,
        std::move(request->exog),
    };
}

std::optional<ParamsInput> read_params_input(const ParamsArgs& a) {
    return read_params_input(a.y, a.params, a.order, a.seasonal, a.exog, a.flags, a.trend);
}

// The conversion order below is fixed; any signature passed here must list its names in that same
// order.
std::optional<ParamsInput> read_model_call(const Signature<10>& signature, PyObject* const* args,
                                           Py_ssize_t nargs, PyObject* kwnames) {
    const auto parsed = parse_args(signature, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    ParamsArgs a;
    if (!convert_all(*parsed, a.y, a.order, a.seasonal, a.params, a.exog,
                     a.flags.concentrate_scale, a.trend, a.flags.simple_differencing,
                     a.flags.enforce_stationarity, a.flags.enforce_invertibility)) {
        return std::nullopt;
    }
    return read_params_input(a);
}

}  // namespace tembrel::py
