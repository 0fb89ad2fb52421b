#pragma once
// The process-wide worker pool and its fork guard.
//
// All parallel work of the library (parallel starts of a fit, batch calls)
// runs on the one oneTBB pool of the process. A child created by fork()
// inherits the parent's memory but none of its threads, so waiting on the
// pool there would never end: `guard_pool_fork` turns that into an error
// before any parallel work starts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>

#include "error.hpp"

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

}  // namespace tembrel
