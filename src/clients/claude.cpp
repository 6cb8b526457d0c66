#include "clients/claude.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "core/home.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "clients/client_config.hpp"
#include "clients/files.hpp"
#include "clients/json_file.hpp"
#include "clients/relay_key.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"
#include "relay/storage.hpp"

namespace tandrel::clients::claude {

namespace {

constexpr std::string_view kBadModel = "请选择有效的 Claude 模型。";
constexpr std::string_view kReadFailed = "无法读取 Claude Code 配置。";
constexpr std::string_view kNotJson = "Claude Code 配置不是有效的 JSON，请修复 settings.json 后重试。";
constexpr std::string_view kNotObject = "Claude Code 配置必须是 JSON 对象。";
constexpr std::string_view kEnvNotObject = "Claude Code 配置中的 env 必须是 JSON 对象。";
constexpr std::string_view kNoText = "无法生成 Claude Code 配置。";
constexpr std::string_view kNoDir = "无法定位 Claude Code 配置目录。";
constexpr std::string_view kNoCreateDir = "无法创建 Claude Code 配置目录。";
constexpr std::string_view kSaveAborted = "Claude Code 配置保存任务异常。";

// Members that would make Claude Code bypass the relay key or the relay itself.
constexpr std::array<std::string_view, 5> kRemovedEnv = {"ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN",
                                                         "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
                                                         "CLAUDE_CODE_USE_FOUNDRY"};

// Numbers that are not integers in the 64-bit range (fractions, exponents,
// integers past the range, -0.0) are kept as written: the library would
// read them as doubles and write them back rounded or respelled. Each one
// stands in the document as a placeholder string, a tag that the texts read
// do not hold and an index, which the written text replaces by the original.
// One book serves the settings file and the record kept of it, so that the
// kept numbers go back as they were written too.
class NumberBook {
public:
    explicit NumberBook(std::string_view text) : tag_(fresh_tag(text)) {}

    // Whether a further text can be read into this book.
    bool fresh_for(std::string_view text) const { return text.find(tag_) == std::string_view::npos; }

    std::string stand_in(const std::string& written) {
        numbers_.push_back(written);
        return tag_ + std::to_string(numbers_.size() - 1);
    }

    // `text` (written from a document read into this book) with every
    // placeholder replaced by the number it stands for; none when one is
    // malformed or seen twice, which the documents' own strings cannot cause.
    std::optional<std::string> restore(const std::string& text) const {
        if (numbers_.empty()) return text;
        const std::string open = "\"" + tag_;
        std::string out;
        std::vector<bool> used(numbers_.size());
        std::size_t at = 0;
        for (std::size_t hit; (hit = text.find(open, at)) != std::string::npos;) {
            std::size_t end = hit + open.size(), index = 0;
            const std::size_t digits = end;
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') index = index * 10 + (text[end++] - '0');
            if (end == digits || end >= text.size() || text[end] != '"' || index >= numbers_.size() || used[index])
                return std::nullopt;
            used[index] = true;
            out.append(text, at, hit - at).append(numbers_[index]);
            at = end + 1;
        }
        // One the rewrite dropped (a replaced member) is simply gone.
        return out.append(text, at);
    }

private:
    static std::string fresh_tag(std::string_view text) {
        std::random_device random;
        for (;;) {
            std::string tag = "tandrel-number-";
            for (int i = 0; i < 4; ++i) tag += std::to_string(random()) + "-";
            if (text.find(tag) == std::string_view::npos) return tag;
        }
    }

    std::string tag_;
    std::vector<std::string> numbers_;
};

class KeepNumbers : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
public:
    KeepNumbers(nlohmann::json& doc, NumberBook& book)
        : json_sax_dom_parser(doc, /*allow_exceptions=*/false), book_(book) {}

    bool number_float(double, const std::string& written) {
        std::string placeholder = book_.stand_in(written);
        return string(placeholder);
    }

private:
    NumberBook& book_;
};

// One JSON text into `doc` through `book`; false when it is not JSON.
bool read_into(std::string_view text, nlohmann::json& doc, NumberBook& book) {
    KeepNumbers reader(doc, book);
    return nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                                     /*strict=*/true, /*ignore_comments=*/false);
}

