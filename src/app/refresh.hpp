#pragma once
// The refresh while signed in: the account and the key each client is set to
// now, fetched every interval (Settings::refresh_interval), at once when
// asked (the network came back, the machine woke, the user pressed 刷新, a
// sign-in or a client action ended), and less often after a failure. No GTK
// here: the window and the headless mode both run it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/dispatcher.hpp"
#include "app/events.hpp"
#include "app/figures.hpp"
#include "app/warnings.hpp"
#include "core/app_state.hpp"
#include "core/services.hpp"
#include "relay/storage.hpp"

namespace tandrel::app {

enum class Trigger {
    schedule,        // the interval passed
    network,         // the network came back
    wake,            // the machine woke up
    user,            // 刷新
    signed_in,       // a sign-in or a restored session
    client_changed,  // a client action ended: a client's key may be another now
};

// A refresh the user is looking at the answer of: it alerts nothing.
bool quiet(Trigger trigger);

enum class Outcome { refreshed, failed, session_gone };

struct RefreshResult {
    Outcome outcome = Outcome::failed;
    Figures figures;  // when refreshed
};

// The provisioning record the last refresh read, so that the keychain is
// asked again only when Codex holds another key.
struct ProvisionedCache {
    std::optional<relay::storage::ProvisionedKey> key;
};

// One refresh with the session's token, through the relay calls and their
// bounds. The Codex clients' key is the one the program provisioned, while
// auth.json holds it; Claude Code's is the key whose value its settings hold,
// found among the usable keys of the account's Claude groups. A client that
// is not set to the relay has no key in the figures.
RefreshResult refresh_once(const core::Services& sv, const std::string& token, ProvisionedCache& cache);

// The wait before the next refresh after `failures` failures in a row: the
// interval doubled each time, at most an hour (or the interval, if longer).
std::chrono::seconds next_wait(std::chrono::seconds interval, int failures);

// The user's commands that call the relay: no refresh starts while one runs.
bool calls_relay(std::string_view command);

class Refresher : public CommandObserver {
public:
    // Called on the refresher's thread, or on the thread that answered a
    // sign-in or sign-out.
    struct Hooks {
        std::function<void(const relay::Account&)> signed_in;  // what the sign-in answered
        std::function<void()> signed_out;                      // the user signed out
        std::function<void(const Figures&, Trigger)> refreshed;
        // The relay refused the session: signed out, as restore_session would.
        std::function<void(Trigger)> session_ended;
        std::function<void(const Alert&)> alert;
    };

    // `services` should hold a keychain that never prompts: nobody asked for
    // a refresh's keychain read. Each refresh's findings go to `events` as
    // the table's events (the account, each client's key, the session's end).
    Refresher(core::Services services, core::AppState& state, Events& events);
    ~Refresher() override;  // stops, after a refresh under way has ended
    Refresher(const Refresher&) = delete;
    Refresher& operator=(const Refresher&) = delete;

    // The thread starts; the hooks are those of whoever shows the figures.
    void start(Hooks hooks = {});
    // Refreshes at once, unless signed out.
    void refresh_now(Trigger trigger);

    void started(std::string_view name) override;
    void ended(std::string_view name, const Answer& answer) override;

private:
    using Clock = std::chrono::steady_clock;
    void run();
    void finish(std::unique_lock<std::mutex>& lock, Trigger trigger, const std::string& token, RefreshResult result);
    bool sign_out_locally(const std::string& token);

    core::Services services_;
    core::AppState& state_;
    Events& events_;
    Hooks hooks_;
    const std::chrono::seconds interval_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<Trigger> pending_;
    Clock::time_point due_ = Clock::time_point::max();  // signed out: never
    int failures_ = 0;
    int relay_commands_ = 0;   // the user's, running now
    std::uint64_t session_ = 0;  // raised by every sign-in and sign-out
    Warnings warnings_;
    ProvisionedCache provisioned_;
    std::thread thread_;
};

}  // namespace tandrel::app
