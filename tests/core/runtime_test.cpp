#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tandrel::core {
namespace {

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

}  // namespace
}  // namespace tandrel::core