// Every member of env that configure_claude removes or sets.
constexpr std::array<std::string_view, 8> kReplacedEnv = {
    "ANTHROPIC_API_KEY",      "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY", "ANTHROPIC_BASE_URL",      "ANTHROPIC_AUTH_TOKEN",    "ANTHROPIC_MODEL"};
// What configure_claude sets, and all that can go when nothing was kept.
constexpr std::array<std::string_view, 3> kRelayEnv = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                                                       "ANTHROPIC_MODEL"};

constexpr std::string_view kRestored = "restored";
constexpr std::string_view kCleared = "cleared";
constexpr std::string_view kNotRelay = "not_relay";

// The file points at the relay by the rule the 当前配置 line uses.
bool points_at_relay(const files::Snapshot& bytes, std::string_view relay_origin) {
    auto now = client_config::read_claude(bytes, relay_origin);
    return now && now->relay;
}

// The keychain item of the record kept for the settings file at `path`:
// named by its canonical path (through links, as the file is finally
// reached), so that every settings file has a record of its own and one
// reached by two ways has one.
std::string record_item(const std::filesystem::path& path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) canonical = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) canonical = path;
    return relay::storage::claude_previous_item(canonical.native());
}

// Before a file that does not point at the relay yet is pointed at it: what
// the user had in the members that are about to change, as the file's own
// record. Once it points at the relay, the record kept then stays, whatever
// key or model comes next.
core::Result<void> keep_previous(core::os::Keychain& keychain, const std::filesystem::path& path,
                                 const files::Snapshot& bytes, const nlohmann::json& doc, const Respell& respell,
                                 std::string_view relay_origin) {
    if (points_at_relay(bytes, relay_origin)) return {};
    relay::storage::ClaudePrevious kept;
    auto env = doc.find("env");
    // An env that is not an object stops the write right after this.
    if (env != doc.end() && !env->is_object()) return {};
    kept.had_env = env != doc.end();
    if (kept.had_env)
        for (auto name : kReplacedEnv)
            if (auto it = env->find(std::string(name)); it != env->end()) kept.env[std::string(name)] = *it;
    if (auto model = doc.find("model"); model != doc.end()) kept.model = *model;
    return relay::storage::save_claude_previous(keychain, record_item(path), kept, respell);
}

// settings.json's text into `doc`, its foreign numbers kept as written
// (in `numbers`, which the written text needs back).
core::Result<void> parse_settings(std::string_view body, nlohmann::json& doc, std::optional<NumberBook>& numbers) {
    auto read = read_json_object(body, [&](std::string_view text, nlohmann::json& into) {
        numbers.emplace(text);
        return read_into(text, into, *numbers);
    });
    if (!read) return core::err(read.error() == JsonFileFault::not_object ? kNotObject : kNotJson);
    doc = std::move(*read);
    return {};
}

// The document written back, two-space indented, its kept numbers as they
// were; none when it cannot be written or would outgrow what its readers take.
core::Result<std::string> settings_text(const nlohmann::json& doc, const std::optional<NumberBook>& numbers) {
    std::string text;
    try {
        text = doc.dump(2);
    } catch (...) {
        // Only text that is not valid UTF-8 makes the writer fail.
        return core::err(kNoText);
    }
    if (numbers) {
        auto kept = numbers->restore(text);
        if (!kept) return core::err(kNoText);
        text = std::move(*kept);
    }
    // Written back indented, a file near the read bound can outgrow it;
    // what no reader of ours would take is not written.
    if (text.size() > files::kMaxFileBytes) return core::err(kNoText);
    return text;
}

