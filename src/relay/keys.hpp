#pragma once
// Key groups and keys.
#include <cstdint>
#include <vector>

#include "app/app_state.hpp"
#include "app/message.hpp"
#include "app/services.hpp"
#include "relay/records.hpp"

namespace tandrel::relay {

Result<std::vector<AvailableGroup>> list_available_groups(const Services& sv, AppState& state);
Result<std::vector<AvailableKey>> list_group_keys(const Services& sv, AppState& state, std::int64_t group_id);

}  // namespace tandrel::relay
