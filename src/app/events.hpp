#pragma once
// The core's events on their way out: an emitter that each way of showing
// them implements (the window's page, --stdio --events), and the hub that the
// core sends them to, which hands each to the listener of the moment.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "app/event_table.hpp"

namespace tandrel::app {

class Events {
public:
    virtual ~Events() = default;
    // From any thread. `name` is one of the table's; `data` is a value of
    // its data type, or null.
    virtual void emit(std::string_view name, const nlohmann::ordered_json& data) = 0;
};

bool is_event(std::string_view name);
// The table's event names, in its order.
std::vector<std::string_view> event_names();

// Drops what is not one of the table's events; with no listener, drops
// everything (nobody is looking). Each event reaches the listener whole, one
// at a time.
class EventHub final : public Events {
public:
    void emit(std::string_view name, const nlohmann::ordered_json& data) override;
    // The listener from now on, or none. Once this returns the one before is
    // never called again, so it may go away.
    void listen(Events* listener);

private:
    std::mutex mutex_;
    Events* listener_ = nullptr;
};

// An event of the table with its data, as the table types it.
template <class T>
void emit(Events& to, const table::Event<T>& event, const T& data) {
    const nlohmann::ordered_json j = data;
    to.emit(event.name, j);
}
inline void emit(Events& to, const table::Event<void>& event) { to.emit(event.name, nullptr); }

// An event given as text, for the developer builds' test hook: dropped when
// `data` is not one JSON value (nested no deeper than a message may be).
void emit_text(Events& to, std::string_view name, std::string_view data);

}  // namespace tandrel::app
