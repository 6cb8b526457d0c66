/*
 * Checks how the relay's settings get into and out of config.toml and auth.json under .codex, from
 * the text alone up to whole commands run on a real directory tree. The first tests compare the
 * text from codex_config, merge_config, reset_config and auth_json byte for byte. The later ones
 * lay out a Tree in a Sandbox, run write_codex or reset_login_files, and compare the message, the
 * tree read back and sometimes the file modes. Fault cases block a temporary name with a folder or
 * cap the file size, then expect the starting files back. HOME, the umask and the size limit
 * belong to the whole process, so these tests must not run side by side in threads of one process.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clients/codex.hpp"
#include "clients/files.hpp"
#include "files_sandbox.hpp"

namespace tandrel::test::codex_files_test {
namespace {

using namespace clients;
using namespace clients::codex;

using test::FileSizeLimit;
using test::lay_out;
using test::mode_of;
using test::Sandbox;
using test::ScopedEnv;
using test::tree;
using test::Tree;

// The Python script in the MergeConfig test spells this address out again as base_url, so the two
// have to change together.
constexpr std::string_view kOrigin = "https://relay.test";
// The leading space is part of the text: message() joins the two pieces with nothing between them.
// Only failures of reset_login_files are expected to carry this suffix; write_codex reports the
// bare message.
constexpr std::string_view kRolledBack = " 已还原操作前的配置，请重新打开客户端。";
constexpr std::string_view kRollbackFailed = " 自动还原失败，请检查客户端配置文件的访问权限。";

std::string expected_config(const std::string& model) {
    return test::expected_codex_config(model, std::string(kOrigin));
}

// The message of a failed step, or "<ok>".
template <class T>
std::string outcome(const core::Result<T>& r) {
    return r ? "<ok>" : r.error();
}

// Both parts are copied into strings because two string_views cannot be joined with +. The result
// owns its bytes and can be kept in a case table.
std::string message(std::string_view first, std::string_view suffix = "") {
    return std::string(first) + std::string(suffix);
}

TEST(CodexConfig, IsTheTemplateForEveryAcceptedModel) {
    // With no earlier config.toml to merge, the result has to equal the template byte for byte,
    // with the model in both model and review_model.
    for (auto model : {"gpt-6-sol", "gpt-6.1-sol", "gpt-6-astra", "gpt-5.6-sol", "gpt-5.6-terra"}) {
        EXPECT_EQ(codex_config(model, kOrigin), expected_config(model));
    }
}

TEST(CodexConfig, RejectsAnythingElse) {
    // The model has to match a known name exactly: no trimming, no case folding, no prefixes. The
    // last entry matters most, because its quote would end the TOML string early and let the rest
    // of the name be read as syntax.
    for (auto model : {"", "gpt-6-sol ", " gpt-6-sol", "GPT-6-SOL", "gpt-6", "gpt-6-sol\n", "gpt-6-sol\"x"}) {
        // The model is printed between quotes so that a stray space or an empty name can be seen
        // in a failure.
        EXPECT_EQ(codex_config(model, kOrigin), core::err("请选择有效的模型。")) << '"' << model << '"';
    }
}

TEST(CodexConfig, AnOriginThatBreaksTheSyntaxIsCaught) {
    EXPECT_EQ(codex_config("gpt-6-sol", "https://a\"b"), core::err("生成的 Codex 配置无效。"));
    EXPECT_EQ(codex_config("gpt-6-sol", "https://a\nb"), core::err("生成的 Codex 配置无效。"));
}

// What a person or the client keeps in config.toml survives both commands;
// only the relay's own keys change. Where nothing else is in the file, the
// bytes are exactly the relay's 16 lines, or the one reset line.
TEST(MergeConfig, SetsOrRemovesOnlyTheRelaysKeys) {
    // Also used to find where kept top-level keys belong. Searching for "\n[model_providers" gives
    // the blank line above the first table, so an insert there lands just after the
    // cli_auth_credentials_store line. Any later and the key would become part of a table.
    const std::string ours = expected_config("gpt-6-sol");
    // All that a reset leaves when the file held nothing but the relay's keys. It is also an input
    // case, which shows that resetting twice gives the same bytes.
    const std::string reset_line = "cli_auth_credentials_store = \"file\"\n";
    const std::string unreadable = "Codex 配置不是有效的 TOML，请修复 config.toml 后重试。";
    const std::string features_not_table = "Codex 配置中的 features 必须是表，请修复 config.toml 后重试。";
    const std::string providers_not_table = "Codex 配置中的 model_providers 必须是表，请修复 config.toml 后重试。";
    // How the "values of every kind" input looks once parsed and written again: 0xff comes back as
    // 0xFF, and the literal string '''a\b''' as the basic string "a\\b". The values are equal,
    // only the spelling differs.
    const std::string every_kind = "n = nan\nh = 0xFF\nd = 1979-05-27T07:32:00-08:00\nt = 07:32:00\ns = \"a\\\\b\"\n";
    // Mixes what has to go with what has to stay. The top-level model and the whole
    // [model_providers.custom] table are the relay's to replace; approval_policy and the other
    // tables belong to the user.
    const std::string foreign =
        "# my settings\n"
        "model = \"o3\"\n"
        "approval_policy = \"never\"\n"
        "\n"
        "[mcp_servers.docs]\n"
        "command = \"npx\"\n"
        "args = [\"-y\", \"docs-mcp\"]\n"
        "\n"
        "[model_providers.custom]\n"
        "base_url = \"https://old.example\"\n"
        "\n"
        "[projects.\"/home/me/work\"]\n"
        "trust_level = \"trusted\"\n"
        "\n"
        "[[skills]]\n"
        "path = 'C:\\skills'\n";
    // Kept tables survive by value and not by layout: args now comes before command, the array
    // gains inner spaces, 'C:\skills' turns into "C:\\skills", and the comment at the top of the
    // input is gone.
    const std::string foreign_kept =
        "\n[mcp_servers.docs]\n"
        "args = [ \"-y\", \"docs-mcp\" ]\n"
        "command = \"npx\"\n"
        "\n[projects.\"/home/me/work\"]\n"
        "trust_level = \"trusted\"\n"
        "\n[[skills]]\n"
        "path = \"C:\\\\skills\"\n";
    // Here too base_url is expected before name, although the input gives them the other way
    // round.
    const std::string ollama = "\n[model_providers.ollama]\nbase_url = \"http://localhost:11434/v1\"\nname = \"Ollama\"\n";
    struct Case {
        const char* name;
        // nullopt stands for a file that does not exist and "" for one that is empty; both have to
        // give the same result.
        clients::files::Snapshot before;
        std::string enabled;  // or the message
        // The text after a reset, or the message if it is refused. A features or model_providers
        // of the wrong kind stops only the enable, whereas text that cannot be parsed stops both.
        std::string reset;
    } cases[] = {
        {"absent", std::nullopt, ours, reset_line},
        {"empty", "", ours, reset_line},
        {"ours for another model", expected_config("gpt-5.6-terra"), ours, reset_line},
        {"the reset line", reset_line, ours, reset_line},
        {"ours, rearranged, with CRLF and other values",
         "[features]\r\ngoals = false\r\n[model_providers.custom]\r\nname = \"x\"\r\n"
         "extra = 1\r\nmodel = \"o3\"\r\n",
         // "model" and "extra" sit in [model_providers.custom], which is ours.
         ours, reset_line},
        {"ours plus foreign keys and tables", foreign,
         test::expected_codex_config("gpt-6-sol", std::string(kOrigin)).insert(
             ours.find("\n[model_providers"), "approval_policy = \"never\"\n") +
             foreign_kept,
         reset_line + "approval_policy = \"never\"\n" + foreign_kept},
        {"a foreign [model_providers.custom] beside another provider",
         "[model_providers.custom]\nname = \"mine\"\nbase_url = \"https://old.example\"\nenv_key = \"MY_KEY\"\n"
         "[model_providers.ollama]\nname = \"Ollama\"\nbase_url = \"http://localhost:11434/v1\"\n",
         ours + ollama, reset_line + ollama},
        {"providers as an inline table",
         "model_providers = { custom = { name = \"c\" }, ollama = { name = \"Ollama\", base_url = "
         "\"http://localhost:11434/v1\" } }\n",
         // The providers go below the relay's own table; the one left stays inline.
         ours + "\n[model_providers]\nollama = { base_url = \"http://localhost:11434/v1\", name = \"Ollama\" }\n",
         reset_line + "model_providers = { ollama = { base_url = \"http://localhost:11434/v1\", name = \"Ollama\" } }\n"},
        {"foreign [features] keys", "[features]\ngoals = false\nweb_search_request = true\n[features.beta]\nx = 1\n",
         ours + "web_search_request = true\n\n[features.beta]\nx = 1\n",
         reset_line + "\n[features]\nweb_search_request = true\n\n[features.beta]\nx = 1\n"},
        // The relay's tables cannot go where something else stands: refused,
        // never dropped. The reset touches neither.
        {"features that is not a table", "features = 1\n", features_not_table, reset_line + "features = 1\n"},
        {"features as an array of tables", "[[features]]\nname = \"a\"\n", features_not_table,
         reset_line + "\n[[features]]\nname = \"a\"\n"},
        {"providers as an array of tables", "[[model_providers]]\nname = \"b\"\n", providers_not_table,
         reset_line + "\n[[model_providers]]\nname = \"b\"\n"},
        {"providers as a value", "model_providers = \"x\"\n", providers_not_table,
         reset_line + "model_providers = \"x\"\n"},
        // Arrays of tables anywhere else are kept, nested ones too.
        {"arrays of tables in other tables",
         "[[hooks]]\nrun = \"a\"\n[[hooks]]\nrun = \"b\"\n[profiles.work]\nmodel = \"o4\"\n"
         "[[profiles.work.tools]]\nn = 1\n[features]\n[[features.list]]\nx = 1\n"
         "[model_providers.other]\nname = \"o\"\n[[model_providers.other.headers]]\nk = \"v\"\n",
         ours + "\n[[features.list]]\nx = 1\n\n[[hooks]]\nrun = \"a\"\n\n[[hooks]]\nrun = \"b\"\n"
                "\n[profiles.work]\nmodel = \"o4\"\n\n[[profiles.work.tools]]\nn = 1\n"
                "\n[model_providers.other]\nname = \"o\"\n\n[[model_providers.other.headers]]\nk = \"v\"\n",
         reset_line + "\n[[hooks]]\nrun = \"a\"\n\n[[hooks]]\nrun = \"b\"\n"
                      "\n[profiles.work]\nmodel = \"o4\"\n\n[[profiles.work.tools]]\nn = 1\n"
                      "\n[[features.list]]\nx = 1\n"
                      "\n[model_providers.other]\nname = \"o\"\n\n[[model_providers.other.headers]]\nk = \"v\"\n"},
        // A chosen profile would take the client away from the relay; the
        // profiles themselves stay.
        {"a chosen profile", "profile = \"work\"\n[profiles.work]\nmodel_provider = \"openai\"\n",
         ours + "\n[profiles.work]\nmodel_provider = \"openai\"\n",
         reset_line + "\n[profiles.work]\nmodel_provider = \"openai\"\n"},
        {"values of every kind", "n = nan\nh = 0xff\nd = 1979-05-27T07:32:00-08:00\nt = 07:32:00\ns = '''a\\b'''\n",
         test::expected_codex_config("gpt-6-sol", std::string(kOrigin)).insert(
             ours.find("\n[model_providers"), every_kind),
         reset_line + every_kind},
        {"a byte-order mark", "\xEF\xBB\xBFmodel = \"o3\"\nhide_agent_reasoning = true\n",
         test::expected_codex_config("gpt-6-sol", std::string(kOrigin)).insert(
             ours.find("\n[model_providers"), "hide_agent_reasoning = true\n"),
         reset_line + "hide_agent_reasoning = true\n"},
        {"CRLF line ends", "approval_policy = \"never\"\r\n[tui]\r\nnotifications = true\r\n",
         test::expected_codex_config("gpt-6-sol", std::string(kOrigin)).insert(
             ours.find("\n[model_providers"), "approval_policy = \"never\"\n") +
             "\n[tui]\nnotifications = true\n",
         reset_line + "approval_policy = \"never\"\n\n[tui]\nnotifications = true\n"},
        {"invalid TOML", "model = \n", unreadable, unreadable},
        {"a key given twice", "[tui]\nx = 1\n[tui]\nx = 2\n", unreadable, unreadable},
        {"not UTF-8", "# caf\xE9\nmodel = \"o3\"\n", unreadable, unreadable},
    };
    Sandbox box;
    std::vector<std::filesystem::path> written;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both commands start from the same earlier text; the reset is not applied to the enabled
        // result.
        auto enabled = merge_config(c.before, "gpt-6-sol", kOrigin);
        // Text and error message are folded into one string, so a single column of the table can
        // hold either. A refusal where text was expected then shows its message in the failure.
        EXPECT_EQ(enabled ? *enabled : enabled.error(), c.enabled);
        auto reset = reset_config(c.before);
        EXPECT_EQ(reset ? *reset : reset.error(), c.reset);
        for (const auto& [kind, text] : {std::pair{"enabled", enabled}, std::pair{"reset", reset}}) {
            // A refused merge has no text to hand to the second reader.
            if (!text) continue;
            // The count so far makes the name unique, and the kind in the name tells the Python
            // script which rule to apply. The first case gives 0.enabled.toml and 1.reset.toml.
            // Refused merges take no number, so after one of them the numbers no longer follow the
            // case order.
            written.push_back(box.root() / (std::to_string(written.size()) + "." + kind + ".toml"));
            test::put_file(written.back(), *text);
        }
    }

    // A second reader, Python's tomllib, finds the relay's settings in every
    // merged file, or none of them after the reset.
    std::string command = R"(python3 -c '
import sys, tomllib
for name in sys.argv[1:]:
    with open(name, "rb") as f:
        doc = tomllib.load(f)
    providers = doc.get("model_providers", {})
    custom = providers.get("custom") if isinstance(providers, dict) else None
    if name.endswith(".enabled.toml"):
        ok = doc["model"] == "gpt-6-sol" and custom == {"name": "custom", "base_url": "https://relay.test",
             "wire_api": "responses", "requires_openai_auth": True} and doc["features"]["goals"] is True
    else:
        features = doc.get("features", {})
        ok = custom is None and "model" not in doc and not (isinstance(features, dict) and "goals" in features)
    if not ok or doc["cli_auth_credentials_store"] != "file":
        print(name)
')";
    // The script and every path sit in single quotes for the shell, so the script itself may use
    // only double quotes. A single quote in it would end the argument early.
    for (const auto& path : written) command += " '" + path.string() + "'";
    // Errors go into the same pipe, so a Python traceback, or a python3 too old to have tomllib,
    // appears in the failure message instead of being lost.
    FILE* out = ::popen((command + " 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string complaints;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out)) complaints += buffer;
    // Both checks are needed. The script prints the name of a file with wrong settings but still
    // exits with 0, so only the output reveals it; a file that tomllib cannot parse raises an
    // error and a non-zero status. The pipe is read to its end before it is closed.
    EXPECT_EQ(::pclose(out), 0) << complaints;
    EXPECT_EQ(complaints, "");
}

TEST(CodexPaths, FollowHomeOrTheAccountDatabase) {
    Sandbox box;
    auto paths = codex_paths();
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->auth, box.home() / ".codex" / "auth.json");
    EXPECT_EQ(paths->config, box.home() / ".codex" / "config.toml");

    // The expected directory comes from the account database, which does not depend on HOME; the
    // Sandbox has pointed HOME at a temporary directory.
    passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    // The first pass sets HOME to an empty string and the second removes it; both have to fall
    // back to the account's directory. That is the real home of whoever runs the tests, so this
    // loop should only ask for paths and never write to them.
    for (std::optional<std::string> home : {std::optional<std::string>(""), std::optional<std::string>()}) {
        ScopedEnv unset("HOME", home);
        auto fallback = codex_paths();
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->config, std::filesystem::path(me->pw_dir) / ".codex" / "config.toml");
    }
}

TEST(AuthJson, HoldsOnlyTheKey) {
    // The exact bytes matter: two spaces of indent and no line end after the closing brace.
    EXPECT_EQ(auth_json("sk-relay-123"), "{\n  \"OPENAI_API_KEY\": \"sk-relay-123\"\n}");
    // The key a"b\c has to come out as a\"b\\c, so that a quote or backslash cannot break out of
    // the JSON string.
    EXPECT_EQ(auth_json("a\"b\\c"), "{\n  \"OPENAI_API_KEY\": \"a\\\"b\\\\c\"\n}");
    // The byte 0xFF cannot occur in UTF-8, so the key has no JSON form and an error is expected,
    // not a replaced character.
    EXPECT_EQ(auth_json("\xff"), core::err("无法生成认证配置。"));
}

// It has a member that kNewAuth lacks. Unlike config.toml, auth.json is replaced whole, and tokens
// left behind would show in the comparison.
const std::string kOldAuth = R"({"tokens":{"id_token":"x"}})";
// The model at the top level is the relay's to change; the one inside [profiles.work] is the
// user's and has to stay.
const std::string kOldConfig = "model = \"o3\"\n[profiles.work]\nmodel = \"o4\"\n";
const std::string kNewAuth = "{\n  \"OPENAI_API_KEY\": \"sk-relay-123\"\n}";
// 193 bytes, more than either size limit in the fault tests. A rollback that wrote this file anew
// would itself be cut short, so the old bytes can only survive if the file is left alone.
const std::string kBigAuth = "{\"tokens\":\"" + std::string(180, 't') + "\"}";

TEST(WriteCodex, FirstRunCreatesAPrivateDirectoryAndBothFiles) {
    Sandbox box;
    // With no umask the modes below are the ones the code asked for, not ones narrowed by the
    // environment. The old mask is put back before the first ASSERT, which could otherwise leave
    // the test early with the mask still at 0.
    mode_t old_mask = ::umask(0);
    auto written = write_codex("sk-relay-123", "gpt-6-sol", kOrigin);
    ::umask(old_mask);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode_of(box.home() / ".codex"), 0700u);
    // The lock needs a check of its own, because tree() leaves it out while it is empty.
    EXPECT_EQ(mode_of(box.home() / ".codex/nurelo.lock"), 0600u);
    EXPECT_EQ(tree(box.home()), (Tree{{".codex", "dir"},
                                      {".codex/auth.json", "file:" + kNewAuth},
                                      {".codex/config.toml", "file:" + expected_config("gpt-6-sol")}}));
    EXPECT_EQ(mode_of(box.home() / ".codex/auth.json"), 0600u);
    EXPECT_EQ(mode_of(box.home() / ".codex/config.toml"), 0600u);
}

TEST(WriteCodex, ReplacesTheRelaysSettingsAndKeepsTheRest) {
    Sandbox box;
    // lay_out creates files with mode 0644, so the 0600 expected at the end shows that replacing a
    // file also narrows its mode.
    lay_out(box.home(), {{".codex/auth.json", "file:" + kOldAuth}, {".codex/config.toml", "file:" + kOldConfig}});
    ASSERT_TRUE(write_codex("sk-relay-123", "gpt-5.6-terra", kOrigin));
    EXPECT_EQ(tree(box.home()), (Tree{{".codex", "dir"},
                                      {".codex/auth.json", "file:" + kNewAuth},
                                      {".codex/config.toml", "file:" + expected_config("gpt-5.6-terra") +
                                                                 "\n[profiles.work]\nmodel = \"o4\"\n"}}));
    EXPECT_EQ(mode_of(box.home() / ".codex/auth.json"), 0600u);
    EXPECT_EQ(mode_of(box.home() / ".codex/config.toml"), 0600u);
}

// One failure: the tree to start from, what to break, and the message and tree expected
// afterwards. Shared by the tests of write_codex and reset_login_files.
struct FaultCase {
    const char* name;
    Tree before;
    // In bytes, for each file written while the command runs.
    rlim_t size_limit;  // 0: none
    std::string message;
    Tree after;
};

// Edits a copy of the tree: an empty string removes an entry, anything else adds or overwrites it.
// with(kPresent, {{".codex/auth.tandrel.tmp", "dir"}}) is kPresent plus one folder.
Tree with(Tree base, const Tree& changes) {
    for (const auto& [name, what] : changes) {
        if (what.empty()) base.erase(name);
        else base[name] = what;
    }
    return base;
}

// Built from kOldAuth and kOldConfig when the program starts, so it has to stay below them in this
// file.
const Tree kPresent = {{".codex", "dir"},
                       {".codex/auth.json", "file:" + kOldAuth},
                       {".codex/config.toml", "file:" + kOldConfig}};

TEST(WriteCodex, FailuresPutBothFilesBack) {
    const std::string temp = std::string(clients::files::kCreateTempFailed);
    // The two messages tell the stages apart: a folder under the temporary's name stops its
    // creation, while a size limit lets it be created and then cuts the write.
    const std::string replace = std::string(clients::files::kReplaceFailed);
    // The auth text is 36 bytes and the config text several hundred, so a
    // limit of 100 bytes lets the first write through and cuts the second.
    const FaultCase cases[] = {
        {"a folder where the auth temporary goes", with(kPresent, {{".codex/auth.tandrel.tmp", "dir"}}), 0, temp,
         with(kPresent, {{".codex/auth.tandrel.tmp", "dir"}})},
        {"a folder where the config temporary goes", with(kPresent, {{".codex/config.tandrel.tmp", "dir"}}), 0, temp,
         with(kPresent, {{".codex/config.tandrel.tmp", "dir"}})},
        {"a folder where the config temporary goes, on a first run", {{".codex/config.tandrel.tmp", "dir"}}, 0, temp,
         {{".codex", "dir"}, {".codex/config.tandrel.tmp", "dir"}}},
        {"config.toml is a directory", {{".codex/auth.json", "file:" + kOldAuth}, {".codex/config.toml", "dir"}}, 0,
         std::string(clients::files::kReadFailed),
         {{".codex", "dir"}, {".codex/auth.json", "file:" + kOldAuth}, {".codex/config.toml", "dir"}}},
        {"auth.json is a directory", {{".codex/auth.json", "dir"}}, 0, std::string(clients::files::kReadFailed),
         {{".codex", "dir"}, {".codex/auth.json", "dir"}}},
        {".codex is a file", {{".codex", "file:x"}}, 0, "无法创建 Codex 配置目录。", {{".codex", "file:x"}}},
        {"second write cut short on a first run", {}, 100, replace, {{".codex", "dir"}}},
        {"second write cut short", kPresent, 100, replace, kPresent},
        // Both new files are written before either replaces its target, so
        // a second one that cannot be written leaves the first unused.
        {"second write cut short after the first was written", with(kPresent, {{".codex/auth.json", "file:" + kBigAuth}}),
         100, replace, with(kPresent, {{".codex/auth.json", "file:" + kBigAuth}})},
        {"second write blocked, and a restore's name too",
         with(kPresent, {{".codex/config.tandrel.tmp", "dir"}, {".codex/auth.tandrel.restore.tmp", "dir"}}),
         0, temp,
         with(kPresent, {{".codex/config.tandrel.tmp", "dir"}, {".codex/auth.tandrel.restore.tmp", "dir"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // Done before the limit is set. The limit holds for the whole process, and laying out the
        // 193 bytes of kBigAuth would fail under it.
        lay_out(box.home(), c.before);
        core::Result<void> written;
        {
            // The inner block ends the limit before the checks, so that it covers the command
            // alone and not what the test framework may write.
            std::optional<FileSizeLimit> limit;
            // Built in place because FileSizeLimit cannot be copied. With a size of 0 the optional
            // stays empty and no limit is set.
            if (c.size_limit) limit.emplace(c.size_limit);
            written = write_codex("sk-relay-123", "gpt-6-sol", kOrigin);
        }
        EXPECT_EQ(outcome(written), c.message);
        // Comparing the whole tree also catches a temporary file left behind, not just a changed
        // target.
        EXPECT_EQ(tree(box.home()), c.after);
    }
}

// A config.toml that is a link to a dotfile is replaced in the dotfile's
// folder, and a failure there leaves the link, the dotfile's bytes and its
// mode exactly as they were, while auth.json comes back byte for byte.
TEST(Rollback, LeavesAFileItDidNotChangeExactlyAsItWas) {
    // The comment line is a marker: merging drops comments, so a dotfile that had been rewritten
    // would no longer match.
    const std::string dotfile = "model = \"o3\"\n# mine\n";
    struct Case {
        const char* name;
        // Chooses the command: true runs reset_login_files, false runs write_codex.
        bool reset;
        Tree before;
        std::string message;
    } cases[] = {
        {"enable: no temporary file beside the dotfile", false,
         {{".codex/auth.json", "file:" + kOldAuth}, {"dotfiles/codex.tandrel.tmp", "dir"}},
         std::string(clients::files::kCreateTempFailed)},
        {"enable: auth.json write fails", false, {{".codex/auth.tandrel.tmp", "dir"}},
         std::string(clients::files::kCreateTempFailed)},
        {"reset: no temporary file beside the dotfile", true,
         {{".codex/auth.json", "file:" + kOldAuth}, {"dotfiles/codex.tandrel.tmp", "dir"}},
         message(clients::files::kCreateTempFailed, kRolledBack)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        // The link's target is relative to .codex. Entries are created in name order, so the link
        // is made before the dotfile it points to, which symbolic links allow.
        Tree before = with(c.before, {{".codex", "dir"}, {"dotfiles/codex.toml", "file:" + dotfile},
                                      {".codex/config.toml", "link:../dotfiles/codex.toml"}});
        lay_out(box.home(), before);
        ::chmod((box.home() / "dotfiles/codex.toml").c_str(), 0640);
        // Checks the layout before the command runs. The dotfiles folder is created as a parent
        // without being listed, so it has to be added to the expected tree. The mode 0640 set just
        // before is neither the 0644 of put_file nor the 0600 of a newly written file, so a
        // replaced dotfile would show.
        ASSERT_EQ(tree(box.home()), with(before, {{"dotfiles", "dir"}}));
        const auto auth = box.home() / ".codex/auth.json", config = box.home() / ".codex/config.toml";
        // The stop callback succeeds at once, so only the blocked temporary can make the reset
        // fail.
        auto result = c.reset ? reset_login_files(auth, config, [] { return core::Result<void>{}; })
                              : write_codex("sk-relay-123", "gpt-6-sol", kOrigin);
        EXPECT_EQ(outcome(result), c.message);
        EXPECT_EQ(tree(box.home()), with(before, {{"dotfiles", "dir"}}));
        // Asked of the dotfile and not of config.toml, because mode_of does not follow links and
        // would give the mode of the link itself.
        EXPECT_EQ(mode_of(box.home() / "dotfiles/codex.toml"), 0640u);
    }
}

TEST(ResetLoginFiles, LeavesTheFileLoginAndNoRelaySettings) {
    const std::string reset_line = "cli_auth_credentials_store = \"file\"\n";
    // Each pair is the tree before and after. auth.json is gone afterwards, since removing it is
    // what ends the relay's login, and a first run still creates .codex with the reset line in it.
    const std::pair<Tree, Tree> cases[] = {
        {kPresent, {{".codex", "dir"}, {".codex/config.toml", "file:" + reset_line + "\n[profiles.work]\nmodel = \"o4\"\n"}}},
        {{}, {{".codex", "dir"}, {".codex/config.toml", "file:" + reset_line}}},
    };
    for (const auto& [before, after_reset] : cases) {
        Sandbox box;
        lay_out(box.home(), before);
        int stops = 0;
        auto reset = reset_login_files(box.home() / ".codex/auth.json", box.home() / ".codex/config.toml", [&] {
            ++stops;
            return core::Result<void>{};
        });
        EXPECT_TRUE(reset);
        // The client is stopped exactly once, even when there were no files to change.
        EXPECT_EQ(stops, 1);
        EXPECT_EQ(tree(box.home()), after_reset);
    }
}

TEST(ResetLoginFiles, FailuresPutBothFilesBack) {
    const std::string temp = std::string(clients::files::kCreateTempFailed);
    const std::string replace = std::string(clients::files::kReplaceFailed);
    // Returned by the test's own stop callback. It is expected back without the rollback suffix,
    // as no file has been changed by then.
    const std::string stuck = "客户端未能退出，请完全退出 ChatGPT / Codex 后重试。";
    // Both old files fit under a limit of 30 bytes; the 36-byte reset line does not.
    const Tree small = {{".codex", "dir"},
                        {".codex/auth.json", "file:{\"t\":\"0123456\"}"},
                        {".codex/config.toml", "file:model = \"o3\"\n"}};
    struct Case {
        FaultCase fault;
        bool stop_fails;
        // Expected calls of the stop callback. It is 0 where the reset has to refuse beforehand,
        // because a file cannot be read or the directory cannot be made, so the client is not
        // closed for nothing.
        int stops;
    } cases[] = {
        {{"client does not quit", kPresent, 0, stuck, kPresent}, true, 1},
        {{"config.toml is a directory", {{".codex/config.toml", "dir"}}, 0, std::string(clients::files::kReadFailed),
          {{".codex", "dir"}, {".codex/config.toml", "dir"}}},
         false, 0},
        {{"auth.json is a directory", {{".codex/auth.json", "dir"}}, 0, std::string(clients::files::kReadFailed),
          {{".codex", "dir"}, {".codex/auth.json", "dir"}}},
         false, 0},
        {{".codex is a file", {{".codex", "file:x"}}, 0, "无法创建客户端配置目录。", {{".codex", "file:x"}}}, false, 0},
        {{"a folder where the config temporary goes", with(kPresent, {{".codex/config.tandrel.tmp", "dir"}}), 0,
          message(temp, kRolledBack), with(kPresent, {{".codex/config.tandrel.tmp", "dir"}})},
         false, 1},
        {{"a folder where the config temporary goes, on a first run", {{".codex/config.tandrel.tmp", "dir"}}, 0,
          message(temp, kRolledBack), {{".codex", "dir"}, {".codex/config.tandrel.tmp", "dir"}}},
         false, 1},
        {{"write cut short", small, 30, message(replace, kRolledBack), small}, false, 1},
        // The new config.toml is written before auth.json is removed: a
        // write that fails leaves auth.json in place.
        {{"write cut short with a large auth.json", with(kPresent, {{".codex/auth.json", "file:" + kBigAuth}}), 30,
          message(replace, kRolledBack), with(kPresent, {{".codex/auth.json", "file:" + kBigAuth}})},
         false, 1},
        {{"write blocked, and a restore's name too",
          with(kPresent, {{".codex/config.tandrel.tmp", "dir"}, {".codex/auth.tandrel.restore.tmp", "dir"}}),
          0, message(temp, kRolledBack),
          with(kPresent, {{".codex/config.tandrel.tmp", "dir"}, {".codex/auth.tandrel.restore.tmp", "dir"}})},
         false, 1},
    };
    for (const auto& [c, stop_fails, expected_stops] : cases) {
        SCOPED_TRACE(c.name);
        Sandbox box;
        lay_out(box.home(), c.before);
        int stops = 0;
        // The return type is spelled out because the two returns, an error and an empty success,
        // would not deduce to one type.
        auto stop = [&]() -> core::Result<void> {
            ++stops;
            if (stop_fails) return core::err(stuck);
            return {};
        };
        core::Result<void> reset;
        {
            std::optional<FileSizeLimit> limit;
            if (c.size_limit) limit.emplace(c.size_limit);
            reset = reset_login_files(box.home() / ".codex/auth.json", box.home() / ".codex/config.toml", stop);
        }
        EXPECT_EQ(outcome(reset), c.message);
        // Checks the order of the steps: reading and preparing come before the stop, writing comes
        // after it.
        EXPECT_EQ(stops, expected_stops);
        EXPECT_EQ(tree(box.home()), c.after);
    }
}

TEST(ResetLoginFiles, APathWithoutADirectoryIsRefusedBeforeTheStop) {
    int stops = 0;
    // Empty paths have no parent directory, so there is nowhere to put a lock or a temporary file.
    // No Sandbox is needed, as the call has to end before it touches a file.
    auto reset = reset_login_files("", "", [&] {
        ++stops;
        return core::Result<void>{};
    });
    EXPECT_EQ(reset, core::err("无法定位客户端配置目录。"));
    EXPECT_EQ(stops, 0);
}

// A config.toml that is not TOML cannot be edited, but the reset is the way
// back: the bytes go aside under a name that says what they are, and the
// reset goes on as usual.
TEST(ResetLoginFiles, KeepsAnUnreadableConfigAsideAndResets) {
    Sandbox box;
    // The string after model is never closed before the line ends, which makes the whole file
    // invalid TOML.
    const std::string bad = "model = \"o3\n[profiles.work]\n";
    lay_out(box.home(), with(kPresent, {{".codex/config.toml", "file:" + bad}}));
    const auto config = box.home() / ".codex/config.toml";
    // The second run starts without auth.json, which the first one removed, and still has to
    // succeed.
    for (int run = 0; run < 2; ++run) {
        int stops = 0;
        ASSERT_TRUE(reset_login_files(box.home() / ".codex/auth.json", config, [&] {
            ++stops;
            return core::Result<void>{};
        }));
        EXPECT_EQ(stops, 1);
        // The first reset left a valid config.toml, so a broken one is put back. Its extra line
        // lets the two kept copies be told apart.
        if (run == 0) test::put_file(config, bad + "# again\n");
    }
    Tree after = tree(box.home());
    std::vector<std::string> kept;
    // Moves the kept copies out of the tree, since their names contain the current time and cannot
    // be written into an expected value. erase returns the next entry, so the loop steps forward
    // only when nothing was removed.
    for (auto it = after.begin(); it != after.end();) {
        if (it->first.starts_with(".codex/config.toml.invalid-")) {
            kept.push_back(it->second);
            // The broken file was laid out with mode 0644; the copy set aside has to be private.
            EXPECT_EQ(mode_of(box.home() / it->first), 0600u);
            it = after.erase(it);
        } else {
            ++it;
        }
    }
    // Two resets within the same second keep both files.
    std::sort(kept.begin(), kept.end());
    // Compared by content and not by name, because the names depend on whether both runs fell
    // within one second. After sorting, the shorter text comes first, as it is the beginning of
    // the other.
    EXPECT_EQ(kept, (std::vector<std::string>{"file:" + bad, "file:" + bad + "# again\n"}));
    // Nothing of the broken file is carried over, not even its [profiles.work] line; that survives
    // only in the copy set aside.
    EXPECT_EQ(after, (Tree{{".codex", "dir"}, {".codex/config.toml", "file:cli_auth_credentials_store = \"file\"\n"}}));
}

TEST(KeptAsidePath, NamesTheFileAndTheTimeAndNumbersATakenName) {
    Sandbox box;
    const auto config = box.home() / "config.toml";
    // A fixed UTC time whose month is the only part that needs no care with digits: hour 1, minute
    // 2 and second 3 have to be padded to 010203.
    const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{1} +
                    std::chrono::minutes{2} + std::chrono::seconds{3};
    EXPECT_EQ(kept_aside_path(config, at), box.home() / "config.toml.invalid-20261215T010203Z");
    test::put_file(box.home() / "config.toml.invalid-20261215T010203Z", "x");
    // With the plain name taken, numbering starts at 2, so an earlier copy is not overwritten.
    EXPECT_EQ(kept_aside_path(config, at), box.home() / "config.toml.invalid-20261215T010203Z-2");
}

// A temporary file of ours found under the lock was left by a writer that
// died: it is removed and the command goes on. A folder by that name is no
// leftover of ours and still stops the command (the fault tests above).
TEST(Leftovers, OfADeadWriterAreRemovedUnderTheLock) {
    // One leftover for each temporary name, in different states: partly written, empty, and a link
    // to nowhere. A check for existence that follows links would miss that last one.
    const Tree leftovers = {{".codex/auth.tandrel.tmp", "file:half"},
                            {".codex/config.tandrel.tmp", "file:"},
                            {".codex/auth.tandrel.restore.tmp", "file:r"},
                            {".codex/config.tandrel.restore.tmp", "link:/nonexistent"}};
    {
        Sandbox box;
        lay_out(box.home(), with(kPresent, leftovers));
        ASSERT_EQ(outcome(write_codex("sk-relay-123", "gpt-6-sol", kOrigin)), "<ok>");
        // The expected config comes from merge_config itself, whose text has its own tests above;
        // what counts here is that no leftover remains and both files are complete.
        EXPECT_EQ(tree(box.home()), (Tree{{".codex", "dir"},
                                          {".codex/auth.json", "file:" + kNewAuth},
                                          {".codex/config.toml", "file:" + *merge_config(kOldConfig, "gpt-6-sol", kOrigin)}}));
    }
    {
        // A new Sandbox, because write_codex has already cleared the leftovers in the first one.
        Sandbox box;
        lay_out(box.home(), with(kPresent, leftovers));
        ASSERT_EQ(outcome(reset_login_files(box.home() / ".codex/auth.json", box.home() / ".codex/config.toml",
                                            [] { return core::Result<void>{}; })),
                  "<ok>");
        // auth.json is missing from the expected tree because the reset removes it along with the
        // leftovers.
        EXPECT_EQ(tree(box.home()), (Tree{{".codex", "dir"}, {".codex/config.toml", "file:" + *reset_config(kOldConfig)}}));
    }
}

}  // namespace
}  // namespace tandrel::test::codex_files_test
