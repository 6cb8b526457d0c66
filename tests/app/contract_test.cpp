// The command table is the one description of the command surface: the
// page's types, the headless docs and the manual page must say what it says.
#include "app/contract.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "app/dispatcher.hpp"
#include "app/events.hpp"

namespace tandrel::test::contract_test {
namespace {

using namespace app;

// A file that cannot be opened reads as empty text, so it is the comparison or search in the
// calling test that fails.
std::string read(const std::string& relative) {
    std::ifstream in(std::string(NURELO_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Copied to std::string so that whole lists can be compared, in order as well as in content.
std::vector<std::string> table_names() {
    std::vector<std::string> names;
    for (auto n : Dispatcher::command_names()) names.emplace_back(n);
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Where a checked-in file and what the table writes differ: the lines
// between their common beginning and end, numbered, rather than both files.
::testing::AssertionResult same_file(const std::string& path, const std::string& written) {
    const std::string kept = read(path);
    if (kept == written) return ::testing::AssertionSuccess();
    const auto a = lines_of(kept), b = lines_of(written);
    std::size_t head = 0, tail = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
    auto result = ::testing::AssertionFailure() << path << " differs from the command table; run `make page-types`\n";
    for (std::size_t i = head; i < a.size() - tail; ++i) result << "- " << i + 1 << ": " << a[i] << "\n";
    for (std::size_t i = head; i < b.size() - tail; ++i) result << "+ " << i + 1 << ": " << b[i] << "\n";
    return result;
}

std::vector<std::string> table_events() {
    std::vector<std::string> names;
    for (auto n : event_names()) names.emplace_back(n);
    return names;
}

TEST(Contract, PageTypesAreTheTables) {
    const auto contract = command_contract();
    EXPECT_TRUE(same_file("ui/src/commands.ts", render_commands_ts(contract)));
    EXPECT_TRUE(same_file("ui/src/command-contract.json", render_contract_json(contract)));
}

TEST(Contract, ResultsAndArgumentsReadAsThePageUsesThem) {
    const auto contract = command_contract();
    auto find = [&](std::string_view name) {
        for (const auto& c : contract.commands)
            if (c.name == name) return c;
        ADD_FAILURE() << name;
        return CommandInfo{};
    };
    EXPECT_EQ(find("restore_session").result, "Account | null");
    EXPECT_EQ(find("logout").result, "null");
    EXPECT_TRUE(find("logout").synchronous);
    EXPECT_EQ(find("list_group_keys").result, "ListedKey[]");
    const auto enable = find("enable_codex");
    ASSERT_EQ(enable.args.size(), 3u);
    EXPECT_EQ(enable.args[1].name, "keyId");
    EXPECT_TRUE(enable.args[1].optional);
    EXPECT_EQ(enable.args[1].type, "number");
    EXPECT_EQ(contract.records.at("AvailableKey"), "id: number; name: string; preview: string");
    // What the mocks check an answer by.
    EXPECT_EQ(find("restore_session").result_shape.dump(), R"({"nullable":{"record":"Account"}})");
    EXPECT_EQ(find("logout").result_shape.dump(), R"("null")");
    EXPECT_EQ(contract.all_record_shapes.at("EnableResult").dump(),
              R"({"balance":"figure","key_created":"boolean","key":{"record":"AvailableKey"},)"
              R"("launch_error":{"nullable":"string"},"desktop_client":"boolean"})");
    // The page itself checks only what events bring.
    EXPECT_FALSE(contract.record_shapes.contains("EnableResult"));
}

TEST(Contract, EventsAreTypedAndShapedFromTheirRecords) {
    const auto contract = command_contract();
    std::map<std::string, std::string> data;
    for (const auto& e : contract.events) data[e.name] = e.data;
    EXPECT_EQ(data, (std::map<std::string, std::string>{
                        {"account", "Account"},
                        {"client_key", "ClientKey"},
                        {"session_ended", "null"},
                        {"shell_error", "string"}}));
    EXPECT_EQ(contract.records.at("ClientKey"), "platform: string; key: ListedKey | null; usable: boolean");
    // What the page checks: an integer id, figures that may be null, an expiry that may be absent.
    EXPECT_EQ(contract.event_shapes.dump(), R"({"account":{"record":"Account"},"client_key":{"record":"ClientKey"},)"
                                            R"("session_ended":"null","shell_error":"string"})");
    EXPECT_EQ(contract.record_shapes.at("ListedKey").dump(),
              R"({"id":"integer","name":"string","preview":"string","quota":"figure","quota_used":"figure",)"
              R"("expires_at":{"nullable":"string"}})");
    EXPECT_EQ(contract.record_shapes.at("ClientKey").dump(),
              R"({"platform":"string","key":{"nullable":{"record":"ListedKey"}},"usable":"boolean"})");
}

// The headless guide's table of events names each event of the table, in
// its order; so does the manual page's paragraph on --events.
TEST(Contract, HeadlessGuideAndManualPageListEveryEvent) {
    const std::string guide = read("docs/headless.md");
    const auto section = guide.find("## Events");
    ASSERT_NE(section, std::string::npos);
    std::istringstream lines(guide.substr(section, guide.find("\n## ", section + 1) - section));
    std::vector<std::string> names;
    const std::regex row(R"(^\| `([a-z_]+)` \|.*$)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, m, row)) names.push_back(m[1]);
    EXPECT_EQ(names, table_events());

    const std::string page = read("packaging/nurelo.1.scd");
    const auto from = page.find("The events are");
    ASSERT_NE(from, std::string::npos);
    const std::string paragraph = page.substr(from, page.find("\n\n", from) - from);
    names.clear();
    const std::regex bold(R"(\*([a-z_]+)\*)");
    for (auto it = std::sregex_iterator(paragraph.begin(), paragraph.end(), bold); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1]);
    EXPECT_EQ(names, table_events());
}

// Each row of the headless guide's command table names one command of the
// table, in its order, and every argument the command takes.
TEST(Contract, HeadlessGuideListsEveryCommandWithItsArguments) {
    const std::string guide = read("docs/headless.md");
    const auto section = guide.find("## The commands");
    // Without the heading, substr would be given npos and throw.
    ASSERT_NE(section, std::string::npos);
    std::istringstream lines(guide.substr(section));
    std::vector<std::string> names;
    std::map<std::string, std::string> rows;
    // The first group is the backquoted name in the first cell, the second the rest of the row. A
    // header or separator line without such a cell does not match and is skipped.
    const std::regex row(R"(^\| `([a-z_]+)` \|(.*)$)");
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, row)) {
            names.push_back(m[1]);
            rows[m[1]] = m[2];
        }
    }
    EXPECT_EQ(names, table_names());
    // rows[c.name] makes an empty row for a command the guide lacks, so each of its arguments is
    // reported as missing too.
    for (const auto& c : command_contract().commands)
        for (const auto& a : c.args)
            EXPECT_NE(rows[c.name].find("`" + a.name + "`"), std::string::npos) << c.name << " " << a.name;
}

// The manual page's list of commands is written from the table when the page
// is built: its source holds only the line that stands for the list, and the
// page that the build wrote names every command and argument of the table.
TEST(Contract, ManualPageListsTheTablesCommandsAndArguments) {
    const auto contract = command_contract();
    const std::string source = read("packaging/nurelo.1.scd");
    const auto page = render_manual_page(contract, source);
    ASSERT_TRUE(page);
    const std::string list = page->substr(source.find(kManualCommandsLine));
    EXPECT_EQ(list.find("- *login* _email_ _password_ _rememberCredentials_\n- *restore_session*\n"), 0u);
    EXPECT_NE(list.find("\n- *check_connection* _platform_ [_keyId_] [_model_]\n"), std::string::npos);

    EXPECT_FALSE(render_manual_page(contract, "no list\n"));
    const std::string twice = std::string(kManualCommandsLine) + "\n\n" + std::string(kManualCommandsLine) + "\n";
    EXPECT_FALSE(render_manual_page(contract, twice));

    std::ifstream in(std::string(NURELO_BINARY_DIR) + "/nurelo.1", std::ios::binary);
    ASSERT_TRUE(in) << "the build writes nurelo.1";
    std::ostringstream built;
    built << in.rdbuf();
    const std::string roff = built.str();
    std::size_t from = 0;
    for (const auto& c : contract.commands) {
        const auto at = roff.find("\\fB" + c.name + "\\fR", from);
        ASSERT_NE(at, std::string::npos) << c.name << " in table order";
        from = at;
        for (const auto& a : c.args)
            EXPECT_NE(roff.substr(at, roff.find('\n', at) - at).find("\\fI" + a.name + "\\fR"), std::string::npos)
                << c.name << " " << a.name;
    }
}

}  // namespace
}  // namespace tandrel::test::contract_test
