#pragma once
// Pointing the Codex client at the relay, and resetting its login.
#include <cstdint>
#include <optional>
#include <string>

#include "app/app_state.hpp"
#include "app/message.hpp"
#include "app/services.hpp"
#include "relay/records.hpp"

namespace tandrel::codex {

struct EnableResult {
    double balance = 0;
    bool key_created = false;
    relay::AvailableKey key;
    std::optional<std::string> launch_error;
};

struct ResetLoginResult {
    std::optional<std::string> launch_error;
};

void to_json(relay::ordered_json& j, const EnableResult& r);
void to_json(relay::ordered_json& j, const ResetLoginResult& r);

Result<EnableResult> enable_codex(const Services& sv, AppState& state, std::int64_t group_id,
                                  std::optional<std::int64_t> key_id, const std::string& model);
Result<ResetLoginResult> reset_chatgpt_login(const Services& sv);

}  // namespace tandrel::codex
