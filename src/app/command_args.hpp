#pragma once
// Each command's arguments as the page names them. A command's decoding, its
// entry in the page's types and its row in the docs' checks all come from
// these descriptions; adding an argument is adding a member here.
#include <cstdint>
#include <optional>
#include <string>

#include "core/record.hpp"

namespace tandrel::app {

struct NoArgs {};
constexpr auto describe(std::type_identity<NoArgs>) { return core::record("NoArgs"); }

struct LoginArgs {
    std::string email;
    std::string password;
    bool remember_credentials = false;
};
constexpr auto describe(std::type_identity<LoginArgs>) {
    return core::record("LoginArgs", core::field("email", &LoginArgs::email),
                        core::field("password", &LoginArgs::password),
                        core::field("rememberCredentials", &LoginArgs::remember_credentials));
}

struct GroupArgs {
    std::int64_t group_id = 0;
};
constexpr auto describe(std::type_identity<GroupArgs>) {
    return core::record("GroupArgs", core::field("groupId", &GroupArgs::group_id));
}

// The main action of either client tab: a group, a key of it (none: have one
// made) and the model.
struct ClientActionArgs {
    std::int64_t group_id = 0;
    std::optional<std::int64_t> key_id;
    std::string model;
};
constexpr auto describe(std::type_identity<ClientActionArgs>) {
    return core::record("ClientActionArgs", core::field("groupId", &ClientActionArgs::group_id),
                        core::field("keyId", &ClientActionArgs::key_id),
                        core::field("model", &ClientActionArgs::model));
}

struct PlatformArgs {
    std::string platform;
};
constexpr auto describe(std::type_identity<PlatformArgs>) {
    return core::record("PlatformArgs", core::field("platform", &PlatformArgs::platform));
}

// A check of a client's set-up: what its files say now, or a key of the
// account with the model the page has chosen.
struct CheckArgs {
    std::string platform;
    std::optional<std::int64_t> key_id;
    std::optional<std::string> model;
};
constexpr auto describe(std::type_identity<CheckArgs>) {
    return core::record("CheckArgs", core::field("platform", &CheckArgs::platform),
                        core::field("keyId", &CheckArgs::key_id), core::field("model", &CheckArgs::model));
}

}  // namespace tandrel::app
