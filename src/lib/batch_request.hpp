#pragma once
// Validation of batch requests: many series sharing one model, with optional
// per-series regressors.
//
// Everything here reads Python arrays, so it runs with the interpreter lock
// held, and every input is checked before any item is computed: one malformed
// series refuses the whole call. A refusal sets the Python error (TypeError
// for an array that cannot be read as one block, ValueError otherwise) and
// returns nothing.

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "convert.hpp"
#include "request.hpp"
#include "types.hpp"

namespace tembrel::py {

/// A validated batch: the series (owned, in input order), their regressors
/// (one column list per series, present exactly when `exog_list` was given)
/// and the shared model, whose `n_exog` is the column count of the first
/// matrix (0 without regressors or with an empty list).
struct BatchRequest {
    std::vector<std::vector<double>> series;
    std::optional<std::vector<ExogColumns>> exog;
    SarimaxConfig config;
};

/// A per-matrix shape check of `parse_and_validate_batch_exog`: index i of
/// the matrix, its columns, and its row count (kept apart from the columns,
/// which may be none).
using BatchExogCheck =
    std::function<Validated<void>(std::size_t i, const ExogColumns& columns, std::size_t rows)>;

/// Converts a list of regressor matrices into column lists, after checking
/// that it holds one matrix per series ("{name} length ({}) must match
/// series_list length ({})"). Then, matrix by matrix: finite values (the
/// `validate_finite_cols` message under the name "{name}[i]"), then `check`.
/// Returns the first refusal's message.
[[nodiscard]] Validated<std::vector<ExogColumns>> parse_and_validate_batch_exog(
    const std::vector<MatrixView>& matrices, std::string_view name, std::size_t n_series,
    const BatchExogCheck& check);

/// Reads and validates the series, then the regressors (one matrix per
/// series, finite, the first matrix's column count, as many rows as its
/// series), then the orders with that column count, then the trend, and
/// copies everything. Each series must be one contiguous aligned block
/// (TypeError otherwise) that `validate_series` accepts under the name
/// "input time series at index {}". Nothing with the Python error set on refusal.
[[nodiscard]] std::optional<BatchRequest> prepare_batch_request(
    const std::vector<SeriesView>& series_list, const Order& order, const SeasonalOrder& seasonal,
    const std::optional<std::vector<MatrixView>>& exog_list, const ModelFlags& flags,
    std::optional<std::string_view> trend);

}  // namespace tembrel::py
