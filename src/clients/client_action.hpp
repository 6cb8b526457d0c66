#pragma once
// What the main action of either client tab (enable_codex, configure_claude)
// is given: a group, a key of it (none: have one made) and the model.
#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace tandrel::clients {

struct ClientActionArgs {
    std::int64_t group_id = 0;
    std::optional<std::int64_t> key_id = std::nullopt;
    std::string model;
};
constexpr auto describe(std::type_identity<ClientActionArgs>) {
    return core::record("ClientActionArgs", core::field("groupId", &ClientActionArgs::group_id),
                        core::field("keyId", &ClientActionArgs::key_id),
                        core::field("model", &ClientActionArgs::model));
}

}  // namespace tandrel::clients
