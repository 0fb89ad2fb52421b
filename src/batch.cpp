/*
 * Records the first caller's process id as the owner of the worker pool and refuses parallel work
 * in any other process. It also runs an index range on the oneTBB pool, one task per index, and
 * builds the four batch runners on top of that. Each runner first checks that its optional
 * per-item lists match the series count, answering every item with the same length error if not.
 * It then hands a per-index closure to detail::run_isolated, which applies the fork guard and the
 * fault barrier. The closures capture the inputs by reference and index into them by i.
 */
#include "batch.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "optimizer/mod.hpp"
#include "pipeline.hpp"

namespace tembrel {

namespace {

// The owner is recorded under a once-only primitive, so that threads racing
// on their first guarded call all see one and the same id.
std::once_flag owner_once;
// Stored with release and read with acquire, so a thread that sees the id also sees what the
// storing thread did before storing it.
std::atomic<std::uint32_t> owner_pid{0};

}  // namespace

// Yields 0 until some thread has gone through guard_pool_fork in this process image.
std::uint32_t pool_owner_pid() noexcept { return owner_pid.load(std::memory_order_acquire); }

// A forked child inherits the flag already set, so call_once does nothing there and the load
// yields the parent's id. For example, a parent 100 made the first call, so child 205 compares 100
// with 205 and gets the error.
std::expected<void, SarimaxError> guard_pool_fork() {
    const auto current = static_cast<std::uint32_t>(::getpid());
    std::call_once(owner_once, [current] { owner_pid.store(current, std::memory_order_release); });
    const std::uint32_t owner = owner_pid.load(std::memory_order_acquire);
    if (owner == current) return {};
    return std::unexpected(SarimaxError::invalid_input(
        "parallel API called in fork()ed child (pid " + std::to_string(current) + ") but the " +
        POOL_IMPLEMENTATION + " thread pool belongs to parent pid " + std::to_string(owner) +
        "; running would deadlock. Use the 'spawn' multiprocessing context, or fork before the "
        "first parallel call."));
}

void parallel_for_each_index(std::size_t count, const std::function<void(std::size_t)>& body) {
    // An empty range returns without touching the pool.
    if (count == 0) return;
    // Grain size 1: every index is a task of its own, since one task (a fit,
    // an optimisation run) is far larger than the cost of scheduling it.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          // The partitioner may hand over a subrange of more than one index, so
                          // the loop covers the whole subrange.
                          for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                      });
}

namespace {

// "{name} length ({got}) must match series length ({series})".
std::string length_message(std::string_view name, std::size_t got, std::size_t series) {
    // For example, ("exog_list", 3, 5) gives "exog_list length (3) must match series length (5)".
    std::string message(name);
    message += " length (" + std::to_string(got) + ") must match series length (" +
               std::to_string(series) + ")";
    return message;
}

}  // namespace

std::vector<Result<FitResult>> batch_fit(const std::vector<std::vector<double>>& series,
                                         const SarimaxConfig& config,
                                         std::optional<std::string_view> method,
                                         std::optional<std::uint64_t> maxiter,
                                         const std::vector<ExogColumns>* exog_list) {
    const std::size_t n = series.size();
    // A null exog_list means no regressors for any series. A mismatched one fails all n items, so
    // the result still has one entry per series.
    if (exog_list != nullptr && exog_list->size() != n) {
        return length_mismatch_results<FitResult>(length_message("exog_list", exog_list->size(), n),
                                                  n);
    }
    // Defaults are resolved once outside the closure, so every item runs with the same method name
    // and iteration cap.
    const std::string_view name = method.value_or(DEFAULT_METHOD);
    const std::uint64_t cap = maxiter.value_or(DEFAULT_MAXITER);
    // No start values are passed. Each item gets its own column list, or nullptr when no list was
    // given.
    return detail::run_isolated<FitResult>(n, [&](std::size_t i) {
        return fit(series[i], config, nullptr, name, cap,
                   exog_list != nullptr ? &(*exog_list)[i] : nullptr);
    });
}

std::vector<Result<FitResult>> grid_search_fit(std::span<const double> y,
                                               const std::vector<SarimaxConfig>& configs,
                                               std::optional<std::string_view> method,
                                               std::optional<std::uint64_t> maxiter,
                                               const ExogColumns* exog) {
    const std::string_view name = method.value_or(DEFAULT_METHOD);
    const std::uint64_t cap = maxiter.value_or(DEFAULT_MAXITER);
    // One series and many configurations: result j belongs to configs[j]. An empty configs gives
    // an empty vector.
    return detail::run_isolated<FitResult>(configs.size(), [&](std::size_t j) {
        return fit(y, configs[j], nullptr, name, cap, exog);
    });
}

std::vector<Result<ForecastResult>> batch_forecast(
    const std::vector<std::vector<double>>& series, const SarimaxConfig& config,
    const std::vector<std::vector<double>>& params_list, std::size_t steps, double alpha,
    const std::vector<ExogColumns>* exog_list, const std::vector<ExogColumns>* future_exog_list) {
    const std::size_t n = series.size();
    // The checks run in the order params, exog, future exog, and the first mismatch decides the
    // message all items carry.
    if (params_list.size() != n) {
        return length_mismatch_results<ForecastResult>(
            length_message("params_list", params_list.size(), n), n);
    }
    if (exog_list != nullptr && exog_list->size() != n) {
        return length_mismatch_results<ForecastResult>(
            length_message("exog_list", exog_list->size(), n), n);
    }
    if (future_exog_list != nullptr && future_exog_list->size() != n) {
        return length_mismatch_results<ForecastResult>(
            length_message("future_exog_list", future_exog_list->size(), n), n);
    }
    return detail::run_isolated<ForecastResult>(n, [&](std::size_t i) -> Result<ForecastResult> {
        // Unreachable after the length check; kept so that an item never
        // reads past the parameter list whatever the checks above become.
        if (i >= params_list.size()) {
            return fail(SarimaxError::invalid_input(
                "params_list index " + std::to_string(i) + " out of bounds (len=" +
                std::to_string(params_list.size()) + ")"));
        }
        // A flat vector that does not fit config becomes this item's error unchanged, and the
        // other items still run.
        auto params = SarimaxParams::from_flat(params_list[i], config);
        if (!params) return fail(std::move(params).error());
        // The in-sample and future column lists are chosen per item independently, so either may
        // be absent while the other is given.
        return forecast_pipeline(series[i], config, *params, steps, alpha,
                                 exog_list != nullptr ? &(*exog_list)[i] : nullptr,
                                 future_exog_list != nullptr ? &(*future_exog_list)[i] : nullptr);
    });
}

std::vector<Result<double>> batch_loglike(const std::vector<std::vector<double>>& series,
                                          const SarimaxConfig& config,
                                          const SarimaxParams& params,
                                          const std::vector<ExogColumns>* exog_list) {
    const std::size_t n = series.size();
    if (exog_list != nullptr && exog_list->size() != n) {
        return length_mismatch_results<double>(length_message("exog_list", exog_list->size(), n),
                                               n);
    }
    // All items share the one params object. Only the log-likelihood of kalman_eval's output is
    // kept, and its error passes through as the item's error.
    return detail::run_isolated<double>(n, [&](std::size_t i) -> Result<double> {
        auto output =
            kalman_eval(series[i], config, params, exog_list != nullptr ? &(*exog_list)[i] : nullptr);
        if (!output) return fail(std::move(output).error());
        return output->loglike;
    });
}

}  // namespace tembrel
