/*
 * Turns the Python inputs of a batch call into owned C++ data. Every series is read, validated and
 * copied first. The optional regressor matrices are then converted to column lists and checked
 * against the first matrix's width and their own series' length. Last come the orders and the
 * trend. `prepare_batch_request` gives the generic list step a lambda that reads the series
 * already copied, so the series must be read before the regressors.
 */
#include "batch_request.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>

#include "pyutil.hpp"

namespace tembrel::py {

Validated<std::vector<ExogColumns>> parse_and_validate_batch_exog(
    const std::vector<MatrixView>& matrices, std::string_view name, std::size_t n_series,
    const BatchExogCheck& check) {
    // The count check comes first so the loop can index `matrices[i]` beside `lists[i]`. For
    // example, 3 matrices for 4 series gives "exog_list length (3) must match series_list length
    // (4)".
    if (matrices.size() != n_series) {
        return std::unexpected(std::string(name) + " length (" + std::to_string(matrices.size()) +
                               ") must match series_list length (" + std::to_string(n_series) +
                               ")");
    }
    std::vector<ExogColumns> lists;
    lists.reserve(matrices.size());
    // Every matrix is converted before any is validated. Validation then stops at the first
    // refused index.
    for (const MatrixView& matrix : matrices) lists.push_back(numpy2d_to_cols(matrix));
    for (std::size_t i = 0; i < lists.size(); ++i) {
        // The item name is, for example, "exog_list[2]", so messages point at the offending
        // matrix.
        const std::string item_name = std::string(name) + "[" + std::to_string(i) + "]";
        if (auto finite = validate_finite_cols(lists[i], item_name); !finite) {
            return std::unexpected(std::move(finite).error());
        }
        // The row count is taken from the matrix view, not the columns, so a matrix with zero
        // columns still reports its rows to the check.
        if (auto shaped = check(i, lists[i], matrices[i].rows()); !shaped) {
            return std::unexpected(std::move(shaped).error());
        }
    }
    return lists;
}

std::optional<BatchRequest> prepare_batch_request(
    const std::vector<SeriesView>& series_list, const Order& order, const SeasonalOrder& seasonal,
    const std::optional<std::vector<MatrixView>>& exog_list, const ModelFlags& flags,
    std::optional<std::string_view> trend) {
    BatchRequest request;
    request.series.reserve(series_list.size());
    for (std::size_t i = 0; i < series_list.size(); ++i) {
        std::span<const double> y;
        // On this path nothing is raised here, unlike the validation refusals below.
        if (!read_block(series_list[i], y)) return std::nullopt;
        if (auto checked = validate_series(y, "input time series at index " + std::to_string(i));
            !checked) {
            raise_value_error(checked.error());
            return std::nullopt;
        }
        // Copies the values so the request holds its own data rather than pointing into the Python
        // buffers.
        request.series.emplace_back(y.begin(), y.end());
    }

    std::size_t n_exog = 0;
    if (exog_list) {
        // The first matrix sets the width that every matrix must share. An empty list gives 0, and
        // the length check then refuses it unless `series_list` is empty too.
        const std::size_t expected_cols = exog_list->empty() ? 0 : (*exog_list)[0].cols();
        // The lambda captures this by reference to compare each matrix's rows with its
        // already-copied series.
        const auto& series = request.series;
        auto lists = parse_and_validate_batch_exog(
            *exog_list, "exog_list", series.size(),
            [&](std::size_t i, const ExogColumns& columns, std::size_t rows) -> Validated<void> {
                if (columns.size() != expected_cols) {
                    return std::unexpected("exog at index " + std::to_string(i) + " has " +
                                           std::to_string(columns.size()) +
                                           " columns but expected " +
                                           std::to_string(expected_cols) + " (from first series)");
                }
                if (rows != series[i].size()) {
                    return std::unexpected("exog_list[" + std::to_string(i) + "] has " +
                                           std::to_string(rows) + " rows but series[" +
                                           std::to_string(i) + "] has " +
                                           std::to_string(series[i].size()) +
                                           " observations; they must match");
                }
                return {};
            });
        if (!lists) {
            raise_value_error(lists.error());
            return std::nullopt;
        }
        // Stays 0 when no regressor list is given.
        n_exog = expected_cols;
        request.exog = std::move(*lists);
    }

    // The orders are checked with `Trend::n` before the trend string is parsed, so an order error
    // is reported ahead of a bad trend.
    const SarimaxConfig orders = make_config(order, seasonal, n_exog, Trend::n, flags);
    if (auto checked = validate_order(orders, n_exog); !checked) {
        raise_value_error(checked.error());
        return std::nullopt;
    }
    auto trend_kind = parse_trend(trend);
    if (!trend_kind) {
        raise_value_error(trend_kind.error());
        return std::nullopt;
    }
    // The config is rebuilt with the parsed trend, and only this one is stored.
    request.config = make_config(order, seasonal, n_exog, *trend_kind, flags);
    return request;
}

}  // namespace tembrel::py
