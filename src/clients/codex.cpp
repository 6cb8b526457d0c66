#include "clients/codex.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>
#include <toml++/toml.h>
#include <vector>

#include "core/home.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "clients/platform/platform.hpp"
#include "clients/files.hpp"
#include "clients/relay_key.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"
#include "relay/storage.hpp"

namespace tandrel::clients::codex {

namespace {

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
constexpr std::string_view kProvidersNotTable = "Codex 配置中的 model_providers 必须是表，请修复 config.toml 后重试。";
constexpr std::string_view kFeaturesNotTable = "Codex 配置中的 features 必须是表，请修复 config.toml 后重试。";

// The relay's own top-level keys: the ones it writes, in the order the
// configuration lists them, and `profile`, which would choose a profile (and
// with it maybe another provider) in their place.
constexpr std::array<std::string_view, 8> kOwnKeys = {"model_provider",         "model",
                                                      "review_model",           "model_reasoning_effort",
                                                      "disable_response_storage", "network_access",
                                                      "cli_auth_credentials_store", "profile"};

// Double-quoted strings like the relay's own lines, and no indentation of
// nested tables.
constexpr auto kTomlFormat = toml::toml_formatter::default_flags &
                             ~(toml::format_flags::allow_literal_strings | toml::format_flags::indentation);

core::Result<toml::table> parse_config(const files::Snapshot& before) {
    if (!before) return toml::table{};
    try {
        return toml::parse(*before);
    } catch (...) {
        return core::err(kUnreadableConfig);
    }
}

// `doc` without the relay's own settings: what a rewrite must keep.
void strip_relay(toml::table& doc) {
    for (auto key : kOwnKeys) doc.erase(key);
    if (auto* providers = doc["model_providers"].as_table()) {
        providers->erase("custom");
        if (providers->empty()) doc.erase("model_providers");
    }
    if (auto* features = doc["features"].as_table()) {
        features->erase("goals");
        if (features->empty()) doc.erase("features");
    }
}

// The relay's top-level lines of config.toml, the reset line last.
std::string own_lines(std::string_view model) {
    const std::string m(model);
    return "model_provider = \"custom\"\n"
           "model = \"" + m + "\"\n"
           "review_model = \"" + m + "\"\n"
           "model_reasoning_effort = \"high\"\n"
           "disable_response_storage = true\n"
           "network_access = \"enabled\"\n" +
           std::string(kResetConfig);
}

// The relay's two tables, each after an empty line; [features] is the last.
std::string own_tables(std::string_view relay_origin) {
    return "\n"
           "[model_providers.custom]\n"
           "name = \"custom\"\n"
           "base_url = \"" + std::string(relay_origin) + "\"\n"
           "wire_api = \"responses\"\n"
           "requires_openai_auth = true\n"
           "\n"
           "[features]\n"
           "goals = true\n";
}

// The same values, whatever their layout; unlike toml++'s own comparison, a
// NaN equals a NaN.
bool same_values(const toml::node& a, const toml::node& b) {
    if (a.type() != b.type()) return false;
    if (auto* x = a.as_table()) {
        const auto* y = b.as_table();
        if (x->size() != y->size()) return false;
        for (const auto& [key, value] : *x) {
            const toml::node* other = y->get(key.str());
            if (!other || !same_values(value, *other)) return false;
        }
        return true;
    }
    if (auto* x = a.as_array()) {
        const auto* y = b.as_array();
        if (x->size() != y->size()) return false;
        for (std::size_t i = 0; i < x->size(); ++i)
            if (!same_values(*x->get(i), *y->get(i))) return false;
        return true;
    }
    if (auto* x = a.as_floating_point()) {
        const double p = x->get(), q = b.as_floating_point()->get();
        return p == q || (std::isnan(p) && std::isnan(q));
    }
    return a.visit([&](const auto& x) -> bool {
        using V = std::remove_cvref_t<decltype(x)>;
        if constexpr (toml::is_value<V>) return x == *b.as<typename V::value_type>();
        else return false;
    });
}

// Whether `text` reads back to everything of `before` that is not the
// relay's: nothing of the person's own may be dropped or changed.
bool keeps_the_rest(const toml::table& before, const std::string& text) {
    try {
        toml::table old = before, now = toml::parse(text);
        strip_relay(old);
        strip_relay(now);
        return same_values(old, now);
    } catch (...) {
        return false;
    }
}

// One key with its value as toml++ writes it: "key = value", or a section
// ("[key]", "[key.sub]", "[[key]]") for a table or an array of tables.
std::string format_entry(std::string_view key, const toml::node& value) {
    toml::table one;
    value.visit([&](const auto& v) { one.insert(key, v); });
    std::ostringstream out;
    out << toml::toml_formatter{one, kTomlFormat};
    return out.str() + "\n";
}

bool is_section(const std::string& formatted) { return formatted.starts_with('['); }

// The entries of a table in the order they appeared in the file.
std::vector<std::pair<std::string, const toml::node*>> in_file_order(const toml::table& t) {
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (const auto& [key, value] : t) entries.emplace_back(std::string(key.str()), &value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        const auto &x = a.second->source().begin, &y = b.second->source().begin;
        return std::tie(x.line, x.column) < std::tie(y.line, y.column);
    });
    return entries;
}

// `own_top` (the relay's top-level lines), the other top-level keys, then
// `own_tables`, then the other tables, each section after an empty line.
core::Result<std::string> compose(const toml::table& foreign, std::string own_top, const std::string& own_tables) {
    std::string keys, sections;
    try {
        for (const auto& [key, value] : in_file_order(foreign)) {
            std::string text = format_entry(key, *value);
            if (is_section(text)) sections += "\n" + text;
            else keys += text;
        }
    } catch (...) {
        return core::err(kBadConfig);
    }
    std::string text = std::move(own_top) + keys + own_tables + sections;
    // The result must read back, whatever the old file held.
    try {
        (void)toml::parse(text);
    } catch (...) {
        return core::err(kBadConfig);
    }
    return text;
}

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
// change prepared, auth.json changed, config.toml written last. A failure
// answers its step's message; once auth.json has changed, it is put back
// and `rolled_back` follows the message, or kRollbackFailed when putting it
// back failed too.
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

