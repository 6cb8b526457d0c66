#include "clients/platform/platform.hpp"

#include "core/handle.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace tandrel::clients::platform {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUnavailable = "客户端安装位置不可用，请重新安装后重试。";
constexpr std::string_view kIncomplete = "客户端安装不完整，请重新安装后重试。";
constexpr std::string_view kUnmatchable =
    "无法安全识别客户端进程（启动项的运行方式不受支持），未做任何更改。";
constexpr std::string_view kNotStopped = "客户端未能退出，请完全退出 ChatGPT / Codex 后重试。";
constexpr std::string_view kNotSeen = "已请求打开客户端，但未检测到启动完成，请手动打开 ChatGPT / Codex 检查。";

constexpr std::string_view kRestartBusy = "另一个 Nurelo 正在重启客户端，请稍后重试。";

constexpr auto kPoll = 100ms;
constexpr long kForceAfter = 5;   // whole seconds
constexpr long kGiveUpAfter = 10; // whole seconds
// A turn lasts at most a stop (10 s), the opener's first second and a
// launch (10 s); a reset's also a wait for its folder's lock (5 s) and its
// file work.
constexpr long kTurnWait = 30;    // whole seconds

// Whole seconds since `start`, truncated: 4.999 s is still 4.
long elapsed_seconds(core::os::Workspace& ws, std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(ws.now() - start).count());
}

// Absolute paths compare by component; a relative path never equals an
// absolute one.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    // The root counts as a part of its own: "/a/X.app" gives "/", "a", "X.app", while "a/X.app"
    // lacks the first.
    if (path.starts_with('/')) parts.push_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        // Empty parts are dropped, so "/a//b/" equals "/a/b"; "." and ".." stay as written. The
        // parts are views into the caller's text, which must outlive them.
        if (end > i) parts.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    return parts;
}

// Comparing whole parts keeps "/a/X.app2" from passing as something inside "/a/X.app", which a
// plain text prefix would allow.
bool starts_with(const std::vector<std::string_view>& path, const std::vector<std::string_view>& prefix) {
    if (prefix.size() > path.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (path[i] != prefix[i]) return false;
    return true;
}

// realpath resolves symbolic links but needs the path to exist; when it fails, the path is
// compared as reported.
std::string canonical_or_reported(const std::string& reported) {
    core::Handle<char, std::free> resolved(realpath(reported.c_str(), nullptr));
    return resolved ? std::string(resolved.get()) : reported;
}

}  // namespace

core::Result<std::shared_ptr<const core::os::InstalledApp>> find_client(core::os::Workspace& ws) {
    using core::os::LookupFailure;
    const core::os::Wording& words = ws.wording();
    auto app = ws.installed_app(kBundleId);
    if (app) return std::move(*app);
    switch (app.error()) {
    case LookupFailure::not_registered: return core::err(words.not_installed);
    case LookupFailure::no_path: return core::err(words.no_path);
    case LookupFailure::unavailable: return core::err(kUnavailable);
    case LookupFailure::incomplete: return core::err(kIncomplete);
    case LookupFailure::unmatchable: return core::err(kUnmatchable);
    }
    // Reached only if the error holds a value outside the cases above.
    return core::err(words.not_installed);
}

core::Result<std::shared_ptr<const core::os::InstalledApp>> find_desktop_client(core::os::Workspace& ws) {
    auto app = ws.installed_app(kBundleId);
    // Only "not registered" can turn into a null success; every other lookup error still reaches
    // the user as a message through find_client, which looks the app up again.
    if (!app && app.error() == core::os::LookupFailure::not_registered && !ws.app_required())
        return std::shared_ptr<const core::os::InstalledApp>();
    return find_client(ws);
}

std::vector<core::os::Instance> running_clients(core::os::Workspace& ws, const core::os::InstalledApp& client) {
    const auto client_path = components(client.path);
    auto nested = client_path;
    // With a helper folder "H", "/a/X.app/H/Y.app" matches but "/a/X.app/Z.app" does not; with
    // none, anything below the client's path does.
    if (!ws.helper_folder().empty()) nested.push_back(ws.helper_folder());

    std::vector<core::os::Instance> found;
    for (auto& app : ws.running_applications(client)) {
        const auto reported = app->bundle_path();
        if (!reported || reported->empty()) continue;
        const std::string path = canonical_or_reported(*reported);
        const auto parts = components(path);
        if (parts == client_path || starts_with(parts, nested)) found.push_back(std::move(app));
    }
    return found;
}

