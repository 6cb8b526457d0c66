/*
 * Declares one call that takes a group, an optional key id and a model, and hands back a balance
 * and key that can be written as JSON.
 */
#pragma once
// Pointing Claude Code at the relay through its settings.json.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/message.hpp"
#include "app/services.hpp"
#include "relay/records.hpp"

namespace tandrel::claude {

struct ConfigureClaudeResult {
    double balance = 0;
    bool key_created = false;
    relay::AvailableKey key;
};

// Must stay in the struct's namespace, where argument-dependent lookup finds it.
void to_json(relay::ordered_json& j, const ConfigureClaudeResult& r);

Result<ConfigureClaudeResult> configure_claude(const Services& sv, AppState& state, std::int64_t group_id,
                                               std::optional<std::int64_t> key_id, const std::string& model);

}  // namespace tandrel::claude
