#pragma once
// The reference relay service: the relay's HTTPS JSON API under "/api/v1",
// served on 127.0.0.1 with a certificate from a CA made at start (or given).
// Tests start it in-process; the demo runs it as the program `relay-sim`.
//
// State (accounts, groups, keys) comes from a seed document:
//   {"accounts": [{"id", "email", "password", "balance", ...}],
//    "groups":   [{"id", "name", "platform", ...}],
//    "keys":     [{"id", "user_id", "key", "name", "group_id", "status",
//                  "expires_at", "quota", "quota_used", ...}]}
// Groups are offered to every account; a key belongs to the account whose
// "id" is its "user_id". Keys and groups are served with all their members as
// stored, so a seed can hold malformed records on purpose.
//
// The model lists, asked with a key rather than a session, at the origin:
// "GET /models" in OpenAI's form (`Authorization: Bearer KEY`) and
// "GET /v1/models" in Anthropic's (`x-api-key: KEY` or the bearer form,
// with `anthropic-version`; `limit` 1 to 1000, 20 by default, and
// "has_more"). A key's "models" (a list of ids) wins over its group's; a
// group without "models" has no list (404). A key that is unknown, not
// active or expired is refused (401); a key whose quota is spent or whose
// account's balance is not above 0, 402. A key's "models_status" (401, 402,
// 404, 429, ...) answers its lists with that status instead, so a seed can
// show each answer without faults set from a test.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace relay_sim {

using json = nlohmann::ordered_json;

// Endpoint names used for faults: "POST /auth/login", "GET /auth/me",
// "GET /groups/available", "GET /keys", "GET /keys/{id}", "POST /keys",
// "GET /models", "GET /v1/models".
struct Fault {
    std::optional<int> status;             // HTTP status of the answer
    std::optional<std::int64_t> code;      // replaces the envelope's "code"
    std::optional<std::string> message;    // replaces the envelope's "message"
    std::optional<std::string> body;       // raw body instead of the answer
    std::string content_type = "application/json";  // with `body`
    bool not_json = false;                 // an HTML error page instead
    bool close_before_answer = false;      // drop the connection, no head
    bool cut_body = false;                 // head and half the body, then drop
    bool stall = false;                    // send nothing until the client leaves
    bool stall_body = false;               // head and half the body, then nothing
    std::chrono::milliseconds trickle{0};  // the body in 8 pieces, this long apart
    std::uint64_t endless_body = 0;        // a chunked 200 of this many bytes: "[" and spaces
    std::chrono::milliseconds delay{0};    // before answering
    int skip = 0;                          // let this many requests through first
    int times = -1;                        // then apply to this many; -1: all
};

struct RecordedRequest {
    std::string method;
    std::string path;   // without the query, as sent: "/api/v1/keys"
    std::string raw_query;
    std::vector<std::pair<std::string, std::string>> query;    // decoded, in order
    std::vector<std::pair<std::string, std::string>> headers;  // names lower case
    std::string body;
    int remote_port = 0;  // the client's port: one per connection

    // The first value of a header (name in any case), or none.
    std::optional<std::string> header(std::string_view name) const;
};

struct Options {
    json seed = json::object();
    int port = 0;           // 0: any free port
    std::string ca_cert_pem;  // with ca_key_pem: issue from this CA instead of a new one
    std::string ca_key_pem;
    // Serve the control below, for tests that change the relay's state
    // from another process.
    bool control = false;
};

class Relay {
public:
    // Starts serving; throws std::runtime_error when it cannot.
    explicit Relay(Options options);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int port() const;
    std::string origin() const;      // "https://127.0.0.1:PORT"
    const std::string& ca_pem() const;  // the CA that issued the server certificate
    const std::string& ca_key_pem() const;

    void set_fault(const std::string& endpoint, Fault fault);
    void clear_faults();

    std::vector<RecordedRequest> requests() const;
    void clear_requests();

    // A token that signs in the account, as a login would give.
    std::string issue_token(const std::string& email);
    void revoke_tokens();

    // The current state, and a way to change it while serving.
    json state() const;
    void edit(const std::function<void(json& state)>& change);

    // With Options::control, the same from another process, over HTTPS with
    // this token in the header "X-Relay-Sim-Control" (never recorded, never
    // under /api/v1):
    //   POST /_control/patch          a JSON Patch (RFC 6902) of the state,
    //                                 e.g. [{"op":"replace","path":"/accounts/0/balance","value":3.5}]
    //   POST /_control/revoke-tokens  every session ends
    //   GET  /_control/requests       {"count": N}: the API requests served so far
    // Empty without Options::control.
    const std::string& control_token() const;

    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

json load_seed(const std::string& path);  // throws std::runtime_error

}  // namespace relay_sim
