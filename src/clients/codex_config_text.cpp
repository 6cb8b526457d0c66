#include "clients/codex_config_text.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <tuple>
#include <toml++/toml.h>
#include <type_traits>
#include <utility>
#include <vector>

#include "clients/toml_nesting.hpp"

namespace tandrel::clients::codex {

namespace {

constexpr std::string_view kBadModel = "请选择有效的模型。";
constexpr std::string_view kBadConfig = "生成的 Codex 配置无效。";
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
    if (toml_nesting(*before) > kMaxTomlNesting) return core::err(kUnreadableConfig);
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
    // The result must read back, whatever the old file held: within the
    // readers' bounds, and as TOML.
    if (text.size() > files::kMaxFileBytes || toml_nesting(text) > kMaxTomlNesting) return core::err(kBadConfig);
    try {
        (void)toml::parse(text);
    } catch (...) {
        return core::err(kBadConfig);
    }
    return text;
}

}  // namespace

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

}  // namespace tandrel::clients::codex
