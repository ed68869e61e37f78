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
#include <thread>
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

// The states of the other threads once all of them sleep, or as they are
// after 20 s: the bound ends the wait only for a pool that never sleeps.
std::string other_threads_states_once_asleep() {
    std::string states = other_threads_states();
    for (int waited = 0; states.find_first_not_of('S') != std::string::npos && waited < 2000; ++waited) {
        usleep(10000);
        states = other_threads_states();
    }
    return states;
}

// The wait status of the child `pid`, or -1 when it has not ended within
// 30 s: it is killed then, as a child that deadlocks would hang the run.
int wait_bounded(pid_t pid) {
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) != pid; ++waited) {
        if (waited == 600) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(50000);
    }
    return status;
}

// Threads that worked in a loop stay awake a moment for the next one; an
// idle pool must then spend nothing, so they all end up asleep.
TEST(Pool, ThreadsFallAsleepOnceLoopsEnd) {
    if (parallel::num_threads() < 2) GTEST_SKIP() << "needs the pool";
    for (int round = 0; round < 3; ++round) {
        auto hits = hits_after_loop(100000, 64, 0);
        ASSERT_EQ(std::count(hits.begin(), hits.end(), 1), 100000);
        const std::string states = other_threads_states_once_asleep();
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
    const int status = wait_bounded(pid);
    ASSERT_NE(status, -1) << "child after fork did not finish its loop";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // And the parent's pool is unaffected.
    auto again = hits_after_loop(100000, 64, 0);
    EXPECT_EQ(std::count(again.begin(), again.end(), 1), 100000);
}

// A child forked while other threads of the parent run loops inherits their
// posted jobs but none of the threads that run them: its own new pool threads
// must take no piece of them. Such a piece runs the parent's work again in
// the child, and may wait for a lock that a thread of the parent held.
TEST(Pool, ChildRunsNoPieceOfLoopsItsParentsOtherThreadsRan) {
    if (parallel::num_threads() < 2) GTEST_SKIP() << "needs the pool";
    const pid_t parent = getpid();
    std::atomic<bool> released{false};
    std::atomic<size_t> run_in_child{0};
    std::atomic<size_t> entered[2] = {0, 0};
    // Each piece of the parent's loops waits for the release, so both jobs
    // stay posted with pieces left. Two of them: the child's own loop takes
    // the first free place and leaves the other as it found it.
    auto parent_loop = [&](int which) {
        parallel::for_each_index(10000, 1, 0, [&](size_t) {
            if (getpid() != parent) {
                run_in_child.fetch_add(1);
                return;
            }
            entered[which].fetch_add(1);
            while (!released.load()) usleep(1000);
        });
    };
    std::thread first(parent_loop, 0), second(parent_loop, 1);
    for (int waited = 0; (entered[0].load() == 0 || entered[1].load() == 0) && waited < 3000; ++waited) {
        usleep(10000);
    }
    const bool both_running = entered[0].load() != 0 && entered[1].load() != 0;
    const pid_t pid = both_running ? fork() : -1;
    if (pid == 0) {
        std::atomic<size_t> own{0};
        parallel::for_each_index(100000, 64, 0, [&](size_t) { own.fetch_add(1, std::memory_order_relaxed); });
        // A pool thread sleeps only after a look through every place found
        // nothing to take: by then it would have taken what it was to take.
        const std::string states = other_threads_states_once_asleep();
        const bool asleep = !states.empty() && states.find_first_not_of('S') == std::string::npos;
        _exit(!asleep ? 4 : own.load() != 100000 ? 3 : run_in_child.load() != 0 ? 5 : 0);
    }
    released.store(true);
    first.join();
    second.join();
    ASSERT_TRUE(both_running) << "the parent's loops did not start";
    ASSERT_GT(pid, 0);
    const int status = wait_bounded(pid);
    ASSERT_NE(status, -1) << "the child did not end";
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    // 5: the child ran pieces of the parent's loops.
    EXPECT_EQ(WEXITSTATUS(status), 0);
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
    const int status = wait_bounded(child);
    ASSERT_NE(status, -1) << "the child's loop did not end";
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
