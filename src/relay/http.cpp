#include "relay/http.hpp"

#include "core/json.hpp"
#include "core/json_nesting.hpp"
#include "core/text.hpp"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/embedded.hpp"
#include "core/handle.hpp"
#include "core/os/proxy.hpp"

namespace tandrel::core::embedded {
core::EmbeddedTable roots();  // Mozilla's root certificates, one PEM file an entry
}

namespace tandrel::relay {

using json = nlohmann::json;

// What each new TLS context of a client gets; outside the anonymous
// namespace, as the client's own state holds one.
struct TlsSetup {
    X509_STORE* store;
    bool key_log;
};

namespace {

constexpr std::string_view kRequestFailed = "中转站请求失败。";

void init_curl_once() {
    // Thread-safe by the rules of local statics; never cleaned up, as other
    // commands may still be running when the process ends.
    static const bool done = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
    (void)done;
}

// ---- trust -------------------------------------------------------------

// Every certificate of a PEM text, added to `store`.
void add_pem(X509_STORE* store, std::string_view pem) {
    const core::Handle<BIO, BIO_free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return;
    while (const core::Handle<X509, X509_free> cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)})
        X509_STORE_add_cert(store, cert.get());  // takes its own reference
    // The end of the text and repeated roots leave errors on this thread's
    // queue, where a later handshake would find them.
    ERR_clear_error();
}

// The built-in roots plus the developer CA (its PEM text; empty: none),
// parsed once per process and shared by every client: parsing 140 roots for
// every connection cost more than the rest of a short command. A store is
// safe to share between threads; each handshake takes its own reference.
X509_STORE* trust_store(const std::string& extra_pem) {
    static std::mutex mutex;
    static std::map<std::string, core::Handle<X509_STORE, X509_STORE_free>> stores;  // by developer CA text
    std::lock_guard lock(mutex);
    auto& store = stores[extra_pem];
    if (!store) {
        store.reset(X509_STORE_new());
        if (!store) return nullptr;
        for (const core::EmbeddedFile& f : core::embedded::roots()) add_pem(store.get(), f.bytes);
        add_pem(store.get(), extra_pem);
    }
    return store.get();
}

std::string read_extra_ca(const core::Settings& settings) {
    if (settings.extra_ca_file.empty()) return {};
    // An unreadable developer CA adds nothing; a relay that needs it then
    // fails its TLS check like any other untrusted peer.
    std::ifstream in(settings.extra_ca_file, std::ios::binary);
    return in ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) : std::string();
}

// Called by libcurl for every new TLS context, after its own set-up.
CURLcode on_tls_context(CURL*, void* ssl_ctx, void* user) {
    const auto& tls = *static_cast<const TlsSetup*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (!tls.store) return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(ctx, tls.store);
    // libcurl writes every TLS secret to the file named by SSLKEYLOGFILE;
    // only developer builds let it.
    if (!tls.key_log) SSL_CTX_set_keylog_callback(ctx, nullptr);
    return CURLE_OK;
}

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

// An answer is read whole; one this large is no answer of the relay's.
constexpr std::size_t kMaxBody = std::size_t{64} << 20;

using Clock = std::chrono::steady_clock;

// What arrived of one exchange. The head counts as arrived once the blank
// line after a final (non-1xx) status line has been seen.
struct Exchange {
    CURL* easy = nullptr;
    std::chrono::milliseconds stall_limit{};
    std::size_t max_body = kMaxBody;
    int sends = 0;
    bool final_status = false;
    bool head_done = false;
    bool stalled = false;
    bool too_large = false;
    std::optional<Clock::time_point> last_byte;  // set once connected
    std::string body;

    void heard() { last_byte = Clock::now(); }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    ex.heard();
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        ex.final_status = space != std::string_view::npos && space + 1 < line.size() && line[space + 1] != '1';
        ex.head_done = false;
    } else if ((line == "\r\n" || line == "\n") && ex.final_status) {
        ex.head_done = true;
    }
    return size * count;
}

