#pragma once
// The desktop as client control sees it, scripted by the test: where the
// client is found, which applications run, what opening answers, and a clock
// that moves only when the code sleeps, so the five- and ten-second limits
// pass at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/macos/texts.hpp"
#include "clients/platform/platform.hpp"

namespace tandrel::test {

inline constexpr std::string_view kScriptedClientPath = "/Applications/Codex.app";

// A process that answers the way it is told to. `now` is the workspace's
// clock, so calls can be pinned to the moment they came.
struct ScriptedApp final : core::os::RunningApplication {
    using Clock = std::chrono::steady_clock;

    std::optional<std::string> path;
    std::string id;
    std::int64_t pid = 0;
    bool quits_on_terminate = true;
    bool dies_on_force = true;
    bool terminated = false;
    int terminate_calls = 0;
    int force_calls = 0;
    std::optional<Clock::duration> first_force;
    std::function<Clock::duration()> now;

    std::optional<std::string> bundle_path() const override { return path; }
    std::string bundle_identifier() const override { return id; }
    std::int64_t process_identifier() const override { return pid; }
    bool is_terminated() override { return terminated; }
    void terminate() override {
        ++terminate_calls;
        if (quits_on_terminate) terminated = true;
    }
    void force_terminate() override {
        if (!first_force && now) first_force = now();
        ++force_calls;
        if (dies_on_force) terminated = true;
    }
};

class ScriptedWorkspace : public core::os::Workspace {
public:
    using Clock = std::chrono::steady_clock;
    using LookupFailure = core::os::LookupFailure;
    using OpenOutcome = core::os::OpenOutcome;

    // Where the client is found, or why not.
    std::expected<std::string, LookupFailure> lookup = std::string(kScriptedClientPath);
    std::string helpers = "Contents";
    // Listed in this order, ended ones too (a system may still list them).
    std::vector<std::shared_ptr<ScriptedApp>> apps;
    OpenOutcome open_outcome = OpenOutcome::opened;
    // Whether a successful open starts the client when none runs, as a
    // desktop does; otherwise the test adds what appears.
    bool open_starts_client = false;
    int opens = 0;
    Clock::duration elapsed{};
    int sleeps = 0;
    std::function<void()> on_sleep;
    // The Codex files may be written with no desktop app (as on Linux).
    bool app_optional = false;
    // Whether the single-instance lock has a live owner, asked each time.
    std::function<bool()> lock_held;
    // Whether another program holds the restart turn, asked each time; the
    // record the turns leave, and every note in order.
    std::function<bool()> turn_busy;
    core::os::RestartRecord record;
    std::vector<core::os::RestartRecord> notes;

    ScriptedWorkspace() = default;
    ScriptedWorkspace(const ScriptedWorkspace&) = delete;  // its applications read its clock
    ScriptedWorkspace& operator=(const ScriptedWorkspace&) = delete;

    std::expected<std::shared_ptr<const core::os::InstalledApp>, LookupFailure> installed_app(std::string_view) override {
        if (!lookup) return std::unexpected(lookup.error());
        return std::make_shared<const core::os::InstalledApp>(*lookup);
    }
    std::string_view helper_folder() const override { return helpers; }
    std::vector<core::os::Instance> running_applications(const core::os::InstalledApp&) override {
        return {apps.begin(), apps.end()};
    }
    OpenOutcome open_application(const core::os::InstalledApp&) override {
        ++opens;
        if (open_outcome == OpenOutcome::opened && open_starts_client && !client_running()) run_client();
        return open_outcome;
    }
    bool app_required() const override { return !app_optional; }
    bool instance_lock_held(const core::os::InstalledApp&) override { return lock_held && lock_held(); }
    std::unique_ptr<core::os::RestartTurn> try_restart_turn() override {
        if (turn_busy && turn_busy()) return nullptr;
        return std::make_unique<NotingTurn>(*this);
    }
    core::os::RestartRecord restart_record() override { return record; }
    // The macOS words, which the suites pin.
    const core::os::Wording& wording() const override { return backend::macos::kWording; }
    Clock::time_point now() override { return Clock::time_point{} + elapsed; }
    void sleep_for(std::chrono::milliseconds interval) override {
        ++sleeps;
        elapsed += interval;
        if (on_sleep) on_sleep();
    }

    std::shared_ptr<ScriptedApp> add(std::string path, std::string id, std::int64_t pid) {
        auto app = std::make_shared<ScriptedApp>();
        app->path = std::move(path);
        app->id = std::move(id);
        app->pid = pid;
        app->now = [this] { return elapsed; };
        apps.push_back(app);
        return app;
    }
    // A main instance of the client.
    std::shared_ptr<ScriptedApp> add_main(std::int64_t pid) {
        return add(std::string(kScriptedClientPath), std::string(clients::platform::kBundleId), pid);
    }
    // A main instance with the next process id; a stubborn one neither quits
    // nor dies.
    std::shared_ptr<ScriptedApp> run_client(bool stubborn = false) {
        auto app = add_main(next_pid_++);
        app->quits_on_terminate = app->dies_on_force = !stubborn;
        return app;
    }
    bool client_running() const {
        for (const auto& app : apps)
            if (!app->terminated) return true;
        return false;
    }

private:
    struct NotingTurn final : core::os::RestartTurn {
        explicit NotingTurn(ScriptedWorkspace& ws) : ws(ws) {}
        void note(const core::os::RestartRecord& r) override {
            ws.record = r;
            ws.notes.push_back(r);
        }
        ScriptedWorkspace& ws;
    };

    std::int64_t next_pid_ = 4242;
};

// A desktop with no client installed, whose opener runs nothing: a client
// command stops at the lookup and never touches a process.
class EmptyDesktop : public ScriptedWorkspace {
public:
    EmptyDesktop() {
        lookup = std::unexpected(LookupFailure::not_registered);
        helpers.clear();
        open_outcome = OpenOutcome::not_run;
    }
};

}  // namespace tandrel::test
