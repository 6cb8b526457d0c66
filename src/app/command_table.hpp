#pragma once
// The command table: each command's name, whether it runs on the
// dispatching thread, and the core function it is. The function's signature
// says the rest: what it takes, (const core::Services&, [core::AppState&],
// [const Args&]), and what it answers, core::Result<T>. The dispatcher runs
// it (dispatcher.cpp); its description for the page's types is made from it
// elsewhere (contract.cpp), so that the program does not carry it.
#include <string_view>
#include <tuple>

#include "app/args.hpp"
#include "clients/check_connection.hpp"
#include "clients/claude.hpp"
#include "clients/client_config.hpp"
#include "clients/codex.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"
#include "relay/keys.hpp"
#include "relay/session.hpp"

namespace tandrel::app::table {

// Holds references only, so it must not outlive the services and state behind it. The dispatcher
// builds one for each job, and a behaviour must not keep it after returning.
struct Context {
    const core::Services& sv;
    core::AppState& state;
};

// What a core function takes and answers, read from its type: one form for
// each of the four signatures a command may have.
template <class F>
struct Signature {
    static_assert(sizeof(F) == 0,
                  "a command's function takes (const core::Services&, [core::AppState&], [const Args&]) "
                  "and answers core::Result<T>");
};
template <class T>
struct Signature<core::Result<T> (*)(const core::Services&)> {
    using args = NoArgs;
    using result = T;
    template <auto F>
    static core::Result<T> call(Context& c, const NoArgs&) {
        return F(c.sv);
    }
};
template <class T>
struct Signature<core::Result<T> (*)(const core::Services&, core::AppState&)> {
    using args = NoArgs;
    using result = T;
    template <auto F>
    static core::Result<T> call(Context& c, const NoArgs&) {
        return F(c.sv, c.state);
    }
};
template <class T, class A>
struct Signature<core::Result<T> (*)(const core::Services&, const A&)> {
    using args = A;
    using result = T;
    template <auto F>
    static core::Result<T> call(Context& c, const A& a) {
        return F(c.sv, a);
    }
};
template <class T, class A>
struct Signature<core::Result<T> (*)(const core::Services&, core::AppState&, const A&)> {
    using args = A;
    using result = T;
    template <auto F>
    static core::Result<T> call(Context& c, const A& a) {
        return F(c.sv, c.state, a);
    }
};

template <auto Function>
struct Entry {
    using signature = Signature<decltype(Function)>;
    using args = typename signature::args;
    using result = typename signature::result;
    static core::Result<result> run(Context& c, const args& a) { return signature::template call<Function>(c, a); }
    std::string_view name;
    bool synchronous;
};

template <auto Function>
constexpr Entry<Function> command(std::string_view name, bool synchronous) {
    return {name, synchronous};
}

// Without the serial lane, a slow synchronous behaviour holds up the thread that dispatched it.
inline constexpr bool kSync = true;
inline constexpr bool kAsync = false;

inline constexpr auto kCommands = std::tuple{
    command<&relay::login>("login", kAsync),
    command<&relay::restore_session>("restore_session", kAsync),
    command<&relay::logout>("logout", kSync),
    command<&relay::get_saved_credentials>("get_saved_credentials", kSync),
    command<&relay::forget_saved_credentials>("forget_saved_credentials", kSync),
    command<&relay::list_available_groups>("list_available_groups", kAsync),
    command<&relay::list_group_keys>("list_group_keys", kAsync),
    command<&clients::codex::enable_codex>("enable_codex", kAsync),
    command<&clients::claude::configure_claude>("configure_claude", kAsync),
    command<&clients::codex::reset_chatgpt_login>("reset_chatgpt_login", kAsync),
    command<&clients::client_config::get_client_config>("get_client_config", kAsync),
    command<&clients::claude::restore_claude>("restore_claude", kAsync),
    command<&clients::check_connection::check_connection>("check_connection", kAsync),
};

}  // namespace tandrel::app::table
