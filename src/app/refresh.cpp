#include "app/refresh.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "clients/claude.hpp"
#include "clients/client_config.hpp"
#include "clients/codex.hpp"
#include "clients/files.hpp"
#include "core/json_nesting.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"
#include "relay/session.hpp"

namespace tandrel::app {

namespace {

using json = nlohmann::json;

constexpr std::chrono::seconds kLongestWait = std::chrono::hours(1);
constexpr long kUnauthorised = 401;
constexpr long kNotFound = 404;

constexpr std::array kRelayCommands = {
    std::string_view("login"),        std::string_view("restore_session"), std::string_view("list_available_groups"),
    std::string_view("list_group_keys"), std::string_view("enable_codex"),  std::string_view("configure_claude"),
};
// What may leave a client with another key than before.
constexpr std::array kClientCommands = {
    std::string_view("enable_codex"), std::string_view("configure_claude"), std::string_view("reset_chatgpt_login"),
    std::string_view("restore_claude"),
};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A part of one refresh: its value, or that the refresh failed or found the
// session gone.
template <class T>
struct Step {
    Outcome outcome = Outcome::refreshed;
    T value{};
};

// The file's bytes; none when it is absent or cannot be read.
clients::files::Snapshot read_present(const core::Result<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    auto bytes = clients::files::read_file(*path);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// A JSON object as the clients read their files (a byte-order mark allowed).
std::optional<json> parse_object(std::string_view body) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (body.starts_with(kByteOrderMark)) body.remove_prefix(kByteOrderMark.size());
    if (core::json_nesting(body) > core::kMaxJsonNesting) return std::nullopt;
    auto doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

std::optional<std::string> text_member(const json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string() || core::text::is_blank(it->get_ref<const std::string&>()))
        return std::nullopt;
    return it->get<std::string>();
}

// The key the Codex files hold while they point at the relay.
std::optional<std::string> codex_secret(const core::Services& sv) {
    auto paths = clients::codex::codex_paths();
    if (!paths) return std::nullopt;
    const auto config = read_present(paths->config);
    const auto auth = read_present(paths->auth);
    if (!auth) return std::nullopt;
    auto read = clients::client_config::read_codex(config, auth, sv.settings.relay_origin);
    if (!read || !read->relay) return std::nullopt;
    auto doc = parse_object(*auth);
    return doc ? text_member(*doc, "OPENAI_API_KEY") : std::nullopt;
}

// The token Claude Code's settings hold while they point at the relay.
std::optional<std::string> claude_secret(const core::Services& sv) {
    const auto settings = read_present(clients::claude::settings_path());
    if (!settings) return std::nullopt;
    auto read = clients::client_config::read_claude(settings, sv.settings.relay_origin);
    if (!read || !read->relay) return std::nullopt;
    auto doc = parse_object(*settings);
    if (!doc) return std::nullopt;
    auto env = doc->find("env");
    return env != doc->end() && env->is_object() ? text_member(*env, "ANTHROPIC_AUTH_TOKEN") : std::nullopt;
}

std::string preview_of(const std::string& secret) {
    relay::ApiKey shown;
    shown.key = secret;
    return relay::available(shown).preview;
}

ClientFigures client_key(std::string_view platform, const relay::ApiKey& key, bool usable) {
    relay::ListedKey listed = relay::listed(key);
    std::string preview = listed.preview;
    return ClientFigures{ClientKey{std::string(platform), std::move(listed), usable}, std::move(preview)};
}

ClientFigures lost_key(std::string_view platform, const std::string& secret) {
    return ClientFigures{ClientKey{std::string(platform), std::nullopt, false}, preview_of(secret)};
}

relay::Request get(std::string path, const std::string& token) {
    relay::Request request;
    request.method = "GET";
    request.path = std::move(path);
    request.token = token;
    return request;
}

Step<relay::Account> fetch_account(relay::HttpClient& client, const std::string& token) {
    auto answer = client.send(get("/auth/me", token));
    if (!answer) return {Outcome::failed};
    if (answer->status == kUnauthorised) return {Outcome::session_gone};
    auto account = relay::read_answer<relay::Account>(answer->status, answer->body);
    if (!account) return {Outcome::failed};
    return {Outcome::refreshed, std::move(*account)};
}

// The Codex clients' key: the provisioned one, while auth.json holds it.
Step<std::optional<ClientFigures>> codex_key(const core::Services& sv, relay::HttpClient& client,
                                         const std::string& token, ProvisionedCache& cache) {
    const auto secret = codex_secret(sv);
    if (!secret) return {};
    if (!cache.key || cache.key->secret != *secret) {
        auto stored = relay::storage::load<relay::storage::ProvisionedKey>(sv.keychain,
                                                                           relay::storage::kProvisioningItem);
        // A keychain that cannot be read now (locked, gone) leaves the line
        // out; the refresh itself stands.
        if (!stored) return {};
        cache.key = std::move(*stored);
    }
    if (!cache.key || cache.key->secret != *secret) return {};  // not a key the program set up
    const auto& provisioned = *cache.key;

    auto answer = client.send(get("/keys/" + std::to_string(provisioned.id), token));
    if (!answer) return {Outcome::failed};
    if (answer->status == kUnauthorised) return {Outcome::session_gone};
    if (answer->status == kNotFound) return {Outcome::refreshed, lost_key(relay::kPlatformOpenAI, *secret)};
    auto key = relay::read_answer<relay::ApiKey>(answer->status, answer->body);
    if (!key) return {Outcome::failed};
    const auto group = provisioned.group_id ? provisioned.group_id : key->group_id;
    const bool usable = key->id == provisioned.id && key->key == *secret && group &&
                        relay::usable_for_group(*key, *group);
    return {Outcome::refreshed, client_key(relay::kPlatformOpenAI, *key, usable)};
}

// Claude Code's key: the one its settings hold, among the usable keys of
// the account's Claude groups; not found there, it is no longer usable.
Step<std::optional<ClientFigures>> claude_key(const core::Services& sv, relay::HttpClient& client,
                                          const std::string& token) {
    const auto secret = claude_secret(sv);
    if (!secret) return {};
    auto groups_answer = client.send(get("/groups/available", token));
    if (!groups_answer) return {Outcome::failed};
    if (groups_answer->status == kUnauthorised) return {Outcome::session_gone};
    auto groups = relay::read_answer<std::vector<relay::AvailableGroup>>(groups_answer->status, groups_answer->body);
    if (!groups) return {Outcome::failed};
    for (const auto& group : *groups) {
        const auto platform = core::text::trim_white_space(group.platform);
        std::string lower(platform);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        if (lower != relay::kPlatformAnthropic) continue;
        auto keys = relay::get_group_keys(client, token, group.id);
        if (!keys) return {Outcome::failed};
        for (const auto& key : *keys)
            if (key.key == *secret) return {Outcome::refreshed, client_key(relay::kPlatformAnthropic, key, true)};
    }
    return {Outcome::refreshed, lost_key(relay::kPlatformAnthropic, *secret)};
}

std::int64_t seconds_now() { return relay::now_utc().seconds; }

}  // namespace

bool quiet(Trigger trigger) {
    return trigger == Trigger::user || trigger == Trigger::signed_in || trigger == Trigger::client_changed;
}

bool calls_relay(std::string_view command) { return among(kRelayCommands, command); }

std::chrono::seconds next_wait(std::chrono::seconds interval, int failures) {
    const auto longest = std::max(interval, kLongestWait);
    auto wait = interval;
    for (int i = 0; i < failures && wait < longest; ++i) wait *= 2;
    return std::min(wait, longest);
}

RefreshResult refresh_once(const core::Services& sv, const std::string& token, ProvisionedCache& cache) {
    relay::HttpClient client(sv.settings);
    auto account = fetch_account(client, token);
    if (account.outcome != Outcome::refreshed) return {account.outcome, {}};
    RefreshResult result{Outcome::refreshed, Figures{std::move(account.value), {}, seconds_now()}};
    auto codex = codex_key(sv, client, token, cache);
    if (codex.outcome != Outcome::refreshed) return {codex.outcome, {}};
    auto claude = claude_key(sv, client, token);
    if (claude.outcome != Outcome::refreshed) return {claude.outcome, {}};
    for (auto* found : {&codex.value, &claude.value})
        if (*found) result.figures.clients.push_back(std::move(**found));
    return result;
}

// ---- the refresher ------------------------------------------------------------

Refresher::Refresher(core::Services services, core::AppState& state, Events& events)
    : services_(services), state_(state), events_(events), interval_(services.settings.refresh_interval) {}

Refresher::~Refresher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void Refresher::start(Hooks hooks) {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    hooks_ = std::move(hooks);
    thread_ = std::thread([this] { run(); });
}

void Refresher::refresh_now(Trigger trigger) {
    {
        std::lock_guard lock(mutex_);
        // Two asked for before one ran: the user's look wins, so that a
        // refresh they asked for never alerts.
        if (!pending_ || quiet(trigger)) pending_ = trigger;
    }
    wake_.notify_all();
}

void Refresher::started(std::string_view name) {
    if (!calls_relay(name)) return;
    std::lock_guard lock(mutex_);
    ++relay_commands_;
}

void Refresher::ended(std::string_view name, const Answer& answer) {
    const bool signed_in = (name == "login" || name == "restore_session") && answer.ok && answer.body != "null";
    const bool signed_out = name == "logout" && answer.ok;
    std::optional<relay::Account> account;
    if (signed_in) {
        auto body = json::parse(answer.body, nullptr, false);
        relay::Account a;
        if (relay::decode_payload(body, a)) account = std::move(a);
    }
    {
        std::lock_guard lock(mutex_);
        if (calls_relay(name) && relay_commands_ > 0) --relay_commands_;
        if (signed_in || signed_out) {
            ++session_;
            warnings_.reset();
            failures_ = 0;
            due_ = Clock::time_point::max();
            pending_.reset();
        }
    }
    // Told before the new session's first refresh can be, so that whoever
    // shows the figures hears of the sign-in first.
    if (account && hooks_.signed_in) hooks_.signed_in(*account);
    if (signed_out && hooks_.signed_out) hooks_.signed_out();
    {
        std::lock_guard lock(mutex_);
        if (signed_in) pending_ = Trigger::signed_in;
        else if (answer.ok && among(kClientCommands, name) && !pending_) pending_ = Trigger::client_changed;
    }
    wake_.notify_all();
}

void Refresher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto ready = [&] { return stopping_ || pending_ || Clock::now() >= due_; };
        if (due_ == Clock::time_point::max()) wake_.wait(lock, ready);
        else wake_.wait_until(lock, due_, ready);
        if (stopping_) return;
        const Trigger trigger = pending_.value_or(Trigger::schedule);
        pending_.reset();
        const std::uint64_t session = session_;
        // Never beside a command of the user's that calls the relay.
        wake_.wait(lock, [&] { return stopping_ || relay_commands_ == 0; });
        if (stopping_) return;
        if (session != session_) continue;  // signed in or out meanwhile: that one's refresh is pending
        auto token = state_.copy_token();
        if (!token) {
            due_ = Clock::time_point::max();  // signed out: nothing runs until a sign-in
            continue;
        }
        lock.unlock();
        RefreshResult result = refresh_once(services_, *token, provisioned_);
        lock.lock();
        if (session != session_) continue;  // signed out or in meanwhile: these figures are not theirs
        finish(lock, trigger, *token, std::move(result));
    }
}

