#include "clients/codex.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <toml++/toml.h>
#include <vector>

#include "app/runtime.hpp"
#include "app/settings.hpp"
#include "clients/client/platform.hpp"
#include "clients/files.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"
#include "relay/session.hpp"
#include "relay/storage.hpp"

namespace tandrel::codex {

namespace {

constexpr std::string_view kNoHome = "无法定位用户主目录。";
constexpr std::string_view kBadModel = "请选择有效的模型。";
constexpr std::string_view kBadConfig = "生成的 Codex 配置无效。";
constexpr std::string_view kBadGroup = "请选择有效的密钥分组。";
constexpr std::string_view kNoCodexHome = "无法创建 Codex 配置目录。";
constexpr std::string_view kNoAuthText = "无法生成认证配置。";
constexpr std::string_view kDetectAborted = "ChatGPT 客户端检测任务异常。";
constexpr std::string_view kRestartAborted = "ChatGPT 客户端重启任务异常。";
constexpr std::string_view kNoConfigDir = "无法定位客户端配置目录。";
constexpr std::string_view kNoCreateConfigDir = "无法创建客户端配置目录。";
constexpr std::string_view kResetAborted = "ChatGPT 登录重置任务异常。";
constexpr std::string_view kRolledBack = " 已还原操作前的配置，请重新打开客户端。";
constexpr std::string_view kRollbackFailed = " 自动还原失败，请检查客户端配置文件的访问权限。";

// Directories are created with 0777 less the umask, which is what mkdir does
// with the default permissions.
bool make_directories(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return !ec;
}

// Puts both files back, auth.json first; true when both restores succeeded.
bool roll_back(const CodexPaths& paths, const files::Snapshot& auth, const files::Snapshot& config) {
    bool auth_ok = files::restore(paths.auth, auth).has_value();
    bool config_ok = files::restore(paths.config, config).has_value();
    return auth_ok && config_ok;
}

}  // namespace

void to_json(relay::ordered_json& j, const EnableResult& r) {
    j = relay::ordered_json{{"balance", r.balance}, {"key_created", r.key_created}, {"key", r.key}};
    j["launch_error"] = r.launch_error ? relay::ordered_json(*r.launch_error) : relay::ordered_json(nullptr);
}

void to_json(relay::ordered_json& j, const ResetLoginResult& r) {
    j = relay::ordered_json::object();
    j["launch_error"] = r.launch_error ? relay::ordered_json(*r.launch_error) : relay::ordered_json(nullptr);
}

Result<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);

    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return err(kNoHome);
    return std::filesystem::path(found->pw_dir);
}

Result<CodexPaths> codex_paths() {
    auto home = home_directory();
    if (!home) return std::unexpected(home.error());
    auto dir = *home / ".codex";
    return CodexPaths{dir / "auth.json", dir / "config.toml"};
}

Result<std::string> codex_config(std::string_view model, std::string_view relay_origin) {
    if (std::find(kModels.begin(), kModels.end(), model) == kModels.end()) return err(kBadModel);

    std::string m(model), origin(relay_origin);
    std::string text =
        "model_provider = \"custom\"\n"
        "model = \"" + m + "\"\n"
        "review_model = \"" + m + "\"\n"
        "model_reasoning_effort = \"high\"\n"
        "disable_response_storage = true\n"
        "network_access = \"enabled\"\n" +
        std::string(kResetConfig) +
        "\n"
        "[model_providers.custom]\n"
        "name = \"custom\"\n"
        "base_url = \"" + origin + "\"\n"
        "wire_api = \"responses\"\n"
        "requires_openai_auth = true\n"
        "\n"
        "[features]\n"
        "goals = true\n";

    // Only a check that the substituted values kept the syntax intact.
    try {
        (void)toml::parse(text);
    } catch (...) {
        return err(kBadConfig);
    }
    return text;
}

Result<std::string> auth_json(std::string_view api_key) {
    try {
        nlohmann::json doc = nlohmann::json::object();
        doc["OPENAI_API_KEY"] = std::string(api_key);
        return doc.dump(2);
    } catch (...) {
        // A key that is not valid UTF-8 cannot be written as JSON.
        return err(kNoAuthText);
    }
}

