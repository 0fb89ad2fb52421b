// The batch entry points: many series (or many model orders) in one call,
// computed on the worker pool with the interpreter lock released. Malformed
// input refuses the whole call before any item runs; a failure while
// computing one item only fills that item's "error" entry.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch.hpp"
#include "batch_request.hpp"
#include "convert.hpp"
#include "entries.hpp"
#include "params.hpp"
#include "request.hpp"
#include "results.hpp"

namespace tembrel::py {

namespace {

// Raises the refusal as ValueError; for use as `return refuse(...)` in the
// preparation steps.
std::nullopt_t refuse(const std::string& message) {
    // The error is raised before returning, so callers see nullopt with an exception already set.
    // `std::nullopt_t` converts to any `std::optional`, so this one helper serves every
    // preparation function.
    raise_value_error(message);
    return std::nullopt;
}

// ----- sarimax_batch_fit -------------------------------------------------------

constexpr Signature<11> BATCH_FIT_SIGNATURE{
    "sarimax_batch_fit",
    3,
    {"series_list", "order", "seasonal", "enforce_stationarity", "enforce_invertibility",
     "concentrate_scale", "method", "maxiter", "exog_list", "trend", "simple_differencing"},
};

// The method is held as an owned `std::string`, copied from the view that conversion produced, so
// the input carries its own copy into the computation.
struct BatchFitInput {
    BatchRequest request;
    std::optional<std::string> method;
    std::optional<std::uint64_t> maxiter;
};

// Flags not given keep the `ModelFlags` defaults. The trend stays unparsed here and is handed to
// `prepare_batch_request`.
std::optional<BatchFitInput> prepare_batch_fit(PyObject* const* args, Py_ssize_t nargs,
                                               PyObject* kwnames) {
    const auto parsed = parse_args(BATCH_FIT_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    std::vector<SeriesView> series_list;
    Order order;
    SeasonalOrder seasonal;
    ModelFlags flags;
    std::optional<std::string_view> method;
    std::optional<std::uint64_t> maxiter;
    std::optional<std::vector<MatrixView>> exog_list;
    std::optional<std::string_view> trend;
    if (!convert_all(*parsed, series_list, order, seasonal, flags.enforce_stationarity,
                     flags.enforce_invertibility, flags.concentrate_scale, method, maxiter,
                     exog_list, trend, flags.simple_differencing)) {
        return std::nullopt;
    }
    // Checks the series, regressors, orders, flags and trend together. On failure it sets its own
    // exception, so nothing is raised here.
    auto request = prepare_batch_request(series_list, order, seasonal, exog_list, flags, trend);
    if (!request) return std::nullopt;
    // The method starts empty and is filled only when the caller gave one.
    BatchFitInput input{std::move(*request), std::nullopt, maxiter};
    if (method) input.method.emplace(*method);
    return input;
}

Result<std::vector<Result<FitResult>>> compute_batch_fit(BatchFitInput input) {
    const BatchRequest& r = input.request;
    // The owned method string is turned back into a view for `batch_fit`; nullopt means the caller
    // gave none.
    return batch_fit(r.series, r.config,
                     input.method ? std::optional<std::string_view>(*input.method) : std::nullopt,
                     input.maxiter, r.exog ? &*r.exog : nullptr);
}

// ----- sarimax_grid_search -----------------------------------------------------

constexpr Signature<11> GRID_SEARCH_SIGNATURE{
    "sarimax_grid_search",
    3,
    {"y", "order_list", "seasonal_list", "enforce_stationarity", "enforce_invertibility",
     "concentrate_scale", "method", "maxiter", "exog", "trend", "simple_differencing"},
};

// One series fitted under many configurations, one per order pair.
struct GridSearchInput {
    std::vector<double> y;
    std::vector<SarimaxConfig> configs;
    std::optional<std::string> method;
    std::optional<std::uint64_t> maxiter;
    std::optional<ExogColumns> exog;
};

std::optional<GridSearchInput> prepare_grid_search(PyObject* const* args, Py_ssize_t nargs,
                                                   PyObject* kwnames) {
    const auto parsed = parse_args(GRID_SEARCH_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    SeriesView y_view;
    std::vector<Order> order_list;
    std::vector<SeasonalOrder> seasonal_list;
    ModelFlags flags;
    std::optional<std::string_view> method;
    std::optional<std::uint64_t> maxiter;
    std::optional<MatrixView> exog;
    std::optional<std::string_view> trend;
    if (!convert_all(*parsed, y_view, order_list, seasonal_list, flags.enforce_stationarity,
                     flags.enforce_invertibility, flags.concentrate_scale, method, maxiter, exog,
                     trend, flags.simple_differencing)) {
        return std::nullopt;
    }
    // The two lists are paired by index, so lengths that differ are refused before the series is
    // read. For example, 3 orders with 2 seasonal orders gives "order_list length (3) must match
    // seasonal_list length (2)".
    if (order_list.size() != seasonal_list.size()) {
        return refuse("order_list length (" + std::to_string(order_list.size()) +
                      ") must match seasonal_list length (" +
                      std::to_string(seasonal_list.size()) + ")");
    }
    // The series is read only after the length check, so a length mismatch is reported before a
    // bad series.
    std::span<const double> y;
    if (!read_block(y_view, y)) return std::nullopt;
    auto inputs = validate_single_inputs(y, exog ? &*exog : nullptr);
    if (!inputs) return refuse(inputs.error());
    // The trend is parsed once and shared by every configuration.
    auto trend_kind = parse_trend(trend);
    if (!trend_kind) return refuse(trend_kind.error());

    GridSearchInput input;
    input.configs.reserve(order_list.size());
    // Pair j becomes one configuration with the same regressor count, trend and flags as the
    // others. The first invalid configuration refuses the whole call with its own message, so no
    // item runs. Empty lists pass through and yield no configurations.
    for (std::size_t j = 0; j < order_list.size(); ++j) {
        SarimaxConfig config =
            make_config(order_list[j], seasonal_list[j], inputs->n_exog, *trend_kind, flags);
        if (auto checked = validate_order(config, inputs->n_exog); !checked) {
            return refuse(checked.error());
        }
        input.configs.push_back(config);
    }
    // The series is copied only after every configuration has passed.
    input.y.assign(y.begin(), y.end());
    if (method) input.method.emplace(*method);
    input.maxiter = maxiter;
    input.exog = std::move(inputs->exog);
    return input;
}

// The configurations travel with the results: the conversion names each
// item's orders.
struct GridSearchOutput {
    // Both vectors are handed together to `grid_results_to_pylist`, so each result can be reported
    // with its configuration's orders.
    std::vector<SarimaxConfig> configs;
    std::vector<Result<FitResult>> results;
};

// `grid_search_fit` returns a plain vector of per-configuration results, and the output is wrapped
// as a success. The configurations are moved out only after the fit has read them.
Result<GridSearchOutput> compute_grid_search(GridSearchInput input) {
    auto results = grid_search_fit(
        input.y, input.configs,
        input.method ? std::optional<std::string_view>(*input.method) : std::nullopt,
        input.maxiter, input.exog ? &*input.exog : nullptr);
    return GridSearchOutput{std::move(input.configs), std::move(results)};
}

// ----- sarimax_batch_loglike ---------------------------------------------------

constexpr Signature<10> BATCH_LOGLIKE_SIGNATURE{
    "sarimax_batch_loglike",
    4,
    {"series_list", "order", "seasonal", "params", "exog_list", "concentrate_scale",
     "enforce_stationarity", "enforce_invertibility", "trend", "simple_differencing"},
};

// A single parameter set applied to every series.
struct BatchLoglikeInput {
    BatchRequest request;
    SarimaxParams params;
};

std::optional<BatchLoglikeInput> prepare_batch_loglike(PyObject* const* args, Py_ssize_t nargs,
                                                       PyObject* kwnames) {
    const auto parsed = parse_args(BATCH_LOGLIKE_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    std::vector<SeriesView> series_list;
    Order order;
    SeasonalOrder seasonal;
    SeriesView params_view;
    std::optional<std::vector<MatrixView>> exog_list;
    // The one function whose enforcement flags default to off.
    ModelFlags flags;
    // These are set before conversion, so an omitted flag stays off and a given one overwrites it.
    flags.enforce_stationarity = false;
    flags.enforce_invertibility = false;
    std::optional<std::string_view> trend;
    if (!convert_all(*parsed, series_list, order, seasonal, params_view, exog_list,
                     flags.concentrate_scale, flags.enforce_stationarity,
                     flags.enforce_invertibility, trend, flags.simple_differencing)) {
        return std::nullopt;
    }
    // The request is built first because `from_flat` needs its config to know how the flat vector
    // is split.
    auto request = prepare_batch_request(series_list, order, seasonal, exog_list, flags, trend);
    if (!request) return std::nullopt;
    std::span<const double> flat;
    if (!read_block(params_view, flat)) return std::nullopt;
    // One parameter vector serves every series, so a wrong one refuses the
    // whole call rather than every item.
    auto params = SarimaxParams::from_flat(flat, request->config);
    if (!params) {
        // The parameter error is raised through `raise_sarimax_error` with its own error value,
        // not as a plain ValueError message.
        raise_sarimax_error(std::move(params).error());
        return std::nullopt;
    }
    return BatchLoglikeInput{std::move(*request), std::move(*params)};
}

// Every series is evaluated with the same parameters and config, and the regressors are passed as
// null when absent.
Result<std::vector<Result<double>>> compute_batch_loglike(BatchLoglikeInput input) {
    const BatchRequest& r = input.request;
    return batch_loglike(r.series, r.config, input.params, r.exog ? &*r.exog : nullptr);
}

// ----- sarimax_batch_forecast --------------------------------------------------

constexpr Signature<13> BATCH_FORECAST_SIGNATURE{
    "sarimax_batch_forecast",
    4,
    {"series_list", "order", "seasonal", "params_list", "steps", "alpha", "concentrate_scale",
     "exog_list", "exog_forecast_list", "trend", "simple_differencing", "enforce_stationarity",
     "enforce_invertibility"},
};

struct BatchForecastInput {
    BatchRequest request;
    // One raw parameter vector per series, copied out of the caller's buffers.
    std::vector<std::vector<double>> params_list;
    std::optional<std::vector<ExogColumns>> future_exog;
    std::size_t steps = 0;
    double alpha = 0.0;
};

std::optional<BatchForecastInput> prepare_batch_forecast(PyObject* const* args,
                                                         Py_ssize_t nargs, PyObject* kwnames) {
    const auto parsed = parse_args(BATCH_FORECAST_SIGNATURE, args, nargs, kwnames);
    if (!parsed) return std::nullopt;
    std::vector<SeriesView> series_list;
    Order order;
    SeasonalOrder seasonal;
    std::vector<SeriesView> params_views;
    // The defaults are 10 steps and alpha 0.05 when the caller omits them.
    std::size_t steps = 10;
    double alpha = 0.05;
    ModelFlags flags;
    std::optional<std::vector<MatrixView>> exog_list;
    std::optional<std::vector<MatrixView>> exog_forecast_list;
    std::optional<std::string_view> trend;
    if (!convert_all(*parsed, series_list, order, seasonal, params_views, steps, alpha,
                     flags.concentrate_scale, exog_list, exog_forecast_list, trend,
                     flags.simple_differencing, flags.enforce_stationarity,
                     flags.enforce_invertibility)) {
        return std::nullopt;
    }
    // Series i is forecast with parameter vector i, so the lengths must match. This is checked
    // before steps and alpha.
    if (series_list.size() != params_views.size()) {
        return refuse("series_list and params_list must have same length: " +
                      std::to_string(series_list.size()) + " vs " +
                      std::to_string(params_views.size()));
    }
    if (auto valid = validate_steps(steps); !valid) return refuse(valid.error());
    if (auto valid = validate_alpha(alpha); !valid) return refuse(valid.error());

    auto request = prepare_batch_request(series_list, order, seasonal, exog_list, flags, trend);
    if (!request) return std::nullopt;
    // The regressor count from the validated request; every future-regressor entry must have
    // exactly this many columns.
    const std::size_t k = request->config.n_exog;

    std::optional<std::vector<ExogColumns>> future;
    if (exog_forecast_list) {
        // `parse_and_validate_batch_exog` receives the series count and calls the check once per
        // entry with its index. The third argument of the check is not used.
        auto lists = parse_and_validate_batch_exog(
            *exog_forecast_list, "exog_forecast_list", request->series.size(),
            [&](std::size_t i, const ExogColumns& columns, std::size_t) -> Validated<void> {
                if (columns.size() != k) {
                    return std::unexpected("exog_forecast at index " + std::to_string(i) +
                                           " has " + std::to_string(columns.size()) +
                                           " columns but expected " + std::to_string(k));
                }
                // Rows past the horizon are accepted and ignored.
                for (std::size_t c = 0; c < columns.size(); ++c) {
                    // A column shorter than the horizon refuses the call. For example, steps=10
                    // with 8 rows in column 0 of entry 2 gives "exog_forecast_list[2] column 0 has
                    // 8 rows but 10 forecast steps requested".
                    if (columns[c].size() < steps) {
                        return std::unexpected("exog_forecast_list[" + std::to_string(i) +
                                               "] column " + std::to_string(c) + " has " +
                                               std::to_string(columns[c].size()) + " rows but " +
                                               std::to_string(steps) +
                                               " forecast steps requested");
                    }
                }
                return {};
            });
        // Any entry that fails refuses the whole call before any forecast runs.
        if (!lists) return refuse(lists.error());
        future = std::move(*lists);
    }

    // The vectors are not interpreted here: a wrong length fails its own item.
    std::vector<std::vector<double>> params_list;
    params_list.reserve(params_views.size());
    for (const SeriesView& view : params_views) {
        std::span<const double> flat;
        // A read failure part way through returns at once, and the vectors copied so far are
        // discarded.
        if (!read_block(view, flat)) return std::nullopt;
        params_list.emplace_back(flat.begin(), flat.end());
    }
    return BatchForecastInput{std::move(*request), std::move(params_list), std::move(future),
                              steps, alpha};
}

Result<std::vector<Result<ForecastResult>>> compute_batch_forecast(BatchForecastInput input) {
    const BatchRequest& r = input.request;
    // Absent regressors and absent future regressors are both passed as null pointers.
    return batch_forecast(r.series, r.config, input.params_list, input.steps, input.alpha,
                          r.exog ? &*r.exog : nullptr,
                          input.future_exog ? &*input.future_exog : nullptr);
}

}  // namespace

// Every batch entry point follows the same prepare, compute and convert pattern through
// `call_frame`.
PyObject* sarimax_batch_fit(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return call_frame([&] { return prepare_batch_fit(args, nargs, kwnames); }, compute_batch_fit,
                      [](const std::vector<Result<FitResult>>& results) {
                          return fit_results_to_pylist(results);
                      });
}

PyObject* sarimax_grid_search(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    // The configurations are passed to the converter together with the results, so each item is
    // reported with its orders.
    return call_frame([&] { return prepare_grid_search(args, nargs, kwnames); },
                      compute_grid_search, [](const GridSearchOutput& output) {
                          return grid_results_to_pylist(output.results, output.configs);
                      });
}

PyObject* sarimax_batch_loglike(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    return call_frame([&] { return prepare_batch_loglike(args, nargs, kwnames); },
                      compute_batch_loglike, [](const std::vector<Result<double>>& results) {
                          return loglike_results_to_pylist(results);
                      });
}

PyObject* sarimax_batch_forecast(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return call_frame([&] { return prepare_batch_forecast(args, nargs, kwnames); },
                      compute_batch_forecast,
                      [](const std::vector<Result<ForecastResult>>& results) {
                          return forecast_results_to_pylist(results);
                      });
}

}  // namespace tembrel::py
