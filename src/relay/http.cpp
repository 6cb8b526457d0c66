#include "relay/http.hpp"

#include "core/json.hpp"
#include "core/json_nesting.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/embedded.hpp"

namespace tandrel::core::embedded {
core::EmbeddedTable roots();  // Mozilla's root certificates, one PEM file an entry
}

namespace tandrel::relay {

using json = nlohmann::json;

namespace {

constexpr std::string_view kRequestFailed = "中转站请求失败。";

// An answer is read whole; one this large is no answer of the relay's.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;

// application/x-www-form-urlencoded, as browsers write forms.
void append_form_encoded(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
}

// ---- the envelope ------------------------------------------------------

// What one answer may make the reader hold, whatever its size: the
// documents are a page of 100 keys, a list of groups, one account. Text with
// more values, a longer string or deeper nesting than any reader of ours
// takes is no answer of the relay's. Together with the bound on the body,
// the parsed answer stays within about twice the body's size.
constexpr core::JsonLimits kAnswerLimits{
    .max_nesting = core::kMaxJsonNesting,
    .max_values = 250000,
    .max_string = std::size_t{4} << 20,
};

// Parses one JSON value of any kind (nothing but white space after it). An
// object that names a member twice arrives as a value no decoder accepts.
std::optional<json> parse_document(std::string_view text) {
    // Refused before the parser sees it: the parser keeps the text of a run
    // of brackets whole, so megabytes of them would be held twice over.
    if (core::json_nesting(text) > core::kMaxJsonNesting) return std::nullopt;
    auto parsed = core::parse_json(text, kAnswerLimits);
    if (!parsed) return std::nullopt;
    return std::move(parsed->document);
}

// Takes the text out of the document, which is not needed afterwards.
core::Message service_message(json& doc) {
    if (doc.is_object())
        if (auto it = doc.find("message"); it != doc.end() && it->is_string())
            if (auto& message = it->get_ref<std::string&>(); !core::text::is_blank(message)) return std::move(message);
    return core::Message(kRequestFailed);
}

// "code" counts only as a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> envelope_code(const json& doc) {
    auto it = doc.find("code");
    if (it == doc.end()) return std::nullopt;
    return core::json_int64(*it);
}

}  // namespace

struct HttpClient::Impl {
    std::unique_ptr<core::os::HttpsClient> https;
    std::string origin;
    std::string base_url;
    core::os::HttpsLimits limits;
};

HttpClient::HttpClient(const core::Settings& settings) : impl_(std::make_unique<Impl>()) {
    impl_->https = core::os::make_https_client({core::embedded::roots(), settings.extra_ca_file, settings.tls_key_log});
    impl_->origin = settings.relay_origin;
    impl_->base_url = settings.relay_base_url();
    // No overall limit: a slow answer that keeps coming is waited for.
    impl_->limits = {.stall = settings.stall_limit, .total = std::nullopt, .max_answer = kMaxBody};
}

HttpClient::~HttpClient() = default;

core::os::HttpsLimits HttpClient::limits() const { return impl_->limits; }

core::Result<HttpClient::Response> HttpClient::send(const Request& request) {
    core::os::HttpsRequest out{.method = request.method,
                               .url = (request.at_origin ? impl_->origin : impl_->base_url) + request.path,
                               .headers = {},
                               .body = request.body};
    for (std::size_t i = 0; i < request.query.size(); ++i) {
        out.url += i == 0 ? '?' : '&';
        append_form_encoded(out.url, request.query[i].first);
        out.url += '=';
        append_form_encoded(out.url, request.query[i].second);
    }
    if (!request.token.empty()) out.headers.emplace_back("Authorization", "Bearer " + request.token);
    if (!request.body.empty()) out.headers.emplace_back("Content-Type", "application/json");
    for (const auto& [name, value] : request.headers) {
        // A line break would start a header of the value's own making.
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return core::err(kConnectFailed);
        out.headers.emplace_back(name, value);
    }
    auto limits = impl_->limits;
    if (request.time_limit.count() > 0) limits.total = request.time_limit;
    if (request.max_body > 0) limits.max_answer = std::min(request.max_body, kMaxBody);
    return send(out, limits);
}

core::Result<HttpClient::Response> HttpClient::send(const core::os::HttpsRequest& request,
                                                   const core::os::HttpsLimits& limits) {
    auto answer = impl_->https->send(request, limits);
    // The transport's own error text is never seen: the message says all we
    // show. A peer that fell silent, sent too much or too little was
    // reached: its answer is what could not be read.
    if (!answer) return core::err(answer.error() == core::os::HttpsFailure::not_answered ? kConnectFailed : kReadFailed);
    return Response{answer->status, std::move(answer->body)};
}

namespace {

// The payload's texts are moved out of the document into the record.
template <class T>
core::Result<T> read_document(long status, json& doc) {
    if (status < 200 || status > 299) return std::unexpected(service_message(doc));
    json* payload = &doc;
    if (doc.is_object()) {
        if (const auto code = envelope_code(doc)) {
            if (*code != 0) return std::unexpected(service_message(doc));
            if (auto data = doc.find("data"); data != doc.end()) payload = &*data;
        }
    }
    T out;
    if (!decode_payload(*payload, out)) return core::err(kUnrecognised);
    return out;
}

}  // namespace

template <class T>
core::Result<T> read_answer(long status, std::string_view body) {
    std::optional<json> doc = parse_document(body);
    if (!doc) return core::err(kUnrecognised);
    return read_document<T>(status, *doc);
}

template <class T>
core::Result<T> request_json(HttpClient& client, const Request& request) {
    auto response = client.send(request);
    if (!response) return std::unexpected(std::move(response.error()));
    std::optional<json> doc = parse_document(response->body);
    // The text is not needed once parsed; the body and its document are the
    // two largest things an answer makes us hold, and only one at a time
    // should outlast the parse.
    std::string().swap(response->body);
    if (!doc) return core::err(kUnrecognised);
    return read_document<T>(response->status, *doc);
}

template core::Result<LoginResponse> request_json<LoginResponse>(HttpClient&, const Request&);
template core::Result<Account> request_json<Account>(HttpClient&, const Request&);
template core::Result<std::vector<AvailableGroup>> request_json<std::vector<AvailableGroup>>(HttpClient&, const Request&);
template core::Result<KeyPage> request_json<KeyPage>(HttpClient&, const Request&);
template core::Result<ApiKey> request_json<ApiKey>(HttpClient&, const Request&);

template core::Result<LoginResponse> read_answer<LoginResponse>(long, std::string_view);
template core::Result<Account> read_answer<Account>(long, std::string_view);
template core::Result<std::vector<AvailableGroup>> read_answer<std::vector<AvailableGroup>>(long, std::string_view);
template core::Result<KeyPage> read_answer<KeyPage>(long, std::string_view);
template core::Result<ApiKey> read_answer<ApiKey>(long, std::string_view);

}  // namespace tandrel::relay
