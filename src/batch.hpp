#pragma once
// The process-wide worker pool, its fork guard, and the batch runners that
// spread independent fits, forecasts and likelihoods over it.
//
// All parallel work of the library (parallel starts of a fit, batch calls)
// runs on the one oneTBB pool of the process. A child created by fork()
// inherits the parent's memory but none of its threads, so waiting on the
// pool there would never end: `guard_pool_fork` turns that into an error
// before any parallel work starts.
//
// The runners return one result per input item, at the item's index, so the
// outcome never depends on the order in which the pool finishes the items.
// Each item runs behind a fault barrier: an internal fault (or any other
// exception) inside one item becomes that item's error and leaves the pool,
// the process and the other items untouched.
//
// Tasks start no threads of their own, so the pool's size bounds the
// process's computing threads: nested parallel work (the parallel starts of a
// fit inside a batch item) goes to this same pool; Eigen is built without
// OpenMP; and L-BFGS-B calls the system BLAS/LAPACK only for vectors of the
// parameter count and matrices of at most twice its memory (20 × 20): the
// reference implementation installed with it is single-threaded, and a
// threaded BLAS put in its place splits work only at far larger sizes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "forecast.hpp"
#include "params.hpp"
#include "types.hpp"

namespace tembrel {

/// The name of the worker-pool implementation, as the fork message gives it.
inline constexpr const char* POOL_IMPLEMENTATION = "oneTBB";

/// The process id recorded by the first guarded call (0 while none was made).
/// Set once per process image; a forked child inherits its parent's value.
std::uint32_t pool_owner_pid() noexcept;

/// Succeeds in the process that made the first guarded call (recording the
/// current process id if no call was made yet). In a process forked after
/// that call it fails with `InvalidInput`:
/// "parallel API called in fork()ed child (pid {child}) but the oneTBB thread
/// pool belongs to parent pid {parent}; running would deadlock. Use the
/// 'spawn' multiprocessing context, or fork before the first parallel call."
[[nodiscard]] std::expected<void, SarimaxError> guard_pool_fork();

/// Runs body(i) for i = 0 … count−1 on the worker pool, one task per index,
/// and returns when all have finished. Callers store results by index, so
/// the outcome does not depend on scheduling. Safe to nest: a task may call
/// it again. An exception thrown by a task is rethrown here after the other
/// tasks end.
void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body);

/// The message of an item whose computation ended in an internal fault.
inline constexpr const char* BATCH_PANIC_MESSAGE =
    "internal panic in batch worker (isolated to this series)";

/// `count` copies of the `InvalidInput` error with `message`: the answer of a
/// runner whose input lists do not line up.
template <class T>
[[nodiscard]] std::vector<Result<T>> length_mismatch_results(std::string_view message,
                                                             std::size_t count) {
    return std::vector<Result<T>>(count, fail(SarimaxError::invalid_input(std::string(message))));
}

/// Fits `config` to every series (undifferenced values) on the worker pool:
/// item i is `fit(series[i], config, no start values, method, maxiter,
/// exog_list[i])`, with method "lbfgsb" and maxiter 500 when absent.
/// `exog_list`, when given, holds one column list per series.
/// Item errors: those of `fit`; `InvalidInput` "exog_list length ({}) must
/// match series length ({})" on every item when the lists differ in length;
/// the fork message on every item in a forked child; `InvalidInput` with
/// `BATCH_PANIC_MESSAGE` for an item that hit an internal fault.
[[nodiscard]] std::vector<Result<FitResult>> batch_fit(
    const std::vector<std::vector<double>>& series, const SarimaxConfig& config,
    std::optional<std::string_view> method, std::optional<std::uint64_t> maxiter,
    const std::vector<ExogColumns>* exog_list);

/// Fits every configuration to the one series y on the worker pool: item j
/// is `fit(y, configs[j], no start values, method, maxiter, exog)`, with the
/// defaults of `batch_fit`. `exog` is shared by all candidates.
/// Item errors: those of `fit`, the fork message, `BATCH_PANIC_MESSAGE`.
[[nodiscard]] std::vector<Result<FitResult>> grid_search_fit(
    std::span<const double> y, const std::vector<SarimaxConfig>& configs,
    std::optional<std::string_view> method, std::optional<std::uint64_t> maxiter,
    const ExogColumns* exog);

/// Forecasts `steps` periods after every series on the worker pool, series i
/// at the flat vector params_list[i] (length `config.n_params()`), with its
/// in-sample columns exog_list[i] and future columns future_exog_list[i] when
/// those lists are given.
/// Item errors: `InvalidInput` "params_list length ({}) must match series
/// length ({})", "exog_list length ({}) must match series length ({})" or
/// "future_exog_list length ({}) must match series length ({})" on every item
/// (checked in that order); `ParamLength` for a parameter vector of the wrong
/// length; those of `forecast_pipeline`; the fork message;
/// `BATCH_PANIC_MESSAGE`.
[[nodiscard]] std::vector<Result<ForecastResult>> batch_forecast(
    const std::vector<std::vector<double>>& series, const SarimaxConfig& config,
    const std::vector<std::vector<double>>& params_list, std::size_t steps, double alpha,
    const std::vector<ExogColumns>* exog_list, const std::vector<ExogColumns>* future_exog_list);

/// The exact log-likelihood of every series under `config` at the shared
/// `params`, on the worker pool (`kalman_eval`, parameters used as given).
/// Item errors: `InvalidInput` "exog_list length ({}) must match series
/// length ({})" on every item; those of `kalman_eval`; the fork message;
/// `BATCH_PANIC_MESSAGE`.
[[nodiscard]] std::vector<Result<double>> batch_loglike(
    const std::vector<std::vector<double>>& series, const SarimaxConfig& config,
    const SarimaxParams& params, const std::vector<ExogColumns>* exog_list);

namespace detail {

/// Runs item(i) for i = 0 … count−1 on the worker pool after the fork guard
/// and returns the results by index. An exception escaping item(i) becomes
/// the `InvalidInput` error `BATCH_PANIC_MESSAGE` of item i; the other items
/// run to completion. In a forked child every item carries the fork error and
/// nothing runs. An empty batch returns at once without consulting the guard.
template <class T>
[[nodiscard]] std::vector<Result<T>> run_isolated(
    std::size_t count, const std::function<Result<T>(std::size_t)>& item) {
    if (count == 0) return {};
    if (auto guard = guard_pool_fork(); !guard) {
        return std::vector<Result<T>>(count, fail(std::move(guard).error()));
    }
    std::vector<std::optional<Result<T>>> slots(count);
    parallel_for_each_index(count, [&](std::size_t i) {
        // The barrier: nothing may leave a task, so that one item's fault
        // neither cancels the others nor reaches the pool.
        try {
            slots[i].emplace(item(i));
        } catch (...) {
            slots[i].emplace(fail(SarimaxError::invalid_input(BATCH_PANIC_MESSAGE)));
        }
    });
    std::vector<Result<T>> results;
    results.reserve(count);
    for (auto& slot : slots) results.push_back(std::move(*slot));
    return results;
}

}  // namespace detail

}  // namespace tembrel