Result<void> write_codex(std::string_view api_key, std::string_view config_text) {
    auto paths = codex_paths();
    if (!paths) return std::unexpected(paths.error());
    if (!make_directories(paths->auth.parent_path())) return err(kNoCodexHome);

    auto auth_before = files::snapshot(paths->auth);
    if (!auth_before) return std::unexpected(auth_before.error());
    auto config_before = files::snapshot(paths->config);
    if (!config_before) return std::unexpected(config_before.error());

    auto auth_text = auth_json(api_key);
    if (!auth_text) return std::unexpected(auth_text.error());

    auto written = files::write(paths->auth, *auth_text, kTemporaryExtension);
    if (written) written = files::write(paths->config, config_text, kTemporaryExtension);
    if (written) return {};

    if (roll_back(*paths, *auth_before, *config_before)) return std::unexpected(written.error());
    return std::unexpected(written.error() + std::string(kRollbackFailed));
}

Result<void> reset_login_files(const std::filesystem::path& auth, const std::filesystem::path& config,
                               const std::function<Result<void>()>& stop) {
    auto auth_before = files::snapshot(auth);
    if (!auth_before) return std::unexpected(auth_before.error());
    auto config_before = files::snapshot(config);
    if (!config_before) return std::unexpected(config_before.error());

    if (auto stopped = stop(); !stopped) return std::unexpected(stopped.error());

    // The root and an empty path have no directory to hold the file; a bare
    // file name lives in the working directory.
    if (!config.has_relative_path()) return err(kNoConfigDir);
    if (auto dir = config.parent_path(); !dir.empty() && !make_directories(dir)) return err(kNoCreateConfigDir);

    auto changed = files::restore(auth, files::Snapshot{});
    if (changed) changed = files::write(config, kResetConfig, kTemporaryExtension);
    if (changed) return {};

    if (roll_back(CodexPaths{auth, config}, *auth_before, *config_before))
        return std::unexpected(changed.error() + std::string(kRolledBack));
    return std::unexpected(changed.error() + std::string(kRollbackFailed));
}

Result<EnableResult> enable_codex(const Services& sv, AppState& state, std::int64_t group_id,
                                  std::optional<std::int64_t> key_id, const std::string& model) {
    auto config_text = codex_config(model, sv.settings.relay_origin);
    if (!config_text) return std::unexpected(config_text.error());
    if (group_id <= 0) return err(kBadGroup);
    auto token = state.copy_token();
    if (!token) return std::unexpected(token.error());

    // The desktop client must be installed before anything on the network or
    // on disk is touched.
    auto found = sv.runtime.blocking([&] { return client::platform::find_client(sv.workspace); });
    if (!found) return err(kDetectAborted);
    if (!*found) return std::unexpected(found->error());
    const auto client_path = **found;

    relay::HttpClient client(sv.settings);
    auto account = relay::get_account(client, *token);
    if (!account) return std::unexpected(account.error());
    auto resolved = relay::resolve_group_key(client, *token, relay::kPlatformOpenAI, group_id, key_id);
    if (!resolved) return std::unexpected(resolved.error());
    relay::AvailableKey shown = relay::available(resolved->key);

    if (auto written = write_codex(resolved->key.key, *config_text); !written)
        return std::unexpected(written.error());

    storage::ProvisionedKey record{resolved->key.id, resolved->key.key, group_id};
    if (auto saved = storage::save(sv.keychain, storage::kProvisioningItem, record); !saved)
        return std::unexpected(saved.error());

    // Restarting is best effort: its failure is reported, not returned.
    auto restarted = sv.runtime.blocking([&]() -> Result<void> {
        if (auto stopped = client::platform::stop_client(sv.workspace, client_path); !stopped)
            return std::unexpected(stopped.error());
        if (auto launched = client::platform::launch_client(sv.workspace, client_path); !launched)
            return std::unexpected(launched.error());
        return {};
    });
    std::optional<std::string> launch_error;
    if (!restarted) launch_error = std::string(kRestartAborted);
    else if (!*restarted) launch_error = restarted->error();

    return EnableResult{account->balance, resolved->key_created, std::move(shown), std::move(launch_error)};
}

Result<ResetLoginResult> reset_chatgpt_login(const Services& sv) {
    auto outcome = sv.runtime.blocking([&]() -> Result<ResetLoginResult> {
        auto client_path = client::platform::find_client(sv.workspace);
        if (!client_path) return std::unexpected(client_path.error());
        auto paths = codex_paths();
        if (!paths) return std::unexpected(paths.error());

        auto stop = [&] { return client::platform::stop_client(sv.workspace, *client_path); };
        if (auto reset = reset_login_files(paths->auth, paths->config, stop); !reset)
            return std::unexpected(reset.error());

        ResetLoginResult result;
        if (auto launched = client::platform::launch_client(sv.workspace, *client_path); !launched)
            result.launch_error = launched.error();
        return result;
    });
    if (!outcome) return err(kResetAborted);
    return *outcome;
}

}  // namespace tandrel::codex