    auto done = change->auth ? files::write(auth, *change->auth, kTemporaryExtension)
                             : files::restore(auth, files::Snapshot{});
    // Deleting a file that was not there changed nothing.
    const bool auth_changed = done.has_value() && (change->auth || auth_before->has_value());
    if (done) done = files::write(config, change->config, kTemporaryExtension);
    if (done) return {};

    // config.toml is written last and a failed write leaves its target
    // untouched, so only auth.json, and only when this run changed it, is
    // put back; anything else stays exactly as it is (a link stays a link).
    if (!auth_changed || files::restore(auth, *auth_before)) return std::unexpected(done.error() + std::string(rolled_back));
    return std::unexpected(done.error() + std::string(kRollbackFailed));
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

core::Result<CodexPaths> codex_paths() {
    auto home = core::home_directory();
    if (!home) return std::unexpected(home.error());
    auto dir = *home / ".codex";
    return CodexPaths{dir / "auth.json", dir / "config.toml"};
}

core::Result<std::string> codex_config(std::string_view model, std::string_view relay_origin) {
    if (std::find(kModels.begin(), kModels.end(), model) == kModels.end()) return core::err(kBadModel);
    std::string text = own_lines(model) + own_tables(relay_origin);
    // Only a check that the substituted values kept the syntax intact.
    try {
        (void)toml::parse(text);
    } catch (...) {
        return core::err(kBadConfig);
    }
    return text;
}

core::Result<std::string> merge_config(const files::Snapshot& before, std::string_view model, std::string_view relay_origin) {
    if (auto checked = codex_config(model, relay_origin); !checked) return checked;
    auto doc = parse_config(before);
    if (!doc) return std::unexpected(doc.error());
    // The relay's tables go under these names: anything else there (an
    // array of tables, a value) could be neither kept nor replaced.
    if (doc->contains("model_providers") && !(*doc)["model_providers"].is_table()) return core::err(kProvidersNotTable);
    if (doc->contains("features") && !(*doc)["features"].is_table()) return core::err(kFeaturesNotTable);
    const toml::table original = *doc;

    strip_relay(*doc);
    // An inline table could not take [model_providers.custom].
    if (auto* providers = (*doc)["model_providers"].as_table()) providers->is_inline(false);
    std::string tables = own_tables(relay_origin);
    if (auto* features = (*doc)["features"].as_table()) {
        std::string lines, sections;
        try {
            for (const auto& entry : in_file_order(*features)) {
                // Plain references: clang 14 cannot capture a structured binding.
                const auto& key = entry.first;
                const auto& value = entry.second;
                std::string text = format_entry(key, *value);
                if (!is_section(text)) {
                    lines += text;
                    continue;
                }
                toml::table nested;
                value->visit([&](const auto& v) { nested.insert(key, v); });
                sections += "\n" + format_entry("features", nested);
            }
        } catch (...) {
            return core::err(kBadConfig);
        }
        // [features] is the relay's last table: its other keys follow goals.
        tables += lines + sections;
        doc->erase("features");
    }

    auto text = compose(*doc, own_lines(model), tables);
    if (text && !keeps_the_rest(original, *text)) return core::err(kBadConfig);
    return text;
}

core::Result<std::string> reset_config(const files::Snapshot& before) {
    auto doc = parse_config(before);
    if (!doc) return std::unexpected(doc.error());
    const toml::table original = *doc;
    strip_relay(*doc);
    auto text = compose(*doc, std::string(kResetConfig), "");
    if (text && !keeps_the_rest(original, *text)) return core::err(kBadConfig);
    return text;
}

core::Result<ChosenProvider> read_chosen_provider(const std::filesystem::path& config) {
    auto before = files::snapshot(config);
    if (!before) return std::unexpected(before.error());
    auto doc = parse_config(*before);
    if (!doc) return std::unexpected(doc.error());
    ChosenProvider chosen{(*doc)["model_provider"].value<std::string>(), (*doc)["model"].value<std::string>(), {}};
    if (chosen.model_provider)
        chosen.base_url = (*doc)["model_providers"][*chosen.model_provider]["base_url"].value<std::string>();
    return chosen;
}

core::Result<void> check_mergeable(std::string_view model, std::string_view relay_origin) {
    auto paths = codex_paths();
    if (!paths) return std::unexpected(paths.error());
    auto before = files::snapshot(paths->config);
    if (!before) return std::unexpected(before.error());
    if (auto merged = merge_config(*before, model, relay_origin); !merged) return std::unexpected(merged.error());
    return {};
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
        return doc.dump(2);
    } catch (...) {
        // A key that is not valid UTF-8 cannot be written as JSON.
        return core::err(kNoAuthText);
    }
}

