#pragma once
// The relay service's HTTPS JSON API. One HttpClient per command: its
// connections are reused by that command's requests and never by another's.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/message.hpp"
#include "core/os/https.hpp"
#include "core/settings.hpp"
#include "relay/records.hpp"

namespace tandrel::relay {

// An answer that is not what the relay's API says it sends.
inline constexpr std::string_view kUnrecognised = "中转站返回了无法识别的数据。";
// The two ways an exchange fails: no answer's head came, or its body could
// not be read whole.
inline constexpr std::string_view kConnectFailed = "无法连接到中转站，请检查网络后重试。";
inline constexpr std::string_view kReadFailed = "无法读取中转站响应。";

struct Request {
    std::string method = "GET";   // "GET" or "POST"
    std::string path;             // appended to relay_base_url, "/auth/me"
    std::string token;            // bearer token; empty: no Authorization header
    std::vector<std::pair<std::string, std::string>> query;  // in this order
    std::string body;             // compact JSON; empty: no body
    // For a call made as a client of the relay makes it: `path` is appended
    // to the origin instead, these headers go too (their values are
    // secrets), the exchange ends after `time_limit` (zero: none but the
    // stall limit) and a body over `max_body` bytes is not read (zero: the
    // general bound).
    bool at_origin = false;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::chrono::milliseconds time_limit{0};
    std::size_t max_body = 0;
};

class HttpClient {
public:
    explicit HttpClient(const core::Settings& settings);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Status and whole body of one exchange, or the transport/read message.
    struct Response {
        long status = 0;
        std::string body;
    };
    core::Result<Response> send(const Request& request);
    // Any other exchange of the command, with headers and bounds of its own
    // (a shorter overall limit, a smaller answer); the same trust, proxy and
    // connections, and the same two transport messages.
    core::Result<Response> send(const core::os::HttpsRequest& request, const core::os::HttpsLimits& limits);
    // What send(Request) allows: the stall limit, no overall limit, 64 MiB.
    core::os::HttpsLimits limits() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sends the request and decodes the envelope's payload as T (see records.hpp
// for the decoders); every failure is one of the fixed messages.
template <class T>
core::Result<T> request_json(HttpClient& client, const Request& request);

// What request_json does with an answer once it has arrived whole: the
// envelope rules on the HTTP status and the body, then the payload decoder.
template <class T>
core::Result<T> read_answer(long status, std::string_view body);

// The payloads of the relay's endpoints; defined in http.cpp.
extern template core::Result<LoginResponse> request_json<LoginResponse>(HttpClient&, const Request&);
extern template core::Result<Account> request_json<Account>(HttpClient&, const Request&);
extern template core::Result<std::vector<AvailableGroup>> request_json<std::vector<AvailableGroup>>(HttpClient&,
                                                                                              const Request&);
extern template core::Result<KeyPage> request_json<KeyPage>(HttpClient&, const Request&);
extern template core::Result<ApiKey> request_json<ApiKey>(HttpClient&, const Request&);
extern template core::Result<LoginResponse> read_answer<LoginResponse>(long, std::string_view);
extern template core::Result<Account> read_answer<Account>(long, std::string_view);
extern template core::Result<std::vector<AvailableGroup>> read_answer<std::vector<AvailableGroup>>(long, std::string_view);
extern template core::Result<KeyPage> read_answer<KeyPage>(long, std::string_view);
extern template core::Result<ApiKey> read_answer<ApiKey>(long, std::string_view);

}  // namespace tandrel::relay
