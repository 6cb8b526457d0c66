#pragma once
// Sending one HTTPS request and reading its whole answer, which each
// operating system does with its own HTTP stack, trust and proxy settings:
// the backend the build chose defines it. The caller builds the request and
// reads the answer; the facility only carries them, within the bounds it is
// given.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/embedded.hpp"

namespace tandrel::core::os {

struct HttpsRequest {
    std::string method = "GET";
    std::string url;  // an https address; any other scheme is refused unsent
    // Sent as given, besides what the stack sends by itself (Host, the
    // body's length). A value may be a secret: it is never shown.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent with every method but GET and HEAD
};

// What one exchange may take. A redirect is never followed: it is the
// answer, as any other status is.
struct HttpsLimits {
    // Silence this long ends the exchange; a peer that keeps sending,
    // however slowly, is waited for. The same bound holds for finding the
    // proxy and for each step of reaching the peer (its name, the
    // connection, the proxy's tunnel, the TLS handshake).
    std::chrono::milliseconds stall{std::chrono::seconds(60)};
    // The whole exchange, the wait for a proxy included; none: no limit.
    std::optional<std::chrono::milliseconds> total;
    // The largest body taken; a larger one, announced or arriving, ends the
    // exchange.
    std::size_t max_answer = std::size_t{64} << 20;
};

struct HttpsAnswer {
    long status = 0;
    std::string body;
};

enum class HttpsFailure {
    // Not sent, or no answer's head came: the name, the connection, the
    // proxy (its lookup, its refusal), TLS and the peer's certificate (a
    // handshake that stalls included), a second sending of the request.
    not_answered,
    stalled,    // TLS with the peer was up, then it sent nothing for the stall limit
    timed_out,  // the total limit passed after the answer's head came
    too_large,  // the body is larger than max_answer
    cut_short,  // the answer's head came, then the connection ended early
};

// What a client trusts and may reveal, fixed when it is made.
struct HttpsSetup {
    EmbeddedTable roots;        // PEM certificates, every one trusted; nothing else is
    std::string extra_ca_file;  // PEM trusted besides them; empty: none; unreadable: adds nothing
    // TLS secrets may go to the file SSLKEYLOGFILE names (developer builds).
    bool key_log = false;
};

// One client per command: its requests share its connections, which no
// other client reuses. Each new connection goes through the proxy the
// environment and the desktop name at the moment it is made. A client may
// be used from any thread, one request at a time; concurrent calls wait for
// each other.
class HttpsClient {
public:
    virtual ~HttpsClient() = default;
    virtual std::expected<HttpsAnswer, HttpsFailure> send(const HttpsRequest& request, const HttpsLimits& limits) = 0;
};

std::unique_ptr<HttpsClient> make_https_client(const HttpsSetup& setup);

}  // namespace tandrel::core::os
