#include "batch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace tembrel;

namespace {

// Runs `body` in a forked child and returns its exit status (0 = passed).
template <class Body>
int in_child(Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

// Each test runs in a child of its own, since the owner record lives as long
// as the process.
TEST(batch_test, a_child_forked_before_the_first_call_owns_its_pool) {
    EXPECT_EQ(in_child([] {
                  if (!guard_pool_fork()) return false;
                  if (pool_owner_pid() != static_cast<std::uint32_t>(::getpid())) return false;
                  std::atomic<int> sum{0};
                  parallel_for_each_index(8, [&](std::size_t i) { sum += static_cast<int>(i); });
                  return sum == 28;
              }),
              0);
}

TEST(batch_test, a_child_forked_after_a_guarded_call_is_refused) {
    EXPECT_EQ(in_child([] {
                  if (!guard_pool_fork()) return false;
                  const auto parent = static_cast<std::uint32_t>(::getpid());
                  return in_child([parent] {
                             auto r = guard_pool_fork();
                             const std::string expected =
                                 "invalid input: parallel API called in fork()ed child (pid " +
                                 std::to_string(::getpid()) +
                                 ") but the oneTBB thread pool belongs to parent pid " +
                                 std::to_string(parent) +
                                 "; running would deadlock. Use the 'spawn' multiprocessing "
                                 "context, or fork before the first parallel call.";
                             return !r && r.error().kind() == ErrorKind::InvalidInput &&
                                    r.error().display() == expected;
                         }) == 0;
              }),
              0);
}

TEST(batch_test, racing_first_calls_record_one_pid) {
    EXPECT_EQ(in_child([] {
                  std::vector<std::thread> threads;
                  std::atomic<int> ok{0};
                  for (int i = 0; i < 4; ++i)
                      threads.emplace_back([&] {
                          if (guard_pool_fork()) ++ok;
                      });
                  for (auto& t : threads) t.join();
                  return ok == 4 && pool_owner_pid() == static_cast<std::uint32_t>(::getpid());
              }),
              0);
}

TEST(batch_test, parallel_for_each_index_nests_and_rethrows) {
    std::vector<int> hits(16, 0);
    parallel_for_each_index(4, [&](std::size_t i) {
        parallel_for_each_index(4, [&](std::size_t j) { hits[i * 4 + j] += 1; });
    });
    for (int h : hits) EXPECT_EQ(h, 1);
    EXPECT_THROW(parallel_for_each_index(3,
                                         [](std::size_t i) {
                                             if (i == 1) throw InternalFault("task fault");
                                         }),
                 InternalFault);
}
