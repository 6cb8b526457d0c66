#pragma once
// The one doorway between the page and the core: the commands of its table,
// by exact name.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"

namespace tandrel::app {

// One command's outcome: compact JSON text on success, the message otherwise.
struct Answer {
    bool ok = false;
    std::string body;
};

using Responder = std::function<void(Answer)>;

// Told of every command the table runs: as it starts, on the dispatching
// thread, and as it answers, on whichever thread answers, before the caller
// has the answer.
class CommandObserver {
public:
    virtual ~CommandObserver() = default;
    virtual void started(std::string_view name) = 0;
    virtual void ended(std::string_view name, const Answer& answer) = 0;
};

class SerialLane;

class Dispatcher {
public:
    Dispatcher(core::Services services, core::AppState& state);
    ~Dispatcher();

    // False when `name` is none of the table's commands: the shell then answers
    // with its own not-found error. Asynchronous commands answer later, from a
    // worker thread; synchronous ones answer before this returns, unless the
    // lane below is in use.
    bool dispatch(std::string_view name, nlohmann::json args, Responder respond);

    // From now on the synchronous commands run one after another, in the order
    // they were dispatched, on a thread of their own and answer from there:
    // a window's event loop never waits on the keychain.
    void use_serial_lane();

    // One observer, set before the first command; it must outlive the
    // dispatcher's commands.
    void observe(CommandObserver* observer) { observer_ = observer; }
    // Where the core sends its events; the window or --stdio --events listens.
    EventHub& events() { return events_; }

    static bool is_command(std::string_view name);
    // The table's command names, in its order.
    static std::vector<std::string_view> command_names();

private:
    core::Services services_;
    core::AppState& state_;
    std::unique_ptr<SerialLane> lane_;
    CommandObserver* observer_ = nullptr;
    EventHub events_;
};

}  // namespace tandrel::app