// libcurl sends a request again, unasked, when a reused connection closes
// before any answer; a request that the relay may have acted on (a created
// key) must not go out twice, so the second attempt is refused.
int on_send(void* user, char*, char*, int, int) {
    auto& ex = *static_cast<Exchange*>(user);
    if (!ex.last_byte) ex.heard();
    return ++ex.sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    ex.heard();
    const std::size_t n = size * count;
    if (n > ex.max_body - ex.body.size()) {
        ex.too_large = true;
        return 0;  // ends the transfer
    }
    // Doubling as the string would, but never past the bound: a body near it
    // would otherwise be copied into twice its size.
    if (const std::size_t need = ex.body.size() + n; need > ex.body.capacity())
        ex.body.reserve(std::min(ex.max_body, std::max(need, 2 * ex.body.capacity())));
    ex.body.append(data, n);
    return n;
}

// Called about once a second while nothing arrives. Once the connection is
// made, a peer that sends nothing for the stall limit has stopped answering;
// one that keeps sending, however slowly, is waited for.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& ex = *static_cast<Exchange*>(user);
    if (!ex.last_byte) {
        curl_off_t connected = 0;
        if (curl_easy_getinfo(ex.easy, CURLINFO_CONNECT_TIME_T, &connected) != CURLE_OK || connected <= 0) return 0;
        ex.heard();
    }
    if (Clock::now() - *ex.last_byte < ex.stall_limit) return 0;
    ex.stalled = true;
    return 1;
}

using HeaderList = core::Handle<curl_slist, curl_slist_free_all>;

// Appends `line`; false, with the list as it was, when there is no memory.
bool add_header(HeaderList& headers, const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return false;
    (void)headers.release();  // the same list, now headed by `grown`
    headers.reset(grown);
    return true;
}

// ---- the proxy ---------------------------------------------------------

// Whether the environment names a proxy for an https address, as libcurl
// reads it; then libcurl's own choice (no_proxy included) stands, as the
// terminal convention has it.
bool environment_names_proxy() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

// libcurl's name for a proxy scheme. A SOCKS 5 proxy is handed the relay's
// name, as GIO (and so the web view) does.
const char* curl_scheme(const std::string& scheme) {
    if (scheme == "http") return "http";
    if (scheme == "https") return "https";
    if (scheme == "socks5") return "socks5h";
    if (scheme == "socks4") return "socks4";
    return nullptr;
}

// The address libcurl is given for `server`; its user and password go
// separately, so they are never part of a text libcurl might show.
std::optional<std::string> proxy_address(const core::os::ProxyServer& server) {
    const char* scheme = curl_scheme(server.scheme);
    if (!scheme || server.host.empty() || server.port < 1 || server.port > 65535) return std::nullopt;
    const bool v6 = server.host.find(':') != std::string::npos;
    return std::string(scheme) + "://" + (v6 ? "[" + server.host + "]" : server.host) + ":" +
           std::to_string(server.port);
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
    core::Handle<CURL, curl_easy_cleanup> easy;
    std::string origin;
    std::string base_url;
    std::chrono::milliseconds stall_limit{};
    TlsSetup tls{};
};

HttpClient::HttpClient(const core::Settings& settings) : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->easy.reset(curl_easy_init());
    impl_->origin = settings.relay_origin;
    impl_->base_url = settings.relay_base_url();
    impl_->stall_limit = settings.stall_limit;
    impl_->tls = {trust_store(read_extra_ca(settings)), settings.tls_key_log};
}

HttpClient::~HttpClient() = default;

