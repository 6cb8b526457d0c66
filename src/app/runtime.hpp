#pragma once
// The asynchronous runtime: a worker pool for command tasks and a second pool
// for blocking steps, so that a long wait never starves the workers.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace tandrel {

class Runtime {
public:
    Runtime(std::size_t workers = 4, std::size_t blocking = 8) : workers_(workers), blocking_(blocking) {}
    ~Runtime() { join(); }

    void spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

    // Runs `work` on the blocking pool and waits for it. An empty optional
    // means the work ended abnormally (it threw); callers turn that into their
    // own "任务异常" message.
    template <class F>
    auto blocking(F&& work) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool,
                                                                std::invoke_result_t<F>>> {
        using R = std::invoke_result_t<F>;
        using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
        std::promise<std::optional<Out>> done;
        auto answer = done.get_future();
        asio::post(blocking_, [&work, &done] {
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    done.set_value(true);
                } else {
                    done.set_value(work());
                }
            } catch (...) {
                done.set_value(std::nullopt);
            }
        });
        return answer.get();
    }

    void join() {
        workers_.join();
        blocking_.join();
    }

private:
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

}  // namespace tandrel
