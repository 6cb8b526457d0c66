#pragma once
// The relay's model lists, asked with a key exactly as a client sends it:
// whether the relay takes the key, and which models it serves that key. The
// call goes to the relay's origin and nowhere else.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.hpp"

namespace tandrel::relay {

class HttpClient;

namespace models {

// What the relay's answer says, as the check reports it.
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kKeyRefused = "key_refused";
inline constexpr std::string_view kNoBalance = "no_balance";
inline constexpr std::string_view kRateLimited = "rate_limited";
inline constexpr std::string_view kNoModelList = "no_model_list";
inline constexpr std::string_view kUnreachable = "unreachable";

// The check's own bounds: a list of real models is a few kilobytes.
inline constexpr std::chrono::milliseconds kTimeLimit{10000};
inline constexpr std::size_t kMaxListBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxModels = 10000;

// Codex: GET <base_url>/models, the key as a bearer token. Claude Code:
// GET <ANTHROPIC_BASE_URL>/v1/models with anthropic-version, its
// ANTHROPIC_AUTH_TOKEN as a bearer token and its ANTHROPIC_API_KEY as
// x-api-key (both when both are set, as Claude Code sends them).
enum class Form { openai, anthropic };

struct Credentials {
    std::optional<std::string> bearer;   // Authorization: Bearer
    std::optional<std::string> api_key;  // x-api-key
};

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

struct Answer {
    std::string outcome;
    std::optional<std::int64_t> status;      // the HTTP status, when a head came
    std::optional<std::int64_t> latency_ms;  // until the answer was read whole
    // For each of the models asked about, whether the list names it; empty
    // unless the outcome is kOk.
    std::vector<bool> listed;
    // Unreachable through this proxy (host:port, never its user or password).
    std::optional<std::string> proxy;
};

// Whether a key can go into a header as it is: visible ASCII, and no longer
// than a real key.
bool sendable_key(std::string_view key);

// Asks the relay's list in `form` with `keys`, and which of `wanted` it names.
Answer ask(HttpClient& client, const core::Settings& settings, Form form, const Credentials& keys,
           std::span<const std::string> wanted);

// An answer's body read as a model list: {"data": [{"id": ...}, ...]} (both
// forms; Anthropic's may say "has_more": true, which is not the whole list).
// For each of `wanted`, whether the list names it; nothing when the body is
// not a whole list within the bounds.
std::optional<std::vector<bool>> read_list(std::string_view body, std::span<const std::string> wanted);

// What a status that is not 2xx says.
std::string_view outcome_of_status(long status);

// The proxy that a relay call to `url` goes through, by the rules of the
// relay client (the environment first, then the desktop's setting), as
// host:port; nothing for a direct connection or when the desktop does not
// answer within `deadline`.
std::optional<std::string> proxy_for(const std::string& url, std::chrono::milliseconds deadline);

}  // namespace models
}  // namespace tandrel::relay