core::Result<HttpClient::Response> HttpClient::send(const Request& request) {
    CURL* easy = impl_->easy.get();
    if (!easy) return core::err(kConnectFailed);
    // Back to defaults for every request; the handle keeps its open
    // connections, so one command's requests share them.
    curl_easy_reset(easy);

    std::string url = (request.at_origin ? impl_->origin : impl_->base_url) + request.path;
    for (std::size_t i = 0; i < request.query.size(); ++i) {
        url += i == 0 ? '?' : '&';
        append_form_encoded(url, request.query[i].first);
        url += '=';
        append_form_encoded(url, request.query[i].second);
    }

    HeaderList headers;
    bool ok = true;
    if (!request.token.empty()) ok = ok && add_header(headers, "Authorization: Bearer " + request.token);
    if (!request.body.empty()) ok = ok && add_header(headers, "Content-Type: application/json");
    for (const auto& [name, value] : request.headers) {
        // A line break would start a header of the value's own making.
        if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return core::err(kConnectFailed);
        ok = ok && add_header(headers, name + ": " + value);
    }
    if (!ok) return core::err(kConnectFailed);

    Exchange ex;
    ex.easy = easy;
    ex.stall_limit = impl_->stall_limit;
    if (request.max_body > 0) ex.max_body = std::min(request.max_body, kMaxBody);
    const bool limited = request.time_limit.count() > 0;
    const auto started = Clock::now();
    const auto lookup_limit = limited ? std::min(impl_->stall_limit, request.time_limit) : impl_->stall_limit;
    CURLcode set = CURLE_OK;
    auto opt = [&](CURLoption option, auto value) {
        if (set == CURLE_OK) set = curl_easy_setopt(easy, option, value);
    };
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "https");
    opt(CURLOPT_NOSIGNAL, 1L);
    // Only the built-in roots (and the developer CA): never the system store.
    opt(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    opt(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    opt(CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
    opt(CURLOPT_SSL_CTX_DATA, &impl_->tls);
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    // No overall limit unless the request sets one: a slow answer that
    // keeps coming is waited for. A silent peer ends the call (on_progress);
    // keepalive probes notice one that has gone away without a word.
    opt(CURLOPT_TCP_KEEPALIVE, 1L);
    opt(CURLOPT_TCP_KEEPIDLE, 30L);
    opt(CURLOPT_TCP_KEEPINTVL, 15L);
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, on_progress);
    opt(CURLOPT_XFERINFODATA, &ex);
    // Refused at the head when the announced length is too large already.
    opt(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ex.max_body));
    // A proxy's CONNECT answer is not the relay's head.
    opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (headers) opt(CURLOPT_HTTPHEADER, headers.get());
    // Without a proxy in the environment, the desktop's settings are asked
    // for every request, so that one turned off is never used again. A
    // lookup that fails never falls back to a direct connection around the
    // proxy the desktop may name.
    std::string proxy;
    if (!environment_names_proxy()) {
        auto named = core::os::desktop_proxy_for(url, lookup_limit);
        if (!named) return core::err(kConnectFailed);
        if (*named) {
            auto address = proxy_address(**named);
            if (!address) return core::err(kConnectFailed);
            proxy = std::move(*address);
            if (!(*named)->user.empty() || !(*named)->password.empty()) {
                opt(CURLOPT_PROXYUSERNAME, (*named)->user.c_str());
                opt(CURLOPT_PROXYPASSWORD, (*named)->password.c_str());
            }
        }
        // An empty address is a direct connection.
        opt(CURLOPT_PROXY, proxy.c_str());
    }
    // The time limit counts the proxy lookup too.
    if (limited) {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        opt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, (request.time_limit - spent).count())));
    }
    if (request.method == "GET") {
        opt(CURLOPT_HTTPGET, 1L);
    } else {
        if (request.method != "POST") opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        opt(CURLOPT_POSTFIELDS, request.body.c_str());
    }
    opt(CURLOPT_PREREQFUNCTION, on_send);
    opt(CURLOPT_PREREQDATA, &ex);
    opt(CURLOPT_HEADERFUNCTION, on_header);
    opt(CURLOPT_HEADERDATA, &ex);
    opt(CURLOPT_WRITEFUNCTION, on_body);
    opt(CURLOPT_WRITEDATA, &ex);
    if (set != CURLE_OK) return core::err(kConnectFailed);

    // libcurl's own error text is never read: the message says all we show.
    // A peer that fell silent or sent too much was reached: its answer is
    // what could not be read.
    if (const CURLcode done = curl_easy_perform(easy); done != CURLE_OK) {
        const bool reached = ex.head_done || ex.stalled || ex.too_large || done == CURLE_FILESIZE_EXCEEDED;
        return core::err(reached ? kReadFailed : kConnectFailed);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return Response{status, std::move(ex.body)};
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