// Puts the kept members back and removes those that were absent; false when
// the record names a member that configure_claude never changes.
bool put_back(nlohmann::json& doc, nlohmann::json& env, const relay::storage::ClaudePrevious& kept) {
    for (const auto& [name, value] : kept.env.items())
        if (std::find(kReplacedEnv.begin(), kReplacedEnv.end(), name) == kReplacedEnv.end()) return false;
    for (auto name : kReplacedEnv) {
        const std::string key(name);
        if (auto it = kept.env.find(key); it != kept.env.end()) env[key] = *it;
        else env.erase(key);
    }
    if (kept.model) doc["model"] = *kept.model;
    else doc.erase("model");
    if (!kept.had_env && env.empty()) doc.erase("env");
    return true;
}

// Nothing kept: only the relay's own members go. The top-level model goes
// with them only when it is the one configure_claude wrote beside them.
void clear_relay(nlohmann::json& doc, nlohmann::json& env) {
    auto model = env.find("ANTHROPIC_MODEL");
    if (model != env.end()) {
        if (auto top = doc.find("model"); top != doc.end() && *top == *model) doc.erase(top);
    }
    for (auto name : kRelayEnv) env.erase(std::string(name));
}

}  // namespace

core::Result<RestoreClaudeResult> restore_settings(const std::filesystem::path& path, core::os::Keychain& keychain,
                                                   std::string_view relay_origin) {
    // Nothing there is nothing to restore; the lock would make the folder.
    if (auto first = files::read_file(path); !first && (first.error() == ENOENT || first.error() == ENOTDIR))
        return RestoreClaudeResult{std::string(kNotRelay)};

    auto held = files::lock_folder_of(path, kNoDir, kNoCreateDir);
    if (!held) return std::unexpected(held.error());
    files::clear_leftovers(*held, path, kTemporaryExtension);

    auto read = files::read_file(path);
    if (!read && (read.error() == ENOENT || read.error() == ENOTDIR)) return RestoreClaudeResult{std::string(kNotRelay)};
    if (!read) return core::err(kReadFailed);
    nlohmann::json doc;
    std::optional<NumberBook> numbers;
    if (auto parsed = parse_settings(*read, doc, numbers); !parsed) return std::unexpected(parsed.error());
    auto env = doc.find("env");
    if (env != doc.end() && !env->is_object()) return core::err(kEnvNotObject);
    if (!points_at_relay(files::Snapshot(*read), relay_origin)) return RestoreClaudeResult{std::string(kNotRelay)};

    // The kept values are read into the file's own book: their numbers go
    // back spelled as they were.
    const auto read_record = [&](std::string_view text) -> std::optional<nlohmann::json> {
        nlohmann::json value;
        if (!numbers->fresh_for(text) || !read_into(text, value, *numbers)) return std::nullopt;
        return value;
    };
    // The file's own record. Without one, the single record of an earlier
    // version: it was kept for the file that version was pointed at, and a
    // file on the relay with no record of its own is that file.
    std::string item = record_item(path);
    auto kept = relay::storage::load_claude_previous(keychain, item, read_record);
    if (kept && !*kept) {
        item = relay::storage::kClaudePreviousItem;
        kept = relay::storage::load_claude_previous(keychain, item, read_record);
    }
    if (!kept) return std::unexpected(kept.error());

    try {
        if (*kept) {
            if (!put_back(doc, *env, **kept)) return core::err(relay::storage::kClaudePreviousDamaged);
        } else {
            clear_relay(doc, *env);
        }
    } catch (...) {
        return core::err(kNoText);
    }
    auto text = settings_text(doc, numbers);
    if (!text) return std::unexpected(text.error());
    if (auto written = files::write(path, *text, kTemporaryExtension); !written) return std::unexpected(written.error());

    if (!*kept) return RestoreClaudeResult{std::string(kCleared)};
    // The file is back; a record that cannot be deleted now is replaced the
    // next time configure_claude keeps one, so the restore still stands.
    (void)relay::storage::remove(keychain, item);
    return RestoreClaudeResult{std::string(kRestored)};
}

core::Result<RestoreClaudeResult> restore_claude(const core::Services& sv) {
    auto path = settings_path();
    if (!path) return std::unexpected(path.error());
    return restore_settings(*path, sv.keychain, sv.settings.relay_origin);
}

