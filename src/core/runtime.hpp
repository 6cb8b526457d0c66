#pragma once
// The asynchronous runtime: a worker pool for command tasks and a second pool
// for blocking steps, so that a long wait never starves the workers.
//
// Command tasks wait: on the relay (up to the stall limit, a minute), on the
// keychain, on the blocking pool. A fixed set of workers would let a few such
// waits hold up every other command, so the worker pool grows: a task that
// finds no idle worker gets a new thread, and threads beyond the resident
// ones end as soon as they find nothing to do. A waiting thread costs its
// stack and nothing else, and the commands stay straight-line code; driving
// every relay call from one I/O thread instead would mean turning each
// command (and the file and keychain steps between its calls) into
// callbacks.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/message.hpp"

namespace tandrel::core {

// A pool that starts a thread whenever no idle one can take a task.
//
// Every thread is joined, never detached: a thread that ends runs its
// thread-local destructors (OpenSSL's among them) after it leaves the pool,
// and the process must not be exiting while it does.
//
// The resident threads start with the pool and stay until join(), so that a
// task always has a thread to wait for when no new one can be started; a
// pool that cannot start them fails as it is made (at start-up), never in
// post(), which is called from an event loop's callbacks.
class GrowingPool {
public:
    explicit GrowingPool(std::size_t resident) : resident_(resident) {
        try {
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < resident_; ++i) start_thread();
        } catch (...) {
            join();
            throw;
        }
    }
    ~GrowingPool() { join(); }
    GrowingPool(const GrowingPool&) = delete;
    GrowingPool& operator=(const GrowingPool&) = delete;

    // Never throws for want of a thread: the task then waits for a busy
    // one. With none running at all (a pool without resident threads, or one
    // already joined) `refused` runs instead, on the caller's thread, so
    // that the caller can answer; without one, the task itself runs there.
    void post(std::function<void()> task, std::function<void()> refused = nullptr) {
        std::vector<std::thread> ended;
        bool run_here = false;
        {
            std::lock_guard lock(mutex_);
            ended.swap(ended_);
            queue_.push_back(std::move(task));
            if (idle_ >= queue_.size()) {
                work_.notify_one();
            } else {
                try {
                    start_thread();
                } catch (...) {
                    if (running_.empty()) {
                        task = std::move(queue_.back());
                        queue_.pop_back();
                        run_here = true;
                    }
                }
            }
        }
        for (std::thread& t : ended) t.join();
        if (!run_here) return;
        if (refused) refused();
        else task();
    }

    // Waits until every task posted has run and every thread has ended.
    void join() {
        std::vector<std::thread> ended;
        {
            std::unique_lock lock(mutex_);
            joining_ = true;
            work_.notify_all();
            all_ended_.wait(lock, [&] { return running_.empty() && queue_.empty(); });
            ended.swap(ended_);
        }
        for (std::thread& t : ended) t.join();
    }

private:
    using Running = std::list<std::thread>::iterator;

    // Under the lock. The new thread waits for the lock, so it finds itself
    // in place; on failure nothing of it is left.
    void start_thread() {
        auto self = running_.emplace(running_.end());
        try {
            *self = std::thread([this, self] { serve(self); });
        } catch (...) {
            running_.erase(self);
            throw;
        }
    }

    void serve(Running self) {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                // Beyond the resident threads, an idle thread is not kept.
                if (joining_ || running_.size() > resident_) break;
                ++idle_;
                work_.wait(lock, [&] { return !queue_.empty() || joining_; });
                --idle_;
                continue;
            }
            std::function<void()> task = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            task();
            task = nullptr;  // its captures end on this thread, outside the lock
            lock.lock();
        }
        // Whoever joins next (a post or join()) waits for the rest of this
        // thread's exit; under the lock, this one touches nothing of the pool
        // again once join() sees no thread running.
        ended_.push_back(std::move(*self));
        running_.erase(self);
        if (running_.empty()) all_ended_.notify_all();
    }

    const std::size_t resident_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable all_ended_;
    std::deque<std::function<void()>> queue_;
    std::list<std::thread> running_;
    std::vector<std::thread> ended_;  // left the pool, not yet joined
    std::size_t idle_ = 0;
    bool joining_ = false;
};

class Runtime {
public:
    Runtime(std::size_t workers = 4, std::size_t blocking = 8) : workers_(workers), blocking_(blocking) {}
    ~Runtime() { join(); }

    // `refused`, when given, runs instead of `task` if no thread at all can
    // take it (see GrowingPool::post).
    void spawn(std::function<void()> task, std::function<void()> refused = nullptr) {
        workers_.post(std::move(task), std::move(refused));
    }

    // Runs `work`, which answers a Result, on the blocking pool and waits for
    // its answer. Work that ends abnormally (throws) answers `aborted`, the
    // caller's own "任务异常" message.
    template <class F>
    std::invoke_result_t<F&> blocking(F&& work, std::string_view aborted) {
        using R = std::invoke_result_t<F&>;
        static_assert(std::is_same_v<R, Result<typename R::value_type>>, "blocking work answers a Result");
        std::promise<R> done;
        auto answer = done.get_future();
        asio::post(blocking_, [&work, &done, aborted] {
            try {
                done.set_value(work());
            } catch (...) {
                done.set_value(err(aborted));
            }
        });
        return answer.get();
    }

    void join() {
        workers_.join();
        blocking_.join();
    }

private:
    GrowingPool workers_;
    asio::thread_pool blocking_;
};

}  // namespace tandrel::core
