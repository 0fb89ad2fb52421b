/*
 * Tests the batch runners (batch_fit, grid_search_fit, batch_forecast, batch_loglike), the fork
 * guard that records which process owns the oneTBB pool, and the isolation that turns a fault in
 * one item into that item's error. The owner pid, once recorded, lasts as long as the process, so
 * the fork tests and the runner tests each run in a forked child. expect_passes_in_child carries a
 * child's gtest verdict back through its exit status. Runner results are compared bit for bit with
 * the single-series pipelines, and across parallelism, so a batch must run exactly the computation
 * of a single call. Length checks must fail every item before the pool is claimed.
 */
#include "batch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tbb/global_control.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "optimizer/mod.hpp"
#include "pipeline.hpp"
#include "test_util.hpp"

using namespace tembrel;
using namespace tembrel::testing;

namespace {

// Runs `body` in a forked child and returns its exit status (0 = passed).
template <class Body>
int in_child(Body&& body) {
    // In the child, _exit skips stdio flushing and exit handlers, so a body that prints must flush
    // itself, as expect_passes_in_child does.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // 100 marks a child that did not exit normally, for instance one killed by a signal; it cannot
    // be confused with 0 (passed) or 1 (failed).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace

// Each test runs in a child of its own, since the owner record lives as long
// as the process.
TEST(batch_test, a_child_forked_before_the_first_call_owns_its_pool) {
    EXPECT_EQ(in_child([] {
                  // The first guarded call in this fresh child records the child's own pid as the
                  // owner.
                  if (!guard_pool_fork()) return false;
                  if (pool_owner_pid() != static_cast<std::uint32_t>(::getpid())) return false;
                  std::atomic<int> sum{0};
                  parallel_for_each_index(8, [&](std::size_t i) { sum += static_cast<int>(i); });
                  // Indices 0 through 7 sum to 28, so every index ran exactly once.
                  return sum == 28;
              }),
              0);
}

TEST(batch_test, a_child_forked_after_a_guarded_call_is_refused) {
    EXPECT_EQ(in_child([] {
                  // This call makes the outer child the owner before the inner fork.
                  if (!guard_pool_fork()) return false;
                  const auto parent = static_cast<std::uint32_t>(::getpid());
                  // The grandchild inherits the owner record, so its guarded call must be refused
                  // with a message that names both its own pid and the owner's.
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
                  // Four threads make the first guarded call together; each must succeed, and one
                  // pid, this process's, must be recorded.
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
    // A nested call must run all 4 × 4 index pairs, each exactly once.
    parallel_for_each_index(4, [&](std::size_t i) {
        parallel_for_each_index(4, [&](std::size_t j) { hits[i * 4 + j] += 1; });
    });
    for (int h : hits) EXPECT_EQ(h, 1);
    // An exception thrown in a task must reach the caller with its own type.
    EXPECT_THROW(parallel_for_each_index(3,
                                         [](std::size_t i) {
                                             if (i == 1) throw InternalFault("task fault");
                                         }),
                 InternalFault);
}

// ---------------------------------------------------------------------------
// The runners. Each test runs in a forked child, so that the pool and the
// owner record it creates do not reach the fork tests above; the child's
// gtest failures are printed by the child and reported through its status.

namespace {

// Runs a test body (which uses EXPECT_/ASSERT_) in a forked child, which
// prints its own failures and passes when the body recorded none.
template <class Body>
void expect_passes_in_child(Body&& body) {
    const int status = in_child([&] {
        // The body's EXPECT_ and ASSERT_ failures are recorded in the child's copy of the gtest
        // state and printed there.
        body();
        // Needed because the child ends with _exit, which would drop buffered output.
        std::fflush(stdout);
        return !::testing::Test::HasFailure();
        });
    // A nonzero status means the child recorded a failure (1) or did not exit normally (100).
    EXPECT_EQ(status, 0) << "the child failed (its failures are printed above)";
}

// Irregular series of length n from a seeded ARMA(1,1) recursion around a
// seasonal wave, so that the fits differ from series to series.
std::vector<double> series(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> y(n);
    double u = 0.0, e_prev = 0.0, level = 10.0;
    for (std::size_t t = 0; t < n; ++t) {
        const double e = normal(rng);
        // u is the ARMA(1,1) noise: AR coefficient 0.5 and MA coefficient 0.3 on the previous
        // shock.
        u = 0.5 * u + e + 0.3 * e_prev;
        e_prev = e;
        level += 0.1 + 0.2 * normal(rng);
        // A drifting level, the noise, and a sine of amplitude 2 with period 12.
        y[t] = level + u + 2.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(t) / 12.0);
    }
    return y;
}

void expect_same_fit(const Result<FitResult>& got, const Result<FitResult>& want) {
    // An ASSERT here only leaves this helper; the caller goes on to the next item.
    ASSERT_EQ(got.has_value(), want.has_value());
    // When the single fit failed, the batch item must fail with the same kind and the same display
    // text.
    if (!want) {
        EXPECT_EQ(got.error().kind(), want.error().kind());
        EXPECT_EQ(got.error().display(), want.error().display());
        return;
    }
    // Bit-for-bit: an item runs exactly the computation of a single fit.
    EXPECT_EQ(got->params, want->params);
    EXPECT_EQ(got->loglike, want->loglike);
    EXPECT_EQ(got->scale, want->scale);
    EXPECT_EQ(got->aic, want->aic);
    EXPECT_EQ(got->bic, want->bic);
    EXPECT_EQ(got->n_obs, want->n_obs);
    EXPECT_EQ(got->n_params, want->n_params);
    EXPECT_EQ(got->n_iter, want->n_iter);
    EXPECT_EQ(got->converged, want->converged);
    EXPECT_EQ(got->method, want->method);
    EXPECT_EQ(got->warnings, want->warnings);
}

// Checks that every item failed with InvalidInput and the same text, as the runners do for checks
// made before any item runs.
template <class T>
void expect_all_errors(const std::vector<Result<T>>& results, std::size_t count,
             const std::string& display) {
    ASSERT_EQ(results.size(), count);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("item " + std::to_string(i));
        ASSERT_FALSE(results[i].has_value());
        EXPECT_EQ(results[i].error().kind(), ErrorKind::InvalidInput);
        EXPECT_EQ(results[i].error().display(), display);
    }
}

// The display any item shows when its computation threw instead of returning.
const std::string PANIC_DISPLAY =
    "invalid input: internal panic in batch worker (isolated to this series)";

}  // namespace

TEST(batch_test, batch_fit_equals_single_fits_in_input_order_at_any_parallelism) {
    expect_passes_in_child([] {
        SarimaxConfig config = make_config(1, 1, 1);
        config.trend_kind = Trend::c;
        // Lengths from 40 to 300 make the items take very different times;
        // the 3-point series is too short for the model.
        std::vector<std::vector<double>> ys;
        // Each length is also the seed, so every series is different.
        for (std::size_t n : {300, 40, 3, 160, 80, 220})
            ys.push_back(series(n, static_cast<unsigned>(n)));
        // The multi-start method nests its own parallel starts in the pool.
        for (const char* method : {"lbfgsb", "lbfgsb-multi"}) {
            SCOPED_TRACE(method);
            std::vector<Result<FitResult>> want;
            for (const auto& y : ys)
                want.push_back(fit(y, config, nullptr, method, std::nullopt, nullptr));
            // The 3-point series must fail as a single fit too, so the comparison covers the error
            // path.
            ASSERT_FALSE(want[2].has_value());

            const auto all = batch_fit(ys, config, method, std::nullopt, nullptr);
            std::vector<Result<FitResult>> one;
            {
                tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
                // The serial run also passes an explicit cap of 500, and its results must still
                // equal the uncapped single fits.
                one = batch_fit(ys, config, method, 500, nullptr);
            }
            ASSERT_EQ(all.size(), ys.size());
            ASSERT_EQ(one.size(), ys.size());
            for (std::size_t i = 0; i < ys.size(); ++i) {
                SCOPED_TRACE("series " + std::to_string(i));
                expect_same_fit(all[i], want[i]);
                expect_same_fit(one[i], want[i]);
            }
        }
    });
}

TEST(batch_test, batch_fit_passes_method_cap_and_regressors_per_series) {
    expect_passes_in_child([] {
        SarimaxConfig config = make_config(1, 0, 0);
        config.n_exog = 1;
        std::vector<std::vector<double>> ys;
        std::vector<ExogColumns> exogs;
        for (unsigned seed : {3u, 4u, 5u}) {
            // Lengths 93, 94 and 95, each with one simulated regressor column; item i must use
            // exogs[i], not another series' column.
            auto d = simulate(90 + seed, 1, seed);
            ys.push_back(d.y);
            exogs.push_back(d.exog);
        }
        // Nelder–Mead with a cap of 40 checks that the method and the cap reach every item.
        const auto got = batch_fit(ys, config, "nelder-mead", 40, &exogs);
        ASSERT_EQ(got.size(), ys.size());
        for (std::size_t i = 0; i < ys.size(); ++i) {
            SCOPED_TRACE("series " + std::to_string(i));
            expect_same_fit(got[i], fit(ys[i], config, nullptr, "nelder-mead", 40, &exogs[i]));
        }
    });
}

TEST(batch_test, grid_search_fit_isolates_a_configuration_that_fails) {
    expect_passes_in_child([] {
        const std::vector<double> y = series(72, 11);
        // Configuration 1 asks for D = 2, which state-space construction turns down; the other
        // three must fit.
        std::vector<SarimaxConfig> configs = {
            make_config(0, 1, 1, 0, 1, 0, 4), make_config(2, 1, 0, 0, 2, 0, 12),
            make_config(1, 1, 1), make_config(1, 0, 0)};
        configs[3].trend_kind = Trend::c;
        // Every configuration is fitted to the same series y.
        const auto got = grid_search_fit(y, configs, std::nullopt, std::nullopt, nullptr);
        ASSERT_EQ(got.size(), configs.size());
        EXPECT_SARIMAX_ERROR(got[1], StateSpaceConstruction,
                             "state space construction failed: Seasonal differencing D > 1 "
                             "is not yet supported");
        for (std::size_t j = 0; j < configs.size(); ++j) {
            SCOPED_TRACE("configuration " + std::to_string(j));
            expect_same_fit(got[j],
                            fit(y, configs[j], nullptr, std::nullopt, std::nullopt, nullptr));
        }
        EXPECT_TRUE(got[0].has_value() && got[2].has_value() && got[3].has_value());
    });
}

TEST(batch_test, batch_forecast_and_loglike_equal_the_single_pipelines) {
    expect_passes_in_child([] {
        SarimaxConfig config = make_config(1, 0, 1);
        config.n_exog = 1;
        config.trend_kind = Trend::c;
        std::vector<std::vector<double>> ys;
        std::vector<ExogColumns> exogs, futures;
        for (unsigned seed : {21u, 22u, 23u, 24u}) {
            auto d = simulate(70 + 5 * seed, 1, seed, 3.0);
            ys.push_back(d.y);
            exogs.push_back(d.exog);
            // One future regressor column with six values, one for each step of the horizon; only
            // its first value changes with the seed.
            futures.push_back({{0.1 * seed, -0.2, 0.3, 0.0, 1.0, 2.0}});
        }
        // The config asks for five parameters, so the third vector must fail with ParamLength
        // while the others forecast.
        const std::vector<std::vector<double>> params_list = {
            {3.0, 2.0, 0.5, 0.2, 1.1},
            {2.5, 1.5, 0.4, -0.1, 0.9},
            {1.0, 2.0, 0.3},  // wrong length: fails alone
            {3.5, 2.2, -0.2, 0.6, 1.4}};
        const auto got = batch_forecast(ys, config, params_list, 6, 0.1, &exogs, &futures);
        ASSERT_EQ(got.size(), ys.size());
        EXPECT_SARIMAX_ERROR(got[2], ParamLength, "parameter length mismatch: expected 5, got 3");
        for (std::size_t i : {0u, 1u, 3u}) {
            SCOPED_TRACE("series " + std::to_string(i));
            auto params = SarimaxParams::from_flat(params_list[i], config);
            ASSERT_OK(params);
            auto want = forecast_pipeline(ys[i], config, *params, 6, 0.1, &exogs[i], &futures[i]);
            ASSERT_OK(want);
            ASSERT_TRUE(got[i].has_value());
            EXPECT_EQ(got[i]->mean, want->mean);
            EXPECT_EQ(got[i]->variance, want->variance);
            EXPECT_EQ(got[i]->ci_lower, want->ci_lower);
            EXPECT_EQ(got[i]->ci_upper, want->ci_upper);
        }

        auto shared = SarimaxParams::from_flat(params_list[0], config);
        ASSERT_OK(shared);
        // batch_loglike takes one parameter set for every series, unlike batch_forecast's
        // per-series list.
        const auto ll = batch_loglike(ys, config, *shared, &exogs);
        ASSERT_EQ(ll.size(), ys.size());
        for (std::size_t i = 0; i < ys.size(); ++i) {
            SCOPED_TRACE("series " + std::to_string(i));
            auto want = kalman_eval(ys[i], config, *shared, &exogs[i]);
            ASSERT_OK(want);
            ASSERT_TRUE(ll[i].has_value());
            EXPECT_EQ(*ll[i], want->loglike);
        }

        // Without future regressors every item fails alone with the
        // pipeline's own error.
        const auto missing = batch_forecast(ys, config, params_list, 6, 0.1, &exogs, nullptr);
        for (std::size_t i : {0u, 1u, 3u}) {
            SCOPED_TRACE("series " + std::to_string(i));
            EXPECT_SARIMAX_ERROR(missing[i], InvalidInput,
                                 "invalid input: model has exogenous variables: future_exog is "
                                 "required for forecasting");
        }
    });
}

TEST(batch_test, list_length_mismatches_fail_every_item_before_the_guard) {
    expect_passes_in_child([] {
        const SarimaxConfig config = make_config(1, 0, 0);
        // Three copies of one series; only the list lengths differ between the calls below.
        const std::vector<std::vector<double>> ys(3, series(40, 1));
        // Lengths 4 and 2 both differ from the three series, and 3 matches.
        const std::vector<ExogColumns> four(4), two(2), three(3);
        const std::vector<std::vector<double>> params3(3, {0.5, 1.0});
        const std::vector<std::vector<double>> params4(4, {0.5, 1.0});
        auto shared = SarimaxParams::from_flat(params3[0], config);
        ASSERT_OK(shared);
        const std::string exog_message =
            "invalid input: exog_list length (4) must match series length (3)";
        expect_all_errors(batch_fit(ys, config, std::nullopt, std::nullopt, &four), 3,
                          exog_message);
        expect_all_errors(batch_loglike(ys, config, *shared, &four), 3, exog_message);
        // The forecast checks run in the order params, exog, future exog.
        expect_all_errors(batch_forecast(ys, config, params4, 2, 0.05, &four, &four), 3,
                          "invalid input: params_list length (4) must match series length (3)");
        expect_all_errors(batch_forecast(ys, config, params3, 2, 0.05, &two, &four), 3,
                          "invalid input: exog_list length (2) must match series length (3)");
        expect_all_errors(
            batch_forecast(ys, config, params3, 2, 0.05, &three, &two), 3,
            "invalid input: future_exog_list length (2) must match series length (3)");
        // No guarded call was made: the pool was never claimed.
        EXPECT_EQ(pool_owner_pid(), 0u);
    });
}

TEST(batch_test, empty_batches_return_empty_results) {
    expect_passes_in_child([] {
        const SarimaxConfig config = make_config(1, 0, 0);
        const std::vector<std::vector<double>> none;
        auto params = SarimaxParams::from_flat(std::vector<double>{0.5, 1.0}, config);
        ASSERT_OK(params);
        // An empty series list gives an empty result, and so does an empty configuration list in
        // grid_search_fit.
        EXPECT_TRUE(batch_fit(none, config, std::nullopt, std::nullopt, nullptr).empty());
        EXPECT_TRUE(
            grid_search_fit(series(30, 1), {}, std::nullopt, std::nullopt, nullptr).empty());
        EXPECT_TRUE(batch_forecast(none, config, none, 3, 0.05, nullptr, nullptr).empty());
        EXPECT_TRUE(batch_loglike(none, config, *params, nullptr).empty());
    });
}

TEST(batch_test, a_fault_in_one_item_is_contained_to_that_item) {
    expect_passes_in_child([] {
        // Every kind of exception a computation can end in: the library's
        // internal fault, a standard-library exception and a foreign object.
        std::vector<std::atomic<int>> ran(8);
        // Each item counts its runs in ran, so the test can see that every index, even a faulting
        // one, ran exactly once.
        const auto results =
            detail::run_isolated<double>(8, [&](std::size_t i) -> Result<double> {
                ran[i] += 1;
                if (i == 1) throw InternalFault("index outside a matrix");
                if (i == 4) throw std::bad_alloc();
                // An int is neither the library's fault type nor a standard exception, and it must
                // still be contained.
                if (i == 6) throw 42;
                // An error the item returns passes through with its own kind, not as a panic.
                if (i == 7) return fail(SarimaxError::cholesky());
                return static_cast<double>(i) * 0.5;
            });
        ASSERT_EQ(results.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            SCOPED_TRACE("item " + std::to_string(i));
            EXPECT_EQ(ran[i], 1);
            if (i == 1 || i == 4 || i == 6) {
                EXPECT_SARIMAX_ERROR(results[i], InvalidInput, PANIC_DISPLAY);
            } else if (i == 7) {
                EXPECT_SARIMAX_ERROR(
                    results[i], Cholesky,
                    "Cholesky decomposition failed: covariance matrix is not positive-definite");
            } else {
                // Items that did not fault keep their own values whatever their neighbours threw.
                ASSERT_TRUE(results[i].has_value());
                EXPECT_EQ(*results[i], static_cast<double>(i) * 0.5);
            }
        }
        // A fault inside parallel work nested in an item (as the parallel
        // starts of a fit nest theirs) reaches that item's barrier without
        // cancelling the nested work of the other items.
        std::vector<std::atomic<int>> inner(6 * 16);
        const auto nested =
            detail::run_isolated<double>(6, [&](std::size_t i) -> Result<double> {
                // Only item 2 faults, at inner index 5; the counts of item 2 are not checked,
                // since its own nested work may stop early.
                parallel_for_each_index(16, [&](std::size_t j) {
                    inner[i * 16 + j] += 1;
                    if (i == 2 && j == 5) throw InternalFault("nested fault");
                });
                return static_cast<double>(i);
            });
        ASSERT_EQ(nested.size(), 6u);
        for (std::size_t i = 0; i < 6; ++i) {
            SCOPED_TRACE("item " + std::to_string(i));
            if (i == 2) {
                EXPECT_SARIMAX_ERROR(nested[i], InvalidInput, PANIC_DISPLAY);
                continue;
            }
            ASSERT_TRUE(nested[i].has_value());
            // Every other item's nested tasks must each have run once, so the fault cancelled
            // nothing outside item 2.
            for (std::size_t j = 0; j < 16; ++j) EXPECT_EQ(inner[i * 16 + j], 1);
        }

        // The pool keeps working after the faults.
        const auto again = detail::run_isolated<double>(
            3, [](std::size_t i) -> Result<double> { return static_cast<double>(i); });
        ASSERT_EQ(again.size(), 3u);
        EXPECT_TRUE(again[2].has_value());

        // Through a runner: a horizon too long for any vector (which the
        // Python entry point refuses earlier) faults inside the forecast of
        // series 0, while series 1 fails on its own parameter vector first.
        const SarimaxConfig config = make_config(1, 0, 0);
        const std::vector<std::vector<double>> ys = {series(50, 1), series(60, 2)};
        const std::vector<std::vector<double>> params = {{0.5, 1.0}, {0.5}};
        // Series 0 has valid parameters, so its forecast faults on the horizon; series 1 has one
        // value where two are needed and fails before forecasting.
        const auto forecasts = batch_forecast(
            ys, config, params, std::numeric_limits<std::size_t>::max(), 0.05, nullptr, nullptr);
        ASSERT_EQ(forecasts.size(), 2u);
        EXPECT_SARIMAX_ERROR(forecasts[0], InvalidInput, PANIC_DISPLAY);
        EXPECT_SARIMAX_ERROR(forecasts[1], ParamLength,
                             "parameter length mismatch: expected 2, got 1");
    });
}

TEST(batch_test, every_runner_refuses_every_item_in_a_child_forked_after_a_batch) {
    expect_passes_in_child([] {
        const SarimaxConfig config = make_config(1, 0, 0);
        const std::vector<std::vector<double>> ys = {series(50, 1), series(60, 2),
                                                     series(70, 3)};
        // This fit makes the current child the pool's owner, so the fork below comes after a
        // batch.
        ASSERT_TRUE(batch_fit(ys, config, std::nullopt, std::nullopt, nullptr)[0].has_value());
        const auto parent = static_cast<std::uint32_t>(::getpid());
        // In the grandchild every runner must refuse every item with the same message; for
        // grid_search_fit that is one per configuration.
        const int status = in_child([&] {
            const std::string message =
                "invalid input: parallel API called in fork()ed child (pid " +
                std::to_string(::getpid()) + ") but the oneTBB thread pool belongs to parent pid " +
                std::to_string(parent) +
                "; running would deadlock. Use the 'spawn' multiprocessing context, or fork "
                "before the first parallel call.";
            const std::vector<std::vector<double>> params(3, {0.5, 1.0});
            auto shared = SarimaxParams::from_flat(params[0], config);
            expect_all_errors(batch_fit(ys, config, std::nullopt, std::nullopt, nullptr), 3,
                              message);
            expect_all_errors(
                grid_search_fit(ys[0], {config, config}, std::nullopt, std::nullopt, nullptr), 2,
                message);
            expect_all_errors(batch_forecast(ys, config, params, 4, 0.05, nullptr, nullptr), 3,
                              message);
            expect_all_errors(batch_loglike(ys, config, *shared, nullptr), 3, message);
            // Flushed before the child returns, since in_child ends it with _exit.
            std::fflush(stdout);
            return !::testing::Test::HasFailure();
        });
        // The grandchild's status carries its gtest verdict back to this child.
        EXPECT_EQ(status, 0);
    });
}
