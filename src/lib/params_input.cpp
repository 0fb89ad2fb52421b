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

}  // namespace tembrel::py