void Refresher::finish(std::unique_lock<std::mutex>& lock, Trigger trigger, const std::string& token,
                       RefreshResult result) {
    switch (result.outcome) {
    case Outcome::failed:
        // The figures already shown stay, with the time they were taken;
        // a refresh that failed is nobody's news.
        ++failures_;
        due_ = Clock::now() + next_wait(interval_, failures_);
        return;
    case Outcome::session_gone: {
        ++session_;
        warnings_.reset();
        failures_ = 0;
        due_ = Clock::time_point::max();
        lock.unlock();
        // A sign-in that came meanwhile keeps its session, and hears nothing.
        if (sign_out_locally(token)) {
            emit(events_, table::kSessionEnded);
            if (hooks_.session_ended) hooks_.session_ended(trigger);
            if (!quiet(trigger) && hooks_.alert) hooks_.alert(Warnings::session_ended());
        }
        lock.lock();
        return;
    }
    case Outcome::refreshed: {
        failures_ = 0;
        due_ = Clock::now() + interval_;
        auto alerts = warnings_.update(result.figures, relay::now_utc(), quiet(trigger));
        lock.unlock();
        emit(events_, table::kAccount, result.figures.account);
        for (const ClientFigures& client : result.figures.clients) emit(events_, table::kClientKey, client.key);
        if (hooks_.refreshed) hooks_.refreshed(result.figures, trigger);
        if (hooks_.alert)
            for (const Alert& alert : alerts) hooks_.alert(alert);
        lock.lock();
        return;
    }
    }
}

// As restore_session drops a session the relay refuses: the stored session
// goes (when it is still this one) and the slot empties.
bool Refresher::sign_out_locally(const std::string& token) {
    auto cleared = state_.clear_token_if(token);
    if (!cleared || !*cleared) return false;
    auto stored = relay::storage::load<relay::storage::Session>(services_.keychain, relay::storage::kSessionItem);
    if (stored && *stored && (*stored)->access_token == token)
        (void)relay::storage::remove(services_.keychain, relay::storage::kSessionItem);
    return true;
}

}  // namespace tandrel::app
