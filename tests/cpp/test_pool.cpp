#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "parallel/pool.hpp"

namespace {

std::vector<int> hits_after_loop(size_t n, size_t grain, size_t threshold) {
    std::vector<int> hits(n, 0);
    parallel::for_each_index(n, grain, threshold, [&](size_t i) { ++hits[i]; });
    return hits;
}

TEST(Pool, EveryIndexOnceAcrossSizes) {
    for (size_t n : {0u, 1u, 7u, 63u, 64u, 1000u, 100000u}) {
        for (size_t threshold : {0u, 50u, 1000000u}) {
            auto hits = hits_after_loop(n, 16, threshold);
            for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i], 1) << "n=" << n << " i=" << i;
        }
    }
}

TEST(Pool, HasAtLeastOneWorker) { EXPECT_GE(parallel::num_threads(), 1u); }

TEST(Pool, ExceptionInWorkerReachesCaller) {
    EXPECT_THROW(parallel::for_each_index(10000, 8, 0,
                                          [](size_t i) {
                                              if (i == 7777) throw std::runtime_error("boom");
                                          }),
                 std::runtime_error);
    // The pool still works afterwards.
    auto hits = hits_after_loop(5000, 8, 0);
    EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), 5000);
}

TEST(Pool, NestedLoopsRunOnTheSamePool) {
    std::atomic<size_t> total{0};
    parallel::for_each_index(64, 1, 0, [&](size_t) {
        parallel::for_each_index(1000, 16, 0, [&](size_t) { total.fetch_add(1, std::memory_order_relaxed); });
    });
    EXPECT_EQ(total.load(), 64u * 1000u);
}

TEST(Pool, ChildAfterForkCanUseThePool) {
    // Start the workers in the parent first, so the child inherits a pool
    // whose threads it does not have.
    auto parent_hits = hits_after_loop(100000, 64, 0);
    ASSERT_EQ(std::count(parent_hits.begin(), parent_hits.end(), 1), 100000);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<size_t> total{0};
        parallel::for_each_index(200000, 64, 0, [&](size_t) { total.fetch_add(1, std::memory_order_relaxed); });
        _exit(total.load() == 200000 ? 0 : 3);
    }
    int status = 0;
    // A child that deadlocks would hang the test run; give it a bound.
    for (int waited = 0; waited < 600; ++waited) {
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        usleep(50000);
        if (waited == 599) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "child after fork did not finish its loop";
        }
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // And the parent's pool is unaffected.
    auto again = hits_after_loop(100000, 64, 0);
    EXPECT_EQ(std::count(again.begin(), again.end(), 1), 100000);
}

}  // namespace
