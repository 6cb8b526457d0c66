#pragma once
// The command table: each command's name, whether it runs on the
// dispatching thread, its arguments struct and its behaviour. The dispatcher
// runs it (dispatcher.cpp); its description for the page's types is made
// from it elsewhere (contract.cpp), so that the program does not carry it.
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/command_args.hpp"
#include "clients/check_connection.hpp"
#include "clients/claude.hpp"
#include "clients/client_config.hpp"
#include "clients/codex.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"
#include "relay/keys.hpp"
#include "relay/session.hpp"

namespace tandrel::app::table {

struct Context {
    const core::Services& sv;
    core::AppState& state;
};

template <class A, auto Behaviour>
struct Entry {
    using args = A;
    static constexpr auto behaviour = Behaviour;
    std::string_view name;
    bool synchronous;
};

// What a behaviour's Result holds.
template <class T>
struct result_of_command;
template <class T>
struct result_of_command<core::Result<T>> {
    using type = T;
};
template <class E>
using result_t = typename result_of_command<decltype(E::behaviour(std::declval<Context&>(),
                                                                   std::declval<typename E::args>()))>::type;

template <class A, auto Behaviour>
constexpr Entry<A, Behaviour> command(std::string_view name, bool synchronous) {
    return {name, synchronous};
}

inline constexpr bool kSync = true;
inline constexpr bool kAsync = false;

inline constexpr auto kCommands = std::tuple{
    command<LoginArgs, [](Context& c, LoginArgs a) {
        return relay::login(c.sv, c.state, a.email, a.password, a.remember_credentials);
    }>("login", kAsync),
    command<NoArgs, [](Context& c, NoArgs) { return relay::restore_session(c.sv, c.state); }>("restore_session", kAsync),
    command<NoArgs, [](Context& c, NoArgs) { return relay::logout(c.sv, c.state); }>("logout", kSync),
    command<NoArgs, [](Context& c, NoArgs) { return relay::get_saved_credentials(c.sv); }>("get_saved_credentials",
                                                                                           kSync),
    command<NoArgs, [](Context& c, NoArgs) { return relay::forget_saved_credentials(c.sv); }>(
        "forget_saved_credentials", kSync),
    command<NoArgs, [](Context& c, NoArgs) { return relay::list_available_groups(c.sv, c.state); }>(
        "list_available_groups", kAsync),
    command<GroupArgs, [](Context& c, GroupArgs a) { return relay::list_group_keys(c.sv, c.state, a.group_id); }>(
        "list_group_keys", kAsync),
    command<ClientActionArgs, [](Context& c, ClientActionArgs a) {
        return clients::codex::enable_codex(c.sv, c.state, a.group_id, a.key_id, a.model);
    }>("enable_codex", kAsync),
    command<ClientActionArgs, [](Context& c, ClientActionArgs a) {
        return clients::claude::configure_claude(c.sv, c.state, a.group_id, a.key_id, a.model);
    }>("configure_claude", kAsync),
    command<NoArgs, [](Context& c, NoArgs) { return clients::codex::reset_chatgpt_login(c.sv); }>(
        "reset_chatgpt_login", kAsync),
    command<PlatformArgs, [](Context& c, PlatformArgs a) {
        return clients::client_config::get_client_config(c.sv, a.platform);
    }>("get_client_config", kAsync),
    command<NoArgs, [](Context& c, NoArgs) { return clients::claude::restore_claude(c.sv); }>("restore_claude",
                                                                                           kAsync),
    command<CheckArgs, [](Context& c, CheckArgs a) {
        return clients::check_connection::check_connection(c.sv, c.state, a.platform, a.key_id, a.model);
    }>("check_connection", kAsync),
};

}  // namespace tandrel::app::table
