#include "app/dispatcher.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "app/args.hpp"
#include "app/command_table.hpp"
#include "core/runtime.hpp"

namespace tandrel::app {

namespace {

using ordered_json = nlohmann::ordered_json;

using table::Context;

// Compact JSON of the result; no value and an absent optional are both null.
// The result is let go once its JSON is built: a large listing is then held
// twice at most, not three times.
template <class T>
Answer encode(core::Result<T>&& r) {
    if (!r) return {false, std::move(r.error())};
    if constexpr (std::is_void_v<T>) {
        return {true, "null"};
    } else {
        ordered_json j = nullptr;
        if constexpr (core::is_optional_v<T>) {
            if (*r) j = **r;
        } else {
            j = *r;
        }
        { T spent = std::move(*r); }
        return {true, j.dump()};
    }
}

using Run = Answer (*)(Context&, std::string_view, const nlohmann::json&);

struct Command {
    std::string_view name;
    bool synchronous;
    Run run;
};

// Decodes the arguments struct; a failure is the answer and the core
// function does not run.
template <class E>
Answer call(Context& c, std::string_view name, const nlohmann::json& raw) {
    auto args = decode_args<typename E::args>(Args(name, raw));
    if (!args) return {false, std::move(args.error())};
    return encode(E::run(c, *args));
}

constexpr auto kCommands = std::apply(
    [](const auto&... entry) {
        return std::array{Command{entry.name, entry.synchronous, call<std::remove_cvref_t<decltype(entry)>>}...};
    },
    table::kCommands);

const Command* find(std::string_view name) {
    for (const auto& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

// A behaviour that throws (memory exhausted, a library fault) must still
// answer its caller, and must not take the process down.
Answer ended_abnormally(const Command& cmd) { return {false, "命令 " + std::string(cmd.name) + " 异常结束。"}; }

Answer run_guarded(const Command& cmd, Context& ctx, const nlohmann::json& args) {
    try {
        return cmd.run(ctx, cmd.name, args);
    } catch (...) {
        return ended_abnormally(cmd);
    }
}

}  // namespace

// One thread that runs its jobs in the order they were posted; it finishes
// what is queued before it ends.
class SerialLane {
public:
    SerialLane() : thread_([this] { run(); }) {}

    ~SerialLane() {
        {
            std::lock_guard g(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void post(std::function<void()> job) {
        {
            std::lock_guard g(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock g(mutex_);
                wake_.wait(g, [&] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

Dispatcher::Dispatcher(core::Services services, core::AppState& state) : services_(services), state_(state) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::use_serial_lane() {
    if (!lane_) lane_ = std::make_unique<SerialLane>();
}

bool Dispatcher::is_command(std::string_view name) { return find(name) != nullptr; }

std::vector<std::string_view> Dispatcher::command_names() {
    std::vector<std::string_view> names;
    for (const auto& c : kCommands) names.push_back(c.name);
    return names;
}

bool Dispatcher::dispatch(std::string_view name, nlohmann::json args, Responder respond) {
    const Command* cmd = find(name);
    if (!cmd) return false;
    if (CommandObserver* observer = observer_) {
        observer->started(cmd->name);
        respond = [observer, cmd, respond = std::move(respond)](Answer a) {
            observer->ended(cmd->name, a);
            respond(std::move(a));
        };
    }
    auto job = [this, cmd, args = std::move(args), respond] {
        Context ctx{services_, state_};
        respond(run_guarded(*cmd, ctx, args));
    };
    // No thread could start: the command still gets an answer.
    if (!cmd->synchronous) services_.runtime.spawn(std::move(job), [cmd, respond] { respond(ended_abnormally(*cmd)); });
    else if (lane_) lane_->post(std::move(job));
    else job();
    return true;
}

}  // namespace tandrel::app
