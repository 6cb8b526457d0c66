#include "relay/models.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/json.hpp"
#include "core/json_nesting.hpp"
#include "core/os/proxy.hpp"
#include "relay/http.hpp"
#include "relay/keys.hpp"

namespace tandrel::relay::models {

namespace {

using json = nlohmann::json;

// A real list of models holds a handful of values per model; together with
// the bound on the body this keeps the parsed list to a few megabytes.
constexpr core::JsonLimits kListLimits{
    .max_nesting = 16,
    .max_values = 100000,
    .max_string = std::size_t{64} << 10,
};

// How long naming the proxy of a call that failed may take.
constexpr std::chrono::milliseconds kProxyNameLimit{2000};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

const char* first_set(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value) return value;
    return nullptr;
}

// The host of an origin ("https://host:port"), IPv6 without its brackets.
std::string host_of(std::string_view origin) {
    if (auto scheme = origin.find("://"); scheme != std::string_view::npos) origin.remove_prefix(scheme + 3);
    origin = origin.substr(0, origin.find('/'));
    if (origin.starts_with('[')) return std::string(origin.substr(1, origin.find(']') - 1));
    return std::string(origin.substr(0, origin.rfind(':') == std::string_view::npos ? origin.size() : origin.rfind(':')));
}

// `host` (an address) within `entry` ("10.0.0.0/8", "::1", "127.0.0.1").
bool address_matches(const std::string& host, std::string_view entry) {
    std::string net(entry.substr(0, entry.find('/')));
    int bits = -1;
    if (auto slash = entry.find('/'); slash != std::string_view::npos) bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
    for (int family : {AF_INET, AF_INET6}) {
        std::array<unsigned char, 16> a{}, n{};
        if (inet_pton(family, host.c_str(), a.data()) != 1 || inet_pton(family, net.c_str(), n.data()) != 1) continue;
        const int width = family == AF_INET ? 32 : 128;
        if (bits < 0 || bits > width) bits = width;
        for (int i = 0; i < bits; ++i) {
            const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
            if ((a[i / 8] & mask) != (n[i / 8] & mask)) return false;
        }
        return true;
    }
    return false;
}

// The no_proxy rule as curl reads it: "*", or entries separated by commas or spaces,
// each a name (its domain counts, a leading "." or not) or an address with
// or without a prefix length.
bool bypassed(const std::string& host, std::string_view no_proxy) {
    if (no_proxy == "*") return true;
    const bool address = host.find(':') != std::string::npos ||
                         host.find_first_not_of("0123456789.") == std::string::npos;
    std::string_view name = host;
    if (name.ends_with('.')) name.remove_suffix(1);
    while (!no_proxy.empty()) {
        const auto end = no_proxy.find_first_of(", \t");
        std::string_view entry = no_proxy.substr(0, end);
        no_proxy.remove_prefix(end == std::string_view::npos ? no_proxy.size() : end + 1);
        if (entry.empty()) continue;
        if (address) {
            if (address_matches(host, entry)) return true;
            continue;
        }
        if (entry.starts_with('.')) entry.remove_prefix(1);
        if (entry.ends_with('.')) entry.remove_suffix(1);
        if (entry.empty()) continue;
        if (equal_ignoring_case(name, entry)) return true;
        if (name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
            equal_ignoring_case(name.substr(name.size() - entry.size()), entry))
            return true;
    }
    return false;
}

// "http://user:secret@proxy:3128/" as "proxy:3128": the user and password
// are never shown.
std::string shown_proxy(std::string_view written) {
    if (auto scheme = written.find("://"); scheme != std::string_view::npos) written.remove_prefix(scheme + 3);
    written = written.substr(0, written.find('/'));
    if (auto at = written.rfind('@'); at != std::string_view::npos) written.remove_prefix(at + 1);
    return std::string(written);
}

}  // namespace

bool sendable_key(std::string_view key) {
    return !key.empty() && key.size() <= kMaxKeyBytes &&
           std::all_of(key.begin(), key.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string_view outcome_of_status(long status) {
    if (status >= 200 && status <= 299) return kOk;
    if (status == 401 || status == 403) return kKeyRefused;
    if (status == 402) return kNoBalance;
    if (status == 429) return kRateLimited;
    if (status >= 500) return kUnreachable;
    return kNoModelList;
}

std::optional<std::vector<bool>> read_list(std::string_view body, std::span<const std::string> wanted) {
    if (body.size() > kMaxListBytes || core::json_nesting(body) > kListLimits.max_nesting) return std::nullopt;
    auto parsed = core::parse_json(body, kListLimits);
    if (!parsed || !parsed->document.is_object()) return std::nullopt;
    const json& doc = parsed->document;
    if (auto more = doc.find("has_more"); more != doc.end() && more->is_boolean() && more->get<bool>())
        return std::nullopt;
    auto data = doc.find("data");
    if (data == doc.end() || !data->is_array() || data->size() > kMaxModels) return std::nullopt;
    std::vector<bool> listed(wanted.size(), false);
    for (const json& entry : *data) {
        if (!entry.is_object()) return std::nullopt;
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) return std::nullopt;
        const auto& text = id->get_ref<const std::string&>();
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (wanted[i] == text) listed[i] = true;
    }
    return listed;
}

std::optional<std::string> proxy_for(const std::string& url, std::chrono::milliseconds deadline) {
    // As libcurl reads the environment for an https address.
    if (const char* named = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})) {
        if (const char* no_proxy = first_set({"no_proxy", "NO_PROXY"}); no_proxy && bypassed(host_of(url), no_proxy))
            return std::nullopt;
        return shown_proxy(named);
    }
    auto desktop = core::os::desktop_proxy_for(url, deadline);
    if (!desktop || !*desktop) return std::nullopt;
    const auto& server = **desktop;
    const bool v6 = server.host.find(':') != std::string::npos;
    return (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port);
}

Answer ask(HttpClient& client, const core::Settings& settings, Form form, const Credentials& keys,
           std::span<const std::string> wanted) {
    Request request;
    request.method = "GET";
    request.at_origin = true;
    request.path = form == Form::openai ? "/models" : "/v1/models";
    if (form == Form::anthropic) {
        // Anthropic's list comes 20 to a page unless asked for more.
        request.query = {{"limit", "1000"}};
        request.headers.emplace_back("anthropic-version", kAnthropicVersion);
    }
    if (keys.bearer) request.token = *keys.bearer;
    if (keys.api_key) request.headers.emplace_back("x-api-key", *keys.api_key);
    request.time_limit = std::min(kTimeLimit, settings.stall_limit);
    request.max_body = kMaxListBytes;

    Answer answer;
    const auto start = std::chrono::steady_clock::now();
    auto response = client.send(request);
    if (!response) {
        // A head that came with a body that did not (too large, cut, too
        // slow) was an answer, but no list.
        if (response.error() == kReadFailed) {
            answer.outcome = kNoModelList;
        } else {
            answer.outcome = kUnreachable;
            answer.proxy = proxy_for(settings.relay_origin + request.path, kProxyNameLimit);
        }
        return answer;
    }
    answer.status = response->status;
    answer.latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    answer.outcome = outcome_of_status(response->status);
    if (answer.outcome == kOk) {
        auto listed = read_list(response->body, wanted);
        if (listed) answer.listed = std::move(*listed);
        else answer.outcome = kNoModelList;
    }
    return answer;
}

}  // namespace tandrel::relay::models