std::string trim(std::string_view text) { return std::string(core::text::trim_white_space(text)); }

core::Result<std::filesystem::path> settings_path() {
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir)
        return std::filesystem::path(dir) / "settings.json";
    auto home = core::home_directory();
    if (!home) return std::unexpected(home.error());
    return *home / ".claude" / "settings.json";
}

core::Result<void> validate_model(std::string_view model) {
    if (std::find(kModels.begin(), kModels.end(), model) == kModels.end()) return core::err(kBadModel);
    return {};
}

core::Result<void> write_settings(const std::filesystem::path& path, std::string_view api_key, std::string_view model,
                            std::string_view relay_origin, const BeforeWrite& before_write) {
    if (auto valid = validate_model(model); !valid) return valid;
    // From the read to the replacement, no other writer of this file.
    auto held = files::lock_folder_of(path, kNoDir, kNoCreateDir);
    if (!held) return std::unexpected(held.error());
    files::clear_leftovers(*held, path, kTemporaryExtension);

    auto read = files::read_file(path);
    // No file, or no folder on the way to it, is an empty configuration.
    const bool missing = !read && (read.error() == ENOENT || read.error() == ENOTDIR);
    if (!read && !missing) return core::err(kReadFailed);

    // nlohmann::json keeps object members in a std::map, so every object is
    // written back sorted by name in byte order.
    nlohmann::json doc = nlohmann::json::object();
    std::optional<NumberBook> numbers;
    if (read)
        if (auto parsed = parse_settings(*read, doc, numbers); !parsed) return parsed;
    if (before_write) {
        const Respell respell = [&](const std::string& text) -> std::optional<std::string> {
            if (!numbers) return text;
            return numbers->restore(text);
        };
        if (auto go_on = before_write(read ? files::Snapshot(*read) : files::Snapshot(), doc, respell); !go_on)
            return go_on;
    }

    try {
        auto env = doc.find("env");
        if (env == doc.end()) env = doc.emplace("env", nlohmann::json::object()).first;
        if (!env->is_object()) return core::err(kEnvNotObject);
        for (auto name : kRemovedEnv) env->erase(std::string(name));
        (*env)["ANTHROPIC_BASE_URL"] = std::string(relay_origin);
        (*env)["ANTHROPIC_AUTH_TOKEN"] = std::string(api_key);
        (*env)["ANTHROPIC_MODEL"] = std::string(model);
        doc["model"] = std::string(model);
    } catch (...) {
        return core::err(kNoText);
    }
    auto written = settings_text(doc, numbers);
    if (!written) return std::unexpected(written.error());
    return files::write(path, *written, kTemporaryExtension);
}

core::Result<ConfigureClaudeResult> configure_claude(const core::Services& sv, core::AppState& state,
                                                     const ClientActionArgs& args) {
    const auto& [group_id, key_id, model] = args;
    const std::string chosen = trim(model);
    if (auto valid = validate_model(chosen); !valid) return std::unexpected(valid.error());
    auto path = settings_path();
    if (!path) return std::unexpected(path.error());
    auto token = state.copy_token();
    if (!token) return std::unexpected(token.error());

    relay::HttpClient http(sv.settings);
    auto obtained = obtain_key(http, *token, relay::kPlatformAnthropic, group_id, key_id);
    if (!obtained) return std::unexpected(obtained.error());

    // On this task, not the blocking pool: the wait for the lock is bounded,
    // but writers waiting on it must never hold every blocking thread.
    core::Result<void> saved;
    const auto keep = [&](const files::Snapshot& bytes, const nlohmann::json& doc, const Respell& respell) {
        return keep_previous(sv.keychain, *path, bytes, doc, respell, sv.settings.relay_origin);
    };
    try {
        saved = write_settings(*path, obtained->key.key, chosen, sv.settings.relay_origin, keep);
    } catch (...) {
        return core::err(kSaveAborted);
    }
    if (!saved) return std::unexpected(saved.error());

    return ConfigureClaudeResult{obtained->balance, obtained->created, std::move(obtained->shown)};
}

}  // namespace tandrel::clients::claude
