#pragma once
// The event table: what the core tells the page (or a script reading
// --stdio --events) without being asked, each event's name and the type of
// its data. The shells deliver them (events.hpp); their description for the
// page's types is made beside the commands' (contract.cpp).
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/record.hpp"
#include "relay/records.hpp"

namespace tandrel::app {

// The key a client is set to now, as the account's keys have it: none when
// it is no longer one of them; `usable` by the rules a key is chosen by.
struct ClientKey {
    std::string platform;  // "openai" for the Codex clients, "anthropic" for Claude Code
    std::optional<relay::ListedKey> key;
    bool usable = false;
};

constexpr auto describe(std::type_identity<ClientKey>) {
    return core::record("ClientKey", core::field("platform", &ClientKey::platform),
                        core::field("key", &ClientKey::key), core::field("usable", &ClientKey::usable));
}

namespace table {

template <class T>
struct Event {
    using data = T;  // void: the event carries null
    std::string_view name;
};

// The account (e-mail and balance) as the relay has it now.
inline constexpr Event<relay::Account> kAccount{"account"};
// One client's key and what it has left, one event a client.
inline constexpr Event<ClientKey> kClientKey{"client_key"};
// The relay no longer takes the session: the program has signed out.
inline constexpr Event<void> kSessionEnded{"session_ended"};
// A failure of the window's own, met outside any command of the page (the
// panel's 登录时启动, its 充值): the page's message line shows the text.
inline constexpr Event<std::string> kShellError{"shell_error"};

inline constexpr auto kEvents = std::tuple{kAccount, kClientKey, kSessionEnded, kShellError};

}  // namespace table
}  // namespace tandrel::app
