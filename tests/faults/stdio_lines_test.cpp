// Hostile lines on the headless mode's input: nesting deep enough to exhaust
// the stack if the request were copied or written back (found by fuzzing),
// very long lines, bytes that are not text. Each gets one answer; the
// program keeps serving and ends when its input does.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <sstream>

#include "faults/stdio_child.hpp"
#include "faults/world.hpp"

namespace tandrel::faults {
namespace {

constexpr const char* kBadRequest = "请求必须是带有字符串 cmd 的 JSON 对象。";

std::string deep(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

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
        {"deep arguments", "{\"id\":2,\"cmd\":\"logout\",\"args\":{\"x\":" + deep(300000) + "}}", nullptr, kBadRequest},
        {"deep command", "{\"id\":3,\"cmd\":" + deep(300000) + "}", nullptr, kBadRequest},
        {"nesting within reason", "{\"id\":4,\"cmd\":\"list_group_keys\",\"args\":{\"x\":" + deep(400) + "}}", 4,
         "命令 list_group_keys 的参数 groupId 无效：需要整数。"},
        {"brackets inside a string", "{\"id\":\"" + std::string(100000, '[') + "\",\"cmd\":\"nope\"}",
         std::string(100000, '['), "命令 nope 不存在。"},
        {"long line", "{\"id\":6,\"cmd\":\"nope\",\"args\":{\"x\":\"" + std::string(16u << 20, 'x') + "\"}}", 6,
         "命令 nope 不存在。"},
        {"not text", std::string("\xff\xfe{\x00\x01}", 6), nullptr, kBadRequest},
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

}  // namespace
}  // namespace tandrel::faults
