#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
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

// The state letter of every thread of this process but the calling one.
std::string other_threads_states() {
    std::string states;
    const long self = syscall(SYS_gettid);
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return "?";
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::stol(e->d_name) == self) continue;
        std::ifstream stat(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size()) states += line[close + 2];
    }
    closedir(dir);
    return states;
}

// Threads that worked in a loop stay awake a moment for the next one; an
// idle pool must then spend nothing, so they all end up asleep.
TEST(Pool, ThreadsFallAsleepOnceLoopsEnd) {
    if (parallel::num_threads() < 2) GTEST_SKIP() << "needs the pool";
    for (int round = 0; round < 3; ++round) {
        auto hits = hits_after_loop(100000, 64, 0);
        ASSERT_EQ(std::count(hits.begin(), hits.end(), 1), 100000);
        std::string states = other_threads_states();
        // The bound ends the wait only for a pool that never sleeps.
        for (int waited = 0; states.find_first_not_of('S') != std::string::npos && waited < 2000; ++waited) {
            usleep(10000);
            states = other_threads_states();
        }
        ASSERT_EQ(states.find_first_not_of('S'), std::string::npos) << "thread states: " << states;
    }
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

// A check that forks the first time it runs, as a signal handler may: the
// child's loop has lost the pieces the parent's threads held and must end
// with Forked, never wait for them; the parent's loop ends as usual.
bool fork_once(void* ctx) noexcept {
    auto* child = static_cast<pid_t*>(ctx);
    if (*child < 0) *child = fork();
    return false;
}

template <class Loop>
void forking_check_ends_the_childs_loop(Loop loop) {
    pid_t child = -1;
    parallel::Stop stop(&fork_once, &child);
    const char* outcome = "done";
    try {
        loop(stop);
    } catch (const parallel::Forked&) {
        outcome = "forked";
    }
    if (child == 0) _exit(std::string(outcome) == "forked" ? 0 : 3);
    ASSERT_GT(child, 0) << "the loop ran no check";
    EXPECT_STREQ(outcome, "done");
    int status = 0;
    for (int waited = 0; waitpid(child, &status, WNOHANG) != child; ++waited) {
        if (waited == 600) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the child's loop did not end";
        }
        usleep(50000);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Pool, LoopWhoseCheckForksEndsWithForkedInTheChild) {
    if (parallel::num_threads() < 2) GTEST_SKIP() << "needs the pool";
    forking_check_ends_the_childs_loop([](parallel::Stop& stop) {
        std::atomic<size_t> total{0};
        parallel::for_each_index(4000, 1, 0, stop, 1, [&](size_t) {
            usleep(100);  // long enough for the check's interval to pass
            total.fetch_add(1, std::memory_order_relaxed);
        });
        if (total.load() != 4000) throw std::runtime_error("indices missing");
    });
    forking_check_ends_the_childs_loop([](parallel::Stop& stop) {
        size_t consumed = 0;
        parallel::ordered_blocks(
            200, 4, stop, [](size_t, size_t) { usleep(1000); },
            [&](size_t b, size_t) { return b == consumed++; }, [](auto&& wait) { wait(); });
        if (consumed != 200) throw std::runtime_error("blocks missing");
    });
}

}  // namespace
