#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <chrono>
#include <thread>

namespace tandrel::test::runtime_test {
namespace {

using namespace core;

using namespace std::chrono_literals;

std::atomic<int> threads_started{0};
std::atomic<int> threads_done{0};

// Stands for the per-thread state libraries keep (OpenSSL's among them),
// whose destructors run as a thread ends, after it has left the pool.
struct SlowThreadState {
    SlowThreadState() { ++threads_started; }
    ~SlowThreadState() {
        std::this_thread::sleep_for(100ms);
        ++threads_done;
    }
};

TEST(GrowingPool, JoinWaitsUntilEveryThreadHasEnded) {
    threads_started = 0;
    threads_done = 0;
    std::atomic<int> ran{0};
    {
        GrowingPool pool(1);
        // More tasks at once than resident threads: the extra threads end as
        // soon as they find nothing more to do.
        for (int i = 0; i < 6; ++i) {
            pool.post([&ran] {
                thread_local SlowThreadState state;
                (void)state;
                std::this_thread::sleep_for(50ms);
                ++ran;
            });
        }
        pool.join();
        EXPECT_EQ(ran, 6);
        EXPECT_GT(threads_started, 1);
        EXPECT_EQ(threads_done, threads_started) << "join() returned while threads were still ending";
    }
}

TEST(GrowingPool, AStalledTaskHoldsUpOnlyItself) {
    std::atomic<bool> release{false};
    std::atomic<int> quick{0};
    GrowingPool pool(1);
    for (int i = 0; i < 4; ++i)
        pool.post([&release] {
            while (!release) std::this_thread::sleep_for(1ms);
        });
    pool.post([&quick] { ++quick; });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (quick == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(quick, 1);
    release = true;
    pool.join();
}

// Where no new thread can be started (here: no room for its stack), post()
// never throws into its caller, an event loop's callback: the task waits
// for the resident thread, which started with the pool. With no thread at
// all, the caller's `refused` runs, or else the task itself, on its thread.
// The exit status of the child that tries it.
int post_without_new_threads() {
    GrowingPool pool(1);
    GrowingPool none(0);
    std::atomic<bool> release{false};
    std::atomic<int> ran{0};
    bool refused = false;
    bool ran_here = false;
    std::function<void()> blocker = [&] {
        while (!release) std::this_thread::sleep_for(1ms);
        ++ran;
    };
    std::function<void()> quick = [&] { ++ran; };
    std::function<void()> refusal = [&] { refused = true; };
    std::function<void()> here = [&] { ran_here = true; };
    // From here on a thread's stack cannot be mapped.
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long vm_kib = 0;
    while (std::getline(status, line))
        if (line.starts_with("VmSize:")) vm_kib = std::stoul(line.substr(7));
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = (vm_kib + 2048) * 1024;
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    try {
        pool.post(blocker);
        pool.post(quick);
        none.post(quick, refusal);
        none.post(here);
    } catch (...) {
        return 2;
    }
    release = true;
    pool.join();
    return ran == 2 && refused && ran_here ? 0 : 1;
}

TEST(GrowingPool, WithoutNewThreadsNothingThrowsAndEveryTaskIsAnswered) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not mix with a sanitizer's shadow memory";
#else
    // A fresh process: stacks of threads that earlier tests ended stay
    // cached and would be handed out again despite the limit.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(post_without_new_threads()), ::testing::ExitedWithCode(0), "");
#endif
}

// The blocking pool answers with the work's own Result, once: its value, its
// message, or the caller's message when the work throws.
TEST(RuntimeBlocking, AnswersTheWorksResultOrTheCallersMessageWhenItThrows) {
    Runtime runtime(1, 1);
    const auto caller = std::this_thread::get_id();
    auto value = runtime.blocking([&]() -> Result<bool> { return std::this_thread::get_id() != caller; }, "aborted");
    EXPECT_EQ(value, Result<bool>(true)) << "the work ran on the caller's thread";
    EXPECT_EQ(runtime.blocking([]() -> Result<void> { return {}; }, "aborted"), Result<void>());
    EXPECT_EQ(runtime.blocking([]() -> Result<int> { return err("failed"); }, "aborted"), err("failed"));
    EXPECT_EQ(runtime.blocking([]() -> Result<int> { throw std::runtime_error("x"); }, "aborted"), err("aborted"));
}

}  // namespace
}  // namespace tandrel::test::runtime_test