core::Result<void> stop_client(core::os::Workspace& ws, const core::os::InstalledApp& client) {
    // This list is taken once: an instance that starts later is neither asked to quit nor waited
    // for, except through the lock.
    const auto instances = running_clients(ws, client);
    // A held lock with no visible instance still goes on to the loop, which can then only wait for
    // the lock to come free.
    if (instances.empty() && !ws.instance_lock_held(client)) return {};
    for (const auto& app : instances) app->terminate();

    const auto start = ws.now();
    for (;;) {
        bool all_gone = true;
        for (const auto& app : instances) {
            if (!app->is_terminated()) {
                all_gone = false;
                break;
            }
        }
        // A start hands over to the lock's live owner (one we could not see,
        // or one still on its way out), so it must be free first.
        if (all_gone && !ws.instance_lock_held(client)) return {};
        const long elapsed = elapsed_seconds(ws, start);
        if (elapsed >= kGiveUpAfter) return core::err(kNotStopped);
        // At 4.9 s elapsed is 4 and nothing is forced; from 5 s on, each poll forces whatever is
        // still running, until the limit above ends the loop at 10 s.
        if (elapsed >= kForceAfter) {
            for (const auto& app : instances)
                if (!app->is_terminated()) app->force_terminate();
        }
        ws.sleep_for(kPoll);
    }
}

core::Result<std::uint32_t> launch_client(core::os::Workspace& ws, const core::os::InstalledApp& client) {
    // A main application already running is not the one this start brings up.
    std::vector<std::int64_t> before;
    for (const auto& app : running_clients(ws, client))
        if (app->bundle_identifier() == kBundleId && !app->is_terminated()) before.push_back(app->process_identifier());

    switch (ws.open_application(client)) {
    case core::os::OpenOutcome::opened: break;
    case core::os::OpenOutcome::not_run: return core::err(ws.wording().cannot_open);
    case core::os::OpenOutcome::failed: return core::err(ws.wording().open_failed);
    }

    // The clock starts after the open request returns, so time spent in that call does not count
    // towards the limit.
    const auto start = ws.now();
    for (;;) {
        if (elapsed_seconds(ws, start) >= kGiveUpAfter) return core::err(kNotSeen);
        for (const auto& app : running_clients(ws, client)) {
            // Helpers carry other identifiers: they do not show that the client is up.
            if (app->bundle_identifier() != kBundleId || app->is_terminated()) continue;
            const std::int64_t pid = app->process_identifier();
            if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
            // The process id must fit the unsigned 32-bit result. Otherwise the break leaves only
            // this scan, and polling goes on until the limit.
            if (pid > 0 && pid <= static_cast<std::int64_t>(UINT32_MAX)) return static_cast<std::uint32_t>(pid);
            break;
        }
        ws.sleep_for(kPoll);
    }
}

core::Result<Turn> take_restart_turn(core::os::Workspace& ws) {
    // Read before waiting: a start asked for later is one the caller's
    // files were written for.
    Turn turn{nullptr, ws.restart_record().starts};
    const auto start = ws.now();
    for (;;) {
        turn.held = ws.try_restart_turn();
        if (turn.held) return turn;
        if (elapsed_seconds(ws, start) >= kTurnWait) return core::err(kRestartBusy);
        ws.sleep_for(kPoll);
    }
}

core::Result<std::uint32_t> launch_client(core::os::Workspace& ws, const core::os::InstalledApp& client, Turn& turn) {
    // Noted before the start is asked for, so that a program whose files
    // were written before this note does not take this start for its own.
    if (!turn.held) return launch_client(ws, client);
    core::os::RestartRecord record{ws.restart_record().starts + 1, 0};
    turn.held->note(record);
    auto launched = launch_client(ws, client);
    if (launched) {
        record.started = *launched;
        turn.held->note(record);
    }
    return launched;
}

core::Result<void> restart_client(core::os::Workspace& ws, const core::os::InstalledApp& client, Turn& turn) {
    const core::os::RestartRecord record = ws.restart_record();
    if (record.starts > turn.starts_before && record.started > 0) {
        for (const auto& app : running_clients(ws, client)) {
            if (app->bundle_identifier() == kBundleId && !app->is_terminated() &&
                app->process_identifier() == record.started)
                return {};
        }
    }
    if (auto stopped = stop_client(ws, client); !stopped) return stopped;
    if (auto launched = launch_client(ws, client, turn); !launched) return std::unexpected(launched.error());
    return {};
}

}  // namespace tandrel::clients::platform
