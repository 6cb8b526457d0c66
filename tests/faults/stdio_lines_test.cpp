// Hostile lines on the headless mode's input: nesting deep enough to exhaust
// the stack if the request were copied or written back (found by fuzzing),
// very long lines, bytes that are not text, members named twice. Each gets
// one answer; the program keeps serving and ends when its input does. And
// the other end: a reader of the answers that goes away.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

namespace tandrel::test::stdio_lines_test {
namespace {

constexpr const char* kBadRequest = "请求必须是带有字符串 cmd 的 JSON 对象。";

std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The longest request line that is read.
constexpr std::size_t kLineBound = std::size_t{1} << 20;

// `head`, then as many "x" as make the line `size` bytes long, then `tail`.
std::string padded(std::string_view head, std::string_view tail, std::size_t size) {
    return std::string(head) + std::string(size - head.size() - tail.size(), 'x') + std::string(tail);
}

TEST(HeadlessLines, HostileLinesGetOneAnswerEachAndTheProgramGoesOn) {
    World world(/*with_client=*/false);
    StdioChild program(NURELO_BIN, world.env());
    struct Case {
        const char* name;
        std::string line;
        json id;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"deep id", "{\"id\":" + deep(300000) + ",\"cmd\":\"logout\"}", nullptr, kBadRequest},
        {"deep arguments", "{\"id\":2,\"cmd\":\"logout\",\"args\":{\"x\":" + deep(300000) + "}}", 2, kBadRequest},
        {"deep command", "{\"id\":3,\"cmd\":" + deep(300000) + "}", 3, kBadRequest},
        {"nesting within reason", "{\"id\":4,\"cmd\":\"list_group_keys\",\"args\":{\"x\":" + deep(400) + "}}", 4,
         "命令 list_group_keys 的参数 groupId 无效：需要整数。"},
        {"brackets inside a string", "{\"id\":\"" + std::string(100000, '[') + "\",\"cmd\":\"nope\"}",
         std::string(100000, '['), "命令 nope 不存在。"},
        {"line at the bound", padded("{\"id\":6,\"cmd\":\"nope\",\"args\":{\"x\":\"", "\"}}", kLineBound), 6,
         "命令 nope 不存在。"},
        {"line past the bound", padded("{\"id\":7,\"cmd\":\"nope\",\"args\":{\"x\":\"", "\"}}", kLineBound + 1), nullptr,
         kBadRequest},
        {"not text", std::string("\xff\xfe{\x00\x01}", 6), nullptr, kBadRequest},
        // Like every reader of outside JSON: a member named twice is refused,
        // and the id is known when the request's own members are named once.
        {"member twice in the arguments", R"({"id":9,"cmd":"logout","args":{"a":1,"a":1}})", 9, kBadRequest},
        {"member twice in the request", R"({"id":10,"cmd":"logout","cmd":"logout"})", nullptr, kBadRequest},
        {"member twice in the id", R"({"id":{"a":1,"a":2},"cmd":"logout"})", nullptr, kBadRequest},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        program.send_lines(cases[i].line + "\n");
        const json ping = "ping-" + std::to_string(i);
        program.send({{"id", ping}, {"cmd", "list_available_groups"}, {"args", json::object()}});
        auto pong = program.answer(ping, 30s);
        ASSERT_TRUE(pong) << "the program stopped answering: " << program.standard_error().substr(0, 2000);
        EXPECT_EQ(pong->answer, (json{{"id", ping}, {"error", "请先登录。"}}));
    }
    auto status = program.finish(30s);
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program.standard_error().substr(0, 2000);

    // The hostile lines' answers, in the order of the lines: none of them
    // reaches a worker, so each is written before the next line is read.
    std::vector<json> answers;
    std::istringstream out(program.standard_output());
    for (std::string line; std::getline(out, line);) {
        json a = json::parse(line);
        if (!(a["id"].is_string() && a["id"].get<std::string>().starts_with("ping-"))) answers.push_back(a);
    }
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(answers[i], (json{{"id", cases[i].id}, {"error", cases[i].error}}));
    }
}

TEST(HeadlessLines, AHugeLineIsRefusedWithoutBeingHeld) {
    World world(/*with_client=*/false);
    StdioChild program(NURELO_BIN, world.env());
    program.send_lines(R"({"id":1,"cmd":"nope","args":{"x":")");
    const std::string piece(1u << 20, 'x');
    for (int i = 0; i < 300; ++i) program.send_lines(piece);
    program.send_lines("\"}}\n");
    auto next = program.call(2, "list_available_groups", json::object(), 60s);
    ASSERT_TRUE(next) << "no answer after the long line: " << program.standard_error().substr(0, 2000);
    EXPECT_EQ(*next, (json{{"id", 2}, {"error", "请先登录。"}}));
    const long peak = program.peak_kib();
    auto status = program.finish(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(program.standard_error(), "");
    std::istringstream out(program.standard_output());
    std::string first, second, more;
    std::getline(out, first);
    std::getline(out, second);
    EXPECT_EQ(json::parse(first), (json{{"id", nullptr}, {"error", kBadRequest}}));
    EXPECT_EQ(json::parse(second), *next);
    EXPECT_FALSE(std::getline(out, more));
    ASSERT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(peak, 128 * 1024) << "peak resident memory while reading a 300 MiB line, KiB";
#endif
}

TEST(HeadlessLines, TheReaderGoingAwayEndsTheProgramQuietly) {
    World world(/*with_client=*/false);
    StdioChild program(NURELO_BIN, world.env());
    program.close_output();
    // Its answer cannot be written: the program stops reading and ends by
    // itself, with no word and no death by a signal.
    program.send({{"id", 1}, {"cmd", "get_saved_credentials"}});
    for (int waited = 0; program.running() && waited < 500; ++waited) std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(program.running()) << "the program went on after its reader went away";
    auto status = program.finish(1s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << (WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status)) : "status " + std::to_string(WEXITSTATUS(*status)));
    EXPECT_EQ(program.standard_error(), "");
}

}  // namespace
}  // namespace tandrel::test::stdio_lines_test
