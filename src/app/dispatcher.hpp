#pragma once
// The one doorway between the page and the core: ten commands by exact name.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "app/services.hpp"

namespace tandrel::app {

// One command's outcome: compact JSON text on success, the message otherwise.
struct Answer {
    bool ok = false;
    std::string body;
};

using Responder = std::function<void(Answer)>;

class Dispatcher {
public:
    Dispatcher(Services services, AppState& state) : services_(services), state_(state) {}

    // False when `name` is none of the ten commands: the shell then answers
    // with its own not-found error. Asynchronous commands answer later, from a
    // worker thread; synchronous ones answer before this returns.
    bool dispatch(std::string_view name, nlohmann::json args, Responder respond);

    static bool is_command(std::string_view name);

private:
    Services services_;
    AppState& state_;
};

}  // namespace tandrel::app
