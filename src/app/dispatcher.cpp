#include "app/dispatcher.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>

#include "app/args.hpp"
#include "core/runtime.hpp"
#include "clients/claude.hpp"
#include "clients/client_config.hpp"
#include "clients/codex.hpp"
#include "relay/keys.hpp"
#include "relay/session.hpp"

namespace tandrel::app {

namespace {

using ordered_json = nlohmann::ordered_json;

struct Context {
    const core::Services& sv;
    core::AppState& state;
};

// Argument decoders, applied in the order the command declares them.
struct Text { std::string_view key; using type = std::string; auto operator()(const Args& a) const { return a.text(key); } };
struct Bool { std::string_view key; using type = bool; auto operator()(const Args& a) const { return a.boolean(key); } };
struct Int { std::string_view key; using type = std::int64_t; auto operator()(const Args& a) const { return a.integer(key); } };
struct OptInt {
    std::string_view key;
    using type = std::optional<std::int64_t>;
    auto operator()(const Args& a) const { return a.optional_integer(key); }
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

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
        if constexpr (is_optional<T>::value) {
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

// Decodes every argument left to right; the first failure is the answer and
// the behaviour does not run.
template <auto Behaviour, const auto&... Decoders>
Answer call(Context& c, std::string_view name, const nlohmann::json& raw) {
    Args args(name, raw);
    std::tuple<std::optional<typename std::remove_cvref_t<decltype(Decoders)>::type>...> values;
    std::optional<core::Message> failure;
    auto decode_one = [&](auto& slot, const auto& decoder) {
        if (failure) return;
        auto v = decoder(args);
        if (v) slot = std::move(*v);
        else failure = v.error();
    };
    std::apply([&](auto&... slot) { (decode_one(slot, Decoders), ...); }, values);
    if (failure) return {false, *failure};
    return std::apply([&](auto&... slot) { return encode(Behaviour(c, std::move(*slot)...)); }, values);
}

constexpr Text kEmail{"email"};
constexpr Text kPassword{"password"};
constexpr Bool kRemember{"rememberCredentials"};
constexpr Int kGroupId{"groupId"};
constexpr OptInt kKeyId{"keyId"};
constexpr Text kModel{"model"};
constexpr Text kPlatform{"platform"};

constexpr bool kSync = true;
constexpr bool kAsync = false;

const std::array<Command, 12> kCommands{{
    {"login", kAsync,
     call<[](Context& c, std::string email, std::string password, bool remember) {
         return relay::login(c.sv, c.state, email, password, remember);
     }, kEmail, kPassword, kRemember>},
    {"restore_session", kAsync, call<[](Context& c) { return relay::restore_session(c.sv, c.state); }>},
    {"logout", kSync, call<[](Context& c) { return relay::logout(c.sv, c.state); }>},
    {"get_saved_credentials", kSync, call<[](Context& c) { return relay::get_saved_credentials(c.sv); }>},
    {"forget_saved_credentials", kSync, call<[](Context& c) { return relay::forget_saved_credentials(c.sv); }>},
    {"list_available_groups", kAsync, call<[](Context& c) { return relay::list_available_groups(c.sv, c.state); }>},
    {"list_group_keys", kAsync,
     call<[](Context& c, std::int64_t group) { return relay::list_group_keys(c.sv, c.state, group); }, kGroupId>},
    {"enable_codex", kAsync,
     call<[](Context& c, std::int64_t group, std::optional<std::int64_t> key, std::string model) {
         return clients::codex::enable_codex(c.sv, c.state, group, key, model);
     }, kGroupId, kKeyId, kModel>},
    {"configure_claude", kAsync,
     call<[](Context& c, std::int64_t group, std::optional<std::int64_t> key, std::string model) {
         return clients::claude::configure_claude(c.sv, c.state, group, key, model);
     }, kGroupId, kKeyId, kModel>},
    {"reset_chatgpt_login", kAsync, call<[](Context& c) { return clients::codex::reset_chatgpt_login(c.sv); }>},
    {"get_client_config", kAsync,
     call<[](Context& c, std::string platform) { return clients::client_config::get_client_config(c.sv, platform); },
          kPlatform>},
    {"restore_claude", kAsync, call<[](Context& c) { return clients::claude::restore_claude(c.sv); }>},
}};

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

bool Dispatcher::dispatch(std::string_view name, nlohmann::json args, Responder respond) {
    const Command* cmd = find(name);
    if (!cmd) return false;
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
