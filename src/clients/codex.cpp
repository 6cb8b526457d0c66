#include "clients/codex.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "clients/codex_config_text.hpp"
#include "clients/platform/platform.hpp"
#include "clients/files.hpp"
#include "clients/relay_key.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"
#include "relay/storage.hpp"

namespace tandrel::clients::codex {

namespace {

constexpr std::string_view kNoCodexHome = "无法创建 Codex 配置目录。";
constexpr std::string_view kNoAuthText = "无法生成认证配置。";
constexpr std::string_view kDetectAborted = "ChatGPT 客户端检测任务异常。";
constexpr std::string_view kRestartAborted = "ChatGPT 客户端重启任务异常。";
constexpr std::string_view kNoConfigDir = "无法定位客户端配置目录。";
constexpr std::string_view kNoCreateConfigDir = "无法创建客户端配置目录。";
constexpr std::string_view kResetAborted = "ChatGPT 登录重置任务异常。";
constexpr std::string_view kRolledBack = " 已还原操作前的配置，请重新打开客户端。";
constexpr std::string_view kRollbackFailed = " 自动还原失败，请检查客户端配置文件的访问权限。";

// What one change makes of the pair: auth.json's new text (none deletes
// it) and config.toml's.
struct PairChange {
    std::optional<std::string> auth;
    std::string config;
};

// From the lock held and what config.toml held, the change; whatever must
// happen before it (stopping the client) happens here too.
using PrepareChange = std::function<core::Result<PairChange>(const files::Lock& held, const files::Snapshot& config)>;

// auth.json and config.toml replaced as one unit under `held`, the lock of
// their folder: a dead writer's leftovers cleared, both snapshotted, the
// change prepared, then both changed together (files::replace_together:
// auth.json first, a journal that puts both back should a kill cut the pair
// short). A failure answers its step's message followed by `rolled_back`,
// or kRollbackFailed when putting a file back failed too.
core::Result<void> replace_pair(const files::Lock& held, const std::filesystem::path& auth,
                                const std::filesystem::path& config, const PrepareChange& prepare,
                                std::string_view rolled_back) {
    files::clear_leftovers(held, auth, kTemporaryExtension);
    files::clear_leftovers(held, config, kTemporaryExtension);
    auto auth_before = files::snapshot(auth);
    if (!auth_before) return std::unexpected(auth_before.error());
    auto config_before = files::snapshot(config);
    if (!config_before) return std::unexpected(config_before.error());
    auto change = prepare(held, *config_before);
    if (!change) return std::unexpected(change.error());

    // Credential first, address second: a pair cut short between the two
    // never hands the old credential to the new address.
    const files::Change pair[] = {{auth, std::move(change->auth), std::move(*auth_before)},
                                  {config, std::move(change->config), std::move(*config_before)}};
    return files::replace_together(held, pair, kTemporaryExtension, rolled_back, kRollbackFailed);
}

}  // namespace

core::Result<CodexPaths> codex_paths() {
    auto home = core::home_directory();
    if (!home) return std::unexpected(home.error());
    auto dir = *home / ".codex";
    return CodexPaths{dir / "auth.json", dir / "config.toml"};
}

core::Result<void> check_mergeable(std::string_view model, std::string_view relay_origin) {
    auto paths = codex_paths();
    if (!paths) return std::unexpected(paths.error());
    // A link that leads nowhere, or out of this user's folders, is refused
    // before a key is chosen or created.
    for (const auto& file : {paths->auth, paths->config})
        if (auto replaced = files::replaced_file(file); !replaced) return std::unexpected(replaced.error());
    auto before = files::snapshot(paths->config);
    if (!before) return std::unexpected(before.error());
    if (auto merged = merge_config(*before, model, relay_origin); !merged) return std::unexpected(merged.error());
    return {};
}

void finish_interrupted_change() {
    auto paths = codex_paths();
    if (!paths) return;
    const auto dir = paths->auth.parent_path();
    // Nothing is created at start where no change was cut short. (access,
    // not stat: a call of its own kind, that no command's file work makes.)
    if (::access((dir / files::kJournalName).c_str(), F_OK) != 0) return;
    auto held = files::lock(dir / files::kLockName, std::chrono::milliseconds(0));
    if (!held) return;
    (void)files::finish_journal(*held, files::DamagedJournal::leave);
}

std::filesystem::path kept_aside_path(const std::filesystem::path& config, std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = config.filename().string() + ".invalid-" + stamp;
    std::filesystem::path aside = config.parent_path() / base;
    // Two resets within a second keep both files.
    for (int n = 2; n < 1000; ++n) {
        struct stat info {};
        if (::lstat(aside.c_str(), &info) != 0 && errno == ENOENT) break;
        aside = config.parent_path() / (base + "-" + std::to_string(n));
    }
    return aside;
}

core::Result<std::string> auth_json(std::string_view api_key) {
    try {
        nlohmann::json doc = nlohmann::json::object();
        doc["OPENAI_API_KEY"] = std::string(api_key);
        std::string text = doc.dump(2);
        // Never more than the readers of auth.json take.
        if (text.size() > files::kMaxFileBytes) return core::err(kNoAuthText);
        return text;
    } catch (...) {
        // A key that is not valid UTF-8 cannot be written as JSON.
        return core::err(kNoAuthText);
    }
}

core::Result<void> write_codex(std::string_view api_key, std::string_view model, std::string_view relay_origin) {
    auto paths = codex_paths();
    if (!paths) return std::unexpected(paths.error());
    // From the snapshot to the end of any rollback, no other writer of the pair.
    const std::filesystem::path pair[] = {paths->auth, paths->config};
    auto held = files::lock_folder_of(pair, kNoCodexHome, kNoCodexHome);
    if (!held) return std::unexpected(held.error());

    auto prepare = [&](const files::Lock&, const files::Snapshot& config_before) -> core::Result<PairChange> {
        // Merged into what the file holds now, so a change made since the
        // early check is kept too.
        auto config_text = merge_config(config_before, model, relay_origin);
        if (!config_text) return std::unexpected(config_text.error());
        auto auth_text = auth_json(api_key);
        if (!auth_text) return std::unexpected(auth_text.error());
        return PairChange{std::move(*auth_text), std::move(*config_text)};
    };
    // A failed write is its own message, rolled back or not.
    return replace_pair(*held, paths->auth, paths->config, prepare, "");
}

core::Result<void> reset_login_files(const std::filesystem::path& auth, const std::filesystem::path& config,
                               const std::function<core::Result<void>()>& stop) {
    // The lock lives in the folder, so it is made before anything is read.
    const std::filesystem::path pair[] = {auth, config};
    auto held = files::lock_folder_of(pair, kNoConfigDir, kNoCreateConfigDir);
    if (!held) return std::unexpected(held.error());

    auto prepare = [&](const files::Lock& lock, const files::Snapshot& config_before) -> core::Result<PairChange> {
        // A config.toml that is not TOML cannot be edited; its bytes are kept
        // aside and the reset writes the line alone, which is the way back.
        std::optional<std::filesystem::path> aside;
        auto config_text = reset_config(config_before);
        if (!config_text && config_text.error() == kUnreadableConfig) {
            aside = kept_aside_path(config, std::chrono::system_clock::now());
            // Its temporary name is config.toml's own, so a leftover of it goes too.
            files::clear_leftovers(lock, *aside, kTemporaryExtension);
            config_text = std::string(kResetConfig);
        }
        if (!config_text) return std::unexpected(config_text.error());

        if (auto stopped = stop(); !stopped) return std::unexpected(stopped.error());

        // Kept before anything changes: without the copy there is no reset.
        if (aside) {
            if (auto kept = files::write(*aside, *config_before, kTemporaryExtension); !kept)
                return std::unexpected(kept.error());
        }
        return PairChange{std::nullopt, std::move(*config_text)};
    };
    return replace_pair(*held, auth, config, prepare, kRolledBack);
}

core::Result<EnableResult> enable_codex(const core::Services& sv, core::AppState& state, const ClientActionArgs& args) {
    const auto& [group_id, key_id, model] = args;
    auto config_text = codex_config(model, sv.settings.relay_origin);
    if (!config_text) return std::unexpected(config_text.error());
    if (group_id <= 0) return core::err(relay::kInvalidGroup);
    auto token = state.copy_token();
    if (!token) return std::unexpected(token.error());

    // The desktop client is looked up before anything on the network or on
    // disk is touched: one that is there but unusable refuses here. Where the
    // system allows it, none at all leaves the files to the command-line tool.
    auto found =
        sv.runtime.blocking([&] { return clients::platform::find_desktop_client(sv.workspace); }, kDetectAborted);
    if (!found) return std::unexpected(found.error());
    const std::shared_ptr<const core::os::InstalledApp> client = std::move(*found);

    // A config.toml that cannot be merged into is refused before a key is
    // chosen or created.
    if (auto readable = check_mergeable(model, sv.settings.relay_origin); !readable)
        return std::unexpected(readable.error());

    relay::HttpClient http(sv.settings);
    auto obtained = obtain_key(http, *token, relay::kPlatformOpenAI, group_id, key_id);
    if (!obtained) return std::unexpected(obtained.error());

    if (auto written = write_codex(obtained->key.key, model, sv.settings.relay_origin); !written)
        return std::unexpected(written.error());

    relay::storage::ProvisionedKey record{obtained->key.id, obtained->key.key, group_id};
    if (auto saved = relay::storage::save(sv.keychain, relay::storage::kProvisioningItem, record); !saved)
        return std::unexpected(saved.error());

    if (!client) return EnableResult{obtained->balance, obtained->created, std::move(obtained->shown), std::nullopt, false};

    // Restarting is best effort: its failure is reported, not returned. The
    // turn is waited for on this task, so that restarts waiting for one
    // never hold every blocking thread.
    auto restarted = [&]() -> core::Result<void> {
        try {
            auto turn = clients::platform::take_restart_turn(sv.workspace);
            if (!turn) return std::unexpected(turn.error());
            return sv.runtime.blocking([&] { return clients::platform::restart_client(sv.workspace, *client, *turn); },
                                       kRestartAborted);
        } catch (...) {
            return core::err(kRestartAborted);
        }
    }();
    std::optional<std::string> launch_error;
    if (!restarted) launch_error = restarted.error();

    return EnableResult{obtained->balance, obtained->created, std::move(obtained->shown), std::move(launch_error),
                        true};
}

core::Result<ResetLoginResult> reset_chatgpt_login(const core::Services& sv) {
    // Finding, stopping and starting the client run on the blocking pool;
    // the wait for the lock and the file work stay on this task, so that
    // resets waiting for the lock never hold every blocking thread.
    // With no desktop app (where the system allows that), the files are
    // reset for the command-line tool and nothing is stopped or started.
    auto found =
        sv.runtime.blocking([&] { return clients::platform::find_desktop_client(sv.workspace); }, kResetAborted);
    if (!found) return std::unexpected(found.error());
    const std::shared_ptr<const core::os::InstalledApp> client = std::move(*found);
    auto paths = codex_paths();
    if (!paths) return std::unexpected(paths.error());

    // The turn at restarting is held from the stop to the end of the launch.
    // It is waited for here like the lock, and only once the lock is held,
    // so that resets kept out of the folder wait for it side by side.
    clients::platform::Turn turn;
    auto stop = [&]() -> core::Result<void> {
        if (!client) return {};
        auto taken = clients::platform::take_restart_turn(sv.workspace);
        if (!taken) return std::unexpected(taken.error());
        turn = std::move(*taken);
        return sv.runtime.blocking([&] { return clients::platform::stop_client(sv.workspace, *client); },
                                   kResetAborted);
    };
    try {
        if (auto reset = reset_login_files(paths->auth, paths->config, stop); !reset)
            return std::unexpected(reset.error());
    } catch (...) {
        return core::err(kResetAborted);
    }

    if (!client) return ResetLoginResult{std::nullopt, false};

    // A launch that fails is reported in the result; only work that ends
    // abnormally fails the command.
    auto launch_error = sv.runtime.blocking(
        [&]() -> core::Result<std::optional<std::string>> {
            auto launched = clients::platform::launch_client(sv.workspace, *client, turn);
            if (!launched) return std::optional<std::string>(launched.error());
            return std::nullopt;
        },
        kResetAborted);
    if (!launch_error) return std::unexpected(launch_error.error());
    return ResetLoginResult{std::move(*launch_error), true};
}

}  // namespace tandrel::clients::codex
