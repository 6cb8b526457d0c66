// The command surface: any command name with any argument value, through the
// real dispatcher and command table in a world where nothing real can be
// touched. Every dispatch answers exactly once, with JSON or a message.
#include <cstddef>
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>

#include "harmless_world.hpp"

using namespace tandrel;

namespace {

// The table's own names, and two it must not take.
const std::vector<std::string_view>& names() {
    static const std::vector<std::string_view> all = [] {
        auto n = app::Dispatcher::command_names();
        n.push_back("Login");
        n.push_back("");
        return n;
    }();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = test::harmless_world();
    if (size == 0) return 0;
    const std::string_view name = names()[data[0] % names().size()];
    auto args = nlohmann::json::parse(data + 1, data + size, nullptr, false);
    if (args.is_discarded()) return 0;

    auto answered = std::make_shared<std::promise<app::Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    bool taken = w.dispatcher.dispatch(name, args, [answered, count](app::Answer a) {
        if (count->fetch_add(1) != 0) __builtin_trap();  // answered twice
        answered->set_value(std::move(a));
    });
    if (taken != app::Dispatcher::is_command(name)) __builtin_trap();
    if (!taken) return 0;
    auto future = answered->get_future();
    // A dispatch that never answers hangs here, and libFuzzer's own time limit
    // reports it; a clock of our own would take a starved machine for a hang.
    app::Answer a = future.get();
    if (a.ok) {
        if (nlohmann::json::parse(a.body, nullptr, false).is_discarded()) __builtin_trap();
    } else if (a.body.empty()) {
        __builtin_trap();
    }
    return 0;
}
