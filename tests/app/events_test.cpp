// The core's events on their way out: the hub hands the table's events to
// the listener of the moment and drops everything else.
#include "app/events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::app {
namespace {

struct Recorder : Events {
    std::vector<std::string> lines;
    void emit(std::string_view name, const nlohmann::ordered_json& data) override {
        lines.push_back(std::string(name) + " " + data.dump());
    }
};

TEST(EventHub, HandsTheTablesEventsToTheListenerOfTheMomentOnly) {
    EventHub hub;
    Recorder first, second;
    emit(hub, table::kSessionEnded);  // nobody listens yet
    hub.listen(&first);
    emit(hub, table::kAccount, relay::Account{"a@example.com", 2.5});
    hub.emit("Account", nullptr);
    hub.emit("account ", nullptr);
    hub.emit("restore_session", nullptr);
    hub.listen(&second);
    emit(hub, table::kClientKey, ClientKey{"openai", std::nullopt, false});
    hub.listen(nullptr);
    emit(hub, table::kSessionEnded);
    EXPECT_EQ(first.lines, std::vector<std::string>{R"(account {"email":"a@example.com","balance":2.5})"});
    EXPECT_EQ(second.lines, std::vector<std::string>{R"(client_key {"platform":"openai","key":null,"usable":false})"});
}

TEST(EventHub, TheTestHooksTextIsOneJsonValueOrNothing) {
    EventHub hub;
    Recorder got;
    hub.listen(&got);
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    for (const std::string& bad : std::vector<std::string>{"", "{", "not json", R"({"a": 1} 2)", R"({"a": 1, "a": 2})", deep})
        emit_text(hub, "account", bad);
    emit_text(hub, "session_ended", " null ");
    emit_text(hub, "account", R"({"email": 5})");  // the page checks the data's type
    EXPECT_EQ(got.lines, (std::vector<std::string>{"session_ended null", R"(account {"email":5})"}));
}

}  // namespace
}  // namespace tandrel::app