core::Result<void> write_codex(std::string_view api_key, std::string_view model, std::string_view relay_origin) {
    auto paths = codex_paths();
    if (!paths) return std::unexpected(paths.error());
    // From the snapshot to the end of any rollback, no other writer of the pair.
    auto held = files::lock_folder_of(paths->auth, kNoCodexHome, kNoCodexHome);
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
    auto held = files::lock_folder_of(config, kNoConfigDir, kNoCreateConfigDir);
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

core::Result<EnableResult> enable_codex(const core::Services& sv, core::AppState& state, std::int64_t group_id,
                                  std::optional<std::int64_t> key_id, const std::string& model) {
    auto config_text = codex_config(model, sv.settings.relay_origin);
    if (!config_text) return std::unexpected(config_text.error());
    if (group_id <= 0) return core::err(kBadGroup);
    auto token = state.copy_token();
    if (!token) return std::unexpected(token.error());

    // The desktop client must be installed before anything on the network or
    // on disk is touched.
    auto found = sv.runtime.blocking([&] { return clients::platform::find_client(sv.workspace); }, kDetectAborted);
    if (!found) return std::unexpected(found.error());
    const core::os::InstalledApp& client = **found;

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

    // Restarting is best effort: its failure is reported, not returned.
    auto restarted = sv.runtime.blocking(
        [&]() -> core::Result<void> {
            if (auto stopped = clients::platform::stop_client(sv.workspace, client); !stopped)
                return std::unexpected(stopped.error());
            if (auto launched = clients::platform::launch_client(sv.workspace, client); !launched)
                return std::unexpected(launched.error());
            return {};
        },
        kRestartAborted);
    std::optional<std::string> launch_error;
    if (!restarted) launch_error = restarted.error();

    return EnableResult{obtained->balance, obtained->created, std::move(obtained->shown), std::move(launch_error)};
}

core::Result<ResetLoginResult> reset_chatgpt_login(const core::Services& sv) {
    // Finding, stopping and starting the client run on the blocking pool;
    // the wait for the lock and the file work stay on this task, so that
    // resets waiting for the lock never hold every blocking thread.
    auto found = sv.runtime.blocking([&] { return clients::platform::find_client(sv.workspace); }, kResetAborted);
    if (!found) return std::unexpected(found.error());
    const core::os::InstalledApp& client = **found;
    auto paths = codex_paths();
    if (!paths) return std::unexpected(paths.error());

    auto stop = [&] {
        return sv.runtime.blocking([&] { return clients::platform::stop_client(sv.workspace, client); }, kResetAborted);
    };
    try {
        if (auto reset = reset_login_files(paths->auth, paths->config, stop); !reset)
            return std::unexpected(reset.error());
    } catch (...) {
        return core::err(kResetAborted);
    }

    // A launch that fails is reported in the result; only work that ends
    // abnormally fails the command.
    auto launch_error = sv.runtime.blocking(
        [&]() -> core::Result<std::optional<std::string>> {
            auto launched = clients::platform::launch_client(sv.workspace, client);
            if (!launched) return std::optional<std::string>(launched.error());
            return std::nullopt;
        },
        kResetAborted);
    if (!launch_error) return std::unexpected(launch_error.error());
    return ResetLoginResult{std::move(*launch_error)};
}

}  // namespace tandrel::clients::codex
