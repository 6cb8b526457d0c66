/*
 * Lets through only events named in the table and hands them to the listener set at that moment.
 * Sending and changing the listener share one mutex.
 */
#include "app/events.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/json_nesting.hpp"

namespace tandrel::app {

std::vector<std::string_view> event_names() {
    return std::apply([](const auto&... event) { return std::vector<std::string_view>{event.name...}; },
                      table::kEvents);
}

bool is_event(std::string_view name) {
    const auto names = event_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

void EventHub::emit(std::string_view name, const nlohmann::ordered_json& data) {
    if (!is_event(name)) return;
    // Held while the listener runs, so listen waits for a delivery under way. The mutex is not
    // recursive: a listener must not call the hub from its emit.
    std::lock_guard g(mutex_);
    if (listener_) listener_->emit(name, data);
}

void EventHub::listen(Events* listener) {
    std::lock_guard g(mutex_);
    listener_ = listener;
}

void emit_text(Events& to, std::string_view name, std::string_view data) {
    auto parsed = core::parse_json(data, core::JsonLimits{.max_nesting = core::kMaxJsonNesting});
    if (!parsed || parsed->repeated_member || parsed->too_deep) return;
    to.emit(name, nlohmann::ordered_json(std::move(parsed->document)));
}

}  // namespace tandrel::app
