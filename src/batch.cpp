#include "batch.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace tembrel {

namespace {

// The owner is recorded under a once-only primitive, so that threads racing
// on their first guarded call all see one and the same id.
std::once_flag owner_once;
std::atomic<std::uint32_t> owner_pid{0};

}  // namespace

std::uint32_t pool_owner_pid() noexcept { return owner_pid.load(std::memory_order_acquire); }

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
    if (count == 0) return;
    // Grain size 1: every index is a task of its own, since one task (a fit,
    // an optimisation run) is far larger than the cost of scheduling it.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                          for (std::size_t i = range.begin(); i != range.end(); ++i) body(i);
                      });
}

}  // namespace tembrel
