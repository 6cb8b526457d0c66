#include "relay_sim.hpp"

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "tls.hpp"

namespace relay_sim {

namespace {

constexpr std::string_view kPrefix = "/api/v1";

// The relay's answers that more than one endpoint gives.
constexpr std::string_view kSessionExpired = "登录已过期，请重新登录。";
constexpr std::string_view kBadRequest = "请求格式错误。";
constexpr std::string_view kBadParameter = "参数格式错误。";

struct Answer {
    int status = 200;
    json body;
    // Used for answers that are not JSON values, such as the HTML pages and a fault's own body.
    std::string raw;  // sent instead of `body` when set
    std::string content_type = "application/json";
};

Answer ok(json data) { return {200, json{{"code", 0}, {"message", "success"}, {"data", std::move(data)}}, {}, {}}; }

// The HTTP status is repeated as `code` in the body; a fault can later change either one without
// the other.
Answer fail(int status, std::string_view message) {
    return {status, json{{"code", status}, {"message", message}}, {}, {}};
}

// Two hex digits come out per byte, so 32 bytes give 64 characters. The high half goes first: byte
// 0xa7 becomes "a7".
std::string random_hex(std::size_t bytes) {
    std::string raw(bytes, '\0');
    // RAND_bytes reports success as exactly 1; anything else must not pass, or the zero-filled
    // buffer would become a predictable token.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("relay-sim: no random bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // `unsigned char` matters here: a signed byte above 0x7f would shift to a negative index into
    // `digits`.
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// UTC, always in the same fixed-width layout, which lets expired() compare times as plain strings.
std::string now_rfc3339() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    // The reentrant form is needed because several server threads can ask for the time at once.
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string lower(std::string s) {
    // The cast to unsigned char comes first because std::tolower is undefined for negative values,
    // which bytes above 0x7f would be where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Decodes one name or value of a query: "a%20b+c" gives "a b c". A percent sign without two hex
// digits after it is kept as it stands, so "100%" stays "100%" and malformed input raises no
// error.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own increment skips the percent sign.
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its value. Order and repeated
// names are kept, empty parts are dropped and a name without "=" gets an empty value: "a=1&&b"
// gives (a, 1) and (b, ""). Only the first "=" separates, so "x=a=b" has the value "a=b".
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view part = q.substr(0, amp);
        if (!part.empty()) {
            auto eq = part.find('=');
            out.emplace_back(url_decode(part.substr(0, eq)),
                             eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        q.remove_prefix(amp + 1);
    }
    return out;
}

// Accepts a whole decimal number or nothing: "12x", "+5", " 5", the empty string and values beyond
// 64 bits all give nullopt. "-3" does parse, so callers check the range themselves.
std::optional<std::int64_t> parse_int(std::string_view s) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

const char* kBadGateway =
    "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
    "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";

const char* kPurchasePage =
    "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Nurelo 充值</title></head>"
    "<body><h1>Nurelo 充值</h1><p>这是演示用的中转站，没有真实的充值。</p></body></html>";

}  // namespace

// handle() stores header names in lower case, so only the wanted name is folded here. If a header
// was sent more than once, the first recorded value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    const std::string want = lower(std::string(name));
    for (auto& [k, v] : headers)
        if (k == want) return v;
    return std::nullopt;
}

// Everything the server threads touch lives here, behind a pointer, so the handler's reference to
// it does not depend on where the Relay object itself sits.
struct Relay::Impl {
    // Guards state, tokens, faults and log. It is not recursive, and no handler waits for a delay
    // or a client while holding it.
    mutable std::mutex mu;
    json state;
    // An account may hold several tokens at once: a new login adds one and leaves the earlier ones
    // valid.
    std::map<std::string, std::int64_t> tokens;  // token -> account id
    struct Slot {
        Fault fault;
        // Requests to the endpoint since the fault was set, including those that the fault let
        // through.
        int seen = 0;
    };
    // Keyed by the labels that endpoint_of returns, with at most one fault per endpoint.
    std::map<std::string, Slot> faults;
    std::vector<RecordedRequest> log;

    std::string ca_cert;
    std::string ca_key;
    std::string control_token;  // empty: no control
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    // Lets the constructor stop waiting if the accept loop returns before it is ever seen running.
    std::atomic<bool> loop_ended{false};
    int port = 0;

    // Separate from mu, so that an answer sleeping on stop_cv leaves the state free for other
    // requests.
    std::mutex stop_mu;
    std::condition_variable stop_cv;
    bool stopping = false;

    bool stopped() {
        std::lock_guard lock(stop_mu);
        return stopping;
    }

    // A stalled answer holds its connection until the client gives up (the
    // socket turns readable: end of stream) or the relay stops.
    void wait_for_client_to_leave(int fd) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        while (!stopped()) {
            // stop_cv cannot wake a poll, so the wait is cut into 100 ms turns and a stop is
            // noticed at the next one. An interrupted poll is simply tried again.
            const int ready = ::poll(&p, 1, 100);
            if (ready > 0 || (ready < 0 && errno != EINTR)) return;
        }
    }

    // ---- state (callers hold mu) ----------------------------------------
    json* account_by_token(const httplib::Request& req) {
        // Finds the account behind a session token, or null if the header is missing, has another
        // scheme, holds no token, or names a token or account that is gone. The scheme is matched
        // exactly, capitals included. The pointer leads into `state`, so it may be used only while
        // mu is held.
        const std::string auth = req.get_header_value("Authorization");
        constexpr std::string_view scheme = "Bearer ";
        if (auth.size() <= scheme.size() || auth.compare(0, scheme.size(), scheme) != 0) return nullptr;
        auto it = tokens.find(auth.substr(scheme.size()));
        if (it == tokens.end()) return nullptr;
        for (auto& a : state["accounts"])
            if (a.value("id", std::int64_t{-1}) == it->second) return &a;
        return nullptr;
    }

    json* account_by_email(const std::string& email) {
        for (auto& a : state["accounts"])
            if (a.contains("email") && a["email"] == email) return &a;
        return nullptr;
    }

    // Both names are checked before they are read, because operator[] on a const json has no
    // defined result for a missing name. A key without an owner belongs to nobody.
    static bool owned_by(const json& key, const json& account) {
        return key.contains("user_id") && account.contains("id") && key["user_id"] == account["id"];
    }

    // The token maps to the account's id rather than to the account itself, so later edits of the
    // account show at once and a removed account makes the token useless.
    std::string new_token(const json& account) {
        std::string token = random_hex(32);
        tokens[token] = account.value("id", std::int64_t{0});
        return token;
    }

    // ---- endpoints --------------------------------------------------------
    Answer login(const httplib::Request& req) {
        // With exceptions off, a syntax error yields a discarded value, which is not an object and
        // so ends in the 400 below.
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("email") || !body["email"].is_string() ||
            !body.contains("password") || !body["password"].is_string())
            return fail(400, kBadRequest);
        std::lock_guard lock(mu);
        json* account = account_by_email(body["email"].get<std::string>());
        // An unknown email and a wrong password get the same answer, so a client cannot tell them
        // apart.
        if (!account || !account->contains("password") || (*account)["password"] != body["password"])
            return fail(401, "邮箱或密码错误。");
        // Works on a copy: erasing the password from the stored account would make the next login
        // fail.
        json user = *account;
        user.erase("password");
        return ok(json{{"access_token", new_token(*account)}, {"token_type", "Bearer"}, {"user", user}});
    }

    Answer me(const httplib::Request& req) {
        std::lock_guard lock(mu);
        json* account = account_by_token(req);
        if (!account) return fail(401, kSessionExpired);
        json user = *account;
        user.erase("password");
        return ok(user);
    }

    Answer groups(const httplib::Request& req) {
        std::lock_guard lock(mu);
        if (!account_by_token(req)) return fail(401, kSessionExpired);
        return ok(state.value("groups", json::array()));
    }

    // Pages through the caller's own keys, in stored order, optionally narrowed to one group. The
    // parameters are checked before the session, so a malformed page gives 400 even with an
    // expired token.
    Answer list_keys(const httplib::Request& req, const std::vector<std::pair<std::string, std::string>>& query) {
        std::int64_t page = 1, page_size = 20;
        std::optional<std::int64_t> group;
        for (auto& [name, value] : query) {
            // Other parameter names are ignored whatever their value; only the three known ones
            // must be numbers. When a name is repeated, the last value counts.
            auto n = parse_int(value);
            if (name == "page" || name == "page_size" || name == "group_id") {
                if (!n) return fail(400, kBadParameter);
                (name == "page" ? page : name == "page_size" ? page_size : group.emplace()) = *n;
            }
        }
        if (page < 1 || page_size < 1) return fail(400, kBadParameter);
        // A larger size is lowered rather than refused, and the answer reports the size in use: a
        // request for 500 comes back with page_size 100.
        page_size = std::min<std::int64_t>(page_size, 100);

        std::lock_guard lock(mu);
        json* account = account_by_token(req);
        if (!account) return fail(401, kSessionExpired);
        json mine = json::array();
        for (auto& k : state.value("keys", json::array()))
            if (owned_by(k, *account) && (!group || (k.contains("group_id") && k["group_id"] == *group)))
                mine.push_back(k);
        // Counted after the filter and before the paging, so it tells how many keys match, not how
        // many this page holds.
        const auto total = static_cast<std::int64_t>(mine.size());
        json items = json::array();
        // With 45 keys and a size of 20, page 3 covers the indexes 40 to 44. Page 4 would start at
        // 60, past the end, and gives an empty list with status 200.
        for (std::int64_t i = (page - 1) * page_size; i < std::min(total, page * page_size); ++i)
            items.push_back(mine[static_cast<std::size_t>(i)]);
        // `pages` rounds up: 45 keys at 20 a page give (45 + 19) / 20 = 3, and no keys give 0.
        return ok(json{{"items", items},
                       {"total", total},
                       {"page", page},
                       {"page_size", page_size},
                       {"pages", (total + page_size - 1) / page_size}});
    }

    // A key of another account gets the same 404 as an id that does not exist or is not a number,
    // so the answer does not reveal that the key is there.
    Answer get_key(const httplib::Request& req, std::string_view id_text) {
        std::lock_guard lock(mu);
        json* account = account_by_token(req);
        if (!account) return fail(401, kSessionExpired);
        if (auto id = parse_int(id_text))
            for (auto& k : state["keys"])
                if (owned_by(k, *account) && k.contains("id") && k["id"] == *id) return ok(k);
        return fail(404, "密钥不存在。");
    }

    // Adds a key to the shared state, where list_keys, get_key and model_list find it at once. The
    // session is checked before the body, so an expired token gives 401 even when the body is
    // malformed.
    Answer create_key(const httplib::Request& req) {
        std::lock_guard lock(mu);
        json* account = account_by_token(req);
        if (!account) return fail(401, kSessionExpired);
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("name") || !body["name"].is_string() ||
            !body.contains("group_id") || !body["group_id"].is_number_integer())
            return fail(400, kBadRequest);
        const std::string name = body["name"];
        // A name of blanks alone is refused, but an accepted name is stored untrimmed.
        if (name.find_first_not_of(" \t\r\n") == std::string::npos) return fail(400, "请输入密钥名称。");
        const auto group = body["group_id"].get<std::int64_t>();
        const json& groups = state.value("groups", json::array());
        if (std::none_of(groups.begin(), groups.end(),
                         [&](const json& g) { return g.contains("id") && g["id"] == group; }))
            return fail(400, "分组不存在。");
        // The new id is one above the highest in use across all accounts, not the number of keys:
        // ids 3 and 7 lead to 8, and an empty list leads to 1.
        std::int64_t id = 0;
        for (auto& k : state["keys"])
            if (k.contains("id") && k["id"].is_number_integer()) id = std::max(id, k["id"].get<std::int64_t>());
        // The defaults carry meaning in model_list: a null `expires_at` never expires and a
        // `quota` of 0 sets no limit. No `models` entry is written, so the key offers the models
        // of its group.
        json key{{"id", id + 1},
                 {"user_id", (*account)["id"]},
                 {"key", "sk-" + random_hex(24)},
                 {"name", name},
                 {"group_id", group},
                 {"status", "active"},
                 {"expires_at", nullptr},
                 {"quota", 0},
                 {"quota_used", 0},
                 {"created_at", now_rfc3339()}};
        state["keys"].push_back(key);
        return ok(key);
    }

    // ---- model lists (asked with a client's key, at the origin) -----------
    enum class ListForm { openai, anthropic };

    // Covers any status, since a key's `models_status` can ask for an arbitrary one: 503 becomes
    // "api_error" and 418 "invalid_request_error".
    static std::string_view error_type(int status) {
        switch (status) {
            case 401: return "authentication_error";
            case 402: return "billing_error";
            case 403: return "permission_error";
            case 404: return "not_found_error";
            case 429: return "rate_limit_error";
            default: return status >= 500 ? "api_error" : "invalid_request_error";
        }
    }

    static std::string_view error_text(int status) {
        switch (status) {
            case 401: return "密钥无效或已停用。";
            case 402: return "余额或密钥额度不足。";
            case 404: return "模型列表不可用。";
            case 429: return "请求过于频繁，请稍后再试。";
            default: return "请求失败。";
        }
    }

    // Each form's own error body.
    static Answer list_error(ListForm form, int status, std::string_view message = {}) {
        if (message.empty()) message = error_text(status);
        json body = form == ListForm::openai
                        ? json{{"error", {{"message", message}, {"type", error_type(status)}, {"code", nullptr}}}}
                        : json{{"type", "error"}, {"error", {{"type", error_type(status)}, {"message", message}}}};
        return {status, std::move(body), {}, {}};
    }

    // Matches the secret alone; status, expiry and quota are left to model_list, which answers
    // them with different errors.
    json* key_by_secret(const std::string& secret) {
        for (auto& k : state["keys"])
            if (k.contains("key") && k["key"] == secret) return &k;
        return nullptr;
    }

    // JSON values are compared, so the type counts: the number 1 does not match the string "1".
    // The result points into `state` and is good only under mu.
    json* find_by_id(const char* list, const json& id) {
        for (auto& item : state[list])
            if (item.contains("id") && item["id"] == id) return &item;
        return nullptr;
    }

    // Expiry compared as written, to the second: the seed's dates are far
    // from now.
    static bool expired(const json& key) {
        if (!key.contains("expires_at") || !key["expires_at"].is_string()) return false;
        const std::string at = key["expires_at"];
        // Text order equals time order here because the fields have fixed widths and run from year
        // to second. A key is still good during its very second. A date alone, such as
        // "2026-01-01", sorts before every time of that day and so counts as expired from its
        // midnight in UTC.
        return at.substr(0, 19) < now_rfc3339().substr(0, 19);
    }

    // A missing, null or non-numeric entry gives the fallback, so an account without a balance is
    // treated as having none.
    static double number_or(const json& object, const char* name, double fallback) {
        auto it = object.find(name);
        return it != object.end() && it->is_number() ? it->get<double>() : fallback;
    }

    // Answers with a client's key instead of a session token. The order of the checks decides
    // which error a key with several problems gets: first the limit, then an unknown key, a forced
    // status, inactive or expired, quota used up, missing owner, and last the owner's balance.
    Answer model_list(const httplib::Request& req, ListForm form,
                      const std::vector<std::pair<std::string, std::string>>& query) {
        std::string secret;
        const std::string auth = req.get_header_value("Authorization");
        if (auth.starts_with("Bearer ")) secret = auth.substr(7);
        // In this form x-api-key wins over Authorization whenever it is present; sent empty, it
        // leads to 401 even beside a good Bearer key.
        if (form == ListForm::anthropic && req.has_header("x-api-key")) secret = req.get_header_value("x-api-key");
        std::size_t limit = 20;
        if (form == ListForm::anthropic)
            for (auto& [name, value] : query)
                if (name == "limit") {
                    auto n = parse_int(value);
                    if (!n || *n < 1 || *n > 1000) return list_error(form, 400, "limit 必须在 1 到 1000 之间。");
                    limit = static_cast<std::size_t>(*n);
                }

        std::lock_guard lock(mu);
        json* key = secret.empty() ? nullptr : key_by_secret(secret);
        if (!key) return list_error(form, 401);
        // A forced status comes before the checks below, so it also applies to a key that is
        // inactive or out of quota.
        if (auto it = key->find("models_status"); it != key->end() && it->is_number_integer())
            return list_error(form, it->get<int>());
        if (key->value("status", std::string()) != "active" || expired(*key)) return list_error(form, 401);
        const double quota = number_or(*key, "quota", 0);
        // Reaching the quota is enough: 100 used of 100 gives 402. A quota of 0 skips the test.
        if (quota > 0 && number_or(*key, "quota_used", 0) >= quota) return list_error(form, 402);
        json* owner = key->contains("user_id") ? find_by_id("accounts", (*key)["user_id"]) : nullptr;
        if (!owner) return list_error(form, 401);
        if (number_or(*owner, "balance", 0) <= 0) return list_error(form, 402);

        // The key's own list takes precedence over that of its group. An empty list still counts
        // as a list and gives an empty answer; 404 is for when neither has one.
        const json* models = nullptr;
        if (auto it = key->find("models"); it != key->end() && it->is_array()) models = &*it;
        json* group = key->contains("group_id") ? find_by_id("groups", (*key)["group_id"]) : nullptr;
        if (!models && group)
            if (auto it = group->find("models"); it != group->end() && it->is_array()) models = &*it;
        if (!models) return list_error(form, 404);

        json data = json::array();
        // This form has no paging, so the whole list is sent.
        if (form == ListForm::openai) {
            for (const auto& id : *models)
                data.push_back({{"id", id}, {"object", "model"}, {"created", 1767225600}, {"owned_by", "nurelo"}});
            return {200, json{{"object", "list"}, {"data", std::move(data)}}, {}, {}};
        }
        for (const auto& id : *models) {
            // Only `limit` is read from the query, so every request starts at the first model.
            // With 25 models and the default of 20, the answer holds 20 entries and has_more is
            // true.
            if (data.size() == limit) break;
            data.push_back({{"type", "model"}, {"id", id}, {"display_name", id}, {"created_at", "2026-01-01T00:00:00Z"}});
        }
        // This and the two ids are taken before `data` is moved into the answer, which leaves it
        // without its entries.
        const bool more = models->size() > data.size();
        json first = data.empty() ? json(nullptr) : data.front()["id"];
        json last = data.empty() ? json(nullptr) : data.back()["id"];
        return {200,
                json{{"data", std::move(data)}, {"has_more", more}, {"first_id", first}, {"last_id", last}},
                {},
                {}};
    }

    // ---- dispatch ---------------------------------------------------------
    static std::string endpoint_of(const std::string& method, std::string_view path) {
        if (method == "GET" && path == "/models") return "GET /models";
        if (method == "GET" && path == "/v1/models") return "GET /v1/models";
        if (path.substr(0, kPrefix.size()) != kPrefix) return {};
        path.remove_prefix(kPrefix.size());
        if (method == "POST" && path == "/auth/login") return "POST /auth/login";
        if (method == "GET" && path == "/auth/me") return "GET /auth/me";
        if (method == "GET" && path == "/groups/available") return "GET /groups/available";
        if (method == "GET" && path == "/keys") return "GET /keys";
        if (method == "POST" && path == "/keys") return "POST /keys";
        if (method == "GET" && path.starts_with("/keys/") && path.size() > 6 &&
            path.find('/', 6) == std::string_view::npos)
            return "GET /keys/{id}";
        return {};
    }

    Answer route(const std::string& endpoint, const httplib::Request& req, std::string_view path,
                 const std::vector<std::pair<std::string, std::string>>& query) {
        if (endpoint == "POST /auth/login") return login(req);
        if (endpoint == "GET /auth/me") return me(req);
        if (endpoint == "GET /groups/available") return groups(req);
        if (endpoint == "GET /keys") return list_keys(req, query);
        if (endpoint == "POST /keys") return create_key(req);
        // Drops the prefix and the six characters of "/keys/", which leaves the id. endpoint_of
        // has already made sure that at least one character follows.
        if (endpoint == "GET /keys/{id}") return get_key(req, path.substr(kPrefix.size() + 6));
        if (endpoint == "GET /models") return model_list(req, ListForm::openai, query);
        if (endpoint == "GET /v1/models") return model_list(req, ListForm::anthropic, query);
        // This page has no endpoint label, so it is matched here by path and takes no faults.
        if (req.method == "GET" && path == "/purchase") return {200, {}, kPurchasePage, "text/html; charset=utf-8"};
        return fail(404, "接口不存在。");
    }

    // Counts the request and decides whether the fault strikes it. With skip 2 and times 1, the
    // first two requests pass, the third is hit and later ones pass again; a negative `times` has
    // no end. The fault is returned as a copy, so replacing it does not disturb an answer under
    // way.
    std::optional<Fault> take_fault(const std::string& endpoint) {
        std::lock_guard lock(mu);
        auto it = faults.find(endpoint);
        if (it == faults.end()) return std::nullopt;
        Slot& slot = it->second;
        const int n = slot.seen++;
        if (n < slot.fault.skip) return std::nullopt;
        if (slot.fault.times >= 0 && n >= slot.fault.skip + slot.fault.times) return std::nullopt;
        return slot.fault;
    }

    // The tests' control of the state (relay_sim.hpp).
    Answer control(const httplib::Request& req, std::string_view what) {
        // Without a control, or with a wrong token, the reply is the same 404 as for an unknown
        // path. The empty check must stay: a request without the header reads as an empty string
        // and would otherwise match.
        if (control_token.empty() || req.get_header_value("X-Relay-Sim-Control") != control_token)
            return fail(404, "接口不存在。");
        std::lock_guard lock(mu);
        if (req.method == "POST" && what == "patch") {
            json patch = json::parse(req.body, nullptr, false);
            if (!patch.is_array()) return fail(400, "请求格式错误。");
            try {
                // patch() works on a copy and throws if an operation fails, so the state changes
                // as a whole or not at all.
                json changed = state.patch(patch);
                if (!changed.is_object()) return fail(400, "请求格式错误。");
                state = std::move(changed);
            } catch (const json::exception& e) {
                return fail(400, e.what());
            }
            return ok(nullptr);
        }
        if (req.method == "POST" && what == "revoke-tokens") {
            // Ends the sessions only; client keys for the model lists go on working.
            tokens.clear();
            return ok(nullptr);
        }
        if (req.method == "GET" && what == "requests") return ok(json{{"count", log.size()}});
        return fail(404, "接口不存在。");
    }

    // Runs on a server thread for each request. The early returns below set the order in which
    // faults win: stall, then endless body, then close. These three return before route is called,
    // so a POST /keys hit by one of them creates no key.
    void handle(const httplib::Request& req, httplib::Response& res) {
        const std::string_view target = req.target;
        const auto qpos = target.find('?');
        const std::string path(target.substr(0, qpos));
        // Control requests leave before the log and the fault lookup, so they neither change the
        // request count nor use up a fault.
        if (constexpr std::string_view kControl = "/_control/"; path.starts_with(kControl)) {
            const Answer answer = control(req, std::string_view(path).substr(kControl.size()));
            res.status = answer.status;
            res.set_content(answer.body.dump(), "application/json");
            return;
        }
        const std::string raw_query(qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1));
        const auto query = parse_query(raw_query);

        RecordedRequest rec{req.method, path, raw_query, query, {}, req.body, req.remote_port};
        // These four names are added by httplib, not sent by the client, and would falsify the
        // record.
        for (auto& [k, v] : req.headers)
            if (k != "REMOTE_ADDR" && k != "REMOTE_PORT" && k != "LOCAL_ADDR" && k != "LOCAL_PORT")
                rec.headers.emplace_back(lower(k), v);
        {
            // Recorded before any fault acts, so requests that get no proper answer are in the log
            // too. The lock ends with this block, ahead of the waits below.
            std::lock_guard lock(mu);
            log.push_back(std::move(rec));
        }

        const std::string endpoint = endpoint_of(req.method, path);
        const std::optional<Fault> fault = endpoint.empty() ? std::nullopt : take_fault(endpoint);

        // The delay adds to whatever else the fault does. The predicate ends it early on a stop,
        // including one that came before the wait began.
        if (fault && fault->delay.count() > 0) {
            std::unique_lock lock(stop_mu);
            stop_cv.wait_for(lock, fault->delay, [&] { return stopping; });
        }
        if (fault && fault->stall) {
            if (req.ssl) wait_for_client_to_leave(SSL_get_fd(req.ssl));
            res.status = 500;
            return;
        }
        if (fault && fault->endless_body > 0) {
            res.status = 200;
            // Shared because the provider is called repeatedly after handle() has returned, and
            // each call must see what the earlier ones left.
            auto left = std::make_shared<std::uint64_t>(fault->endless_body);
            res.set_chunked_content_provider("application/json", [this, left](std::size_t, httplib::DataSink& sink) {
                // Each chunk opens a bracket and is then filled with blanks, so the body never
                // becomes complete JSON. A total of 100000 bytes goes out as 65536 and then 34464.
                static const std::string chunk = "[" + std::string(64 * 1024 - 1, ' ');
                if (*left == 0 || stopped()) {
                    sink.done();
                    return true;
                }
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(*left, chunk.size()));
                *left -= n;
                return sink.write(chunk.data(), n);
            });
            return;
        }
        if (fault && fault->close_before_answer) {
            // Nothing of the answer leaves: the socket is shut before the
            // server writes, so the client sees the connection end.
            if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
            res.status = 500;
            return;
        }

        Answer answer;
        // A given body or the HTML page takes the place of the endpoint, which is not called, so
        // nothing in the state changes. If both are set, the body wins.
        if (fault && fault->body) {
            answer = {fault->status.value_or(200), {}, *fault->body, fault->content_type};
        } else if (fault && fault->not_json) {
            answer = {fault->status.value_or(502), {}, kBadGateway, "text/html"};
        } else {
            // The endpoint does its work before the fault alters the answer: a POST /keys turned
            // into a 500 has still created the key.
            answer = route(endpoint, req, path, query);
            if (fault) {
                if (fault->status) answer.status = *fault->status;
                if (fault->code && answer.body.is_object()) answer.body["code"] = *fault->code;
                if (fault->message && answer.body.is_object()) answer.body["message"] = *fault->message;
            }
        }

        // Held by shared pointer because the providers below read it after handle() has returned.
        // A null body means that `raw` is sent, even when it is empty.
        auto text = std::make_shared<std::string>(answer.raw.empty() && !answer.body.is_null()
                                                      ? answer.body.dump()
                                                      : answer.raw);
        res.status = answer.status;
        // From here on the endpoint has already run, so a client may lose an answer whose effect
        // took place. Of the three body faults, the first one set in this order applies.
        if (fault && fault->stall_body) {
            const SSL* ssl = req.ssl;
            res.set_content_provider(text->size(), answer.content_type,
                                     [this, text, ssl](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write(text->data(), text->size() / 2);
                                         if (ssl) wait_for_client_to_leave(SSL_get_fd(ssl));
                                         // Returning false tells httplib that the body failed, so
                                         // the connection is not used for another request.
                                         return false;
                                     });
        } else if (fault && fault->trickle.count() > 0) {
            const auto pause = fault->trickle;
            res.set_content_provider(text->size(), answer.content_type,
                                     [this, text, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         // An eighth of the body, rounded up, so at most eight
                                         // pieces are sent and a body that is not empty never
                                         // yields a piece of 0. For 100 bytes that is seven pieces
                                         // of 13 and a last one of 9.
                                         const std::size_t piece = (text->size() + 7) / 8;
                                         // The first piece leaves at once; each later one waits
                                         // for the pause, or for a stop.
                                         if (offset > 0) {
                                             std::unique_lock lock(stop_mu);
                                             stop_cv.wait_for(lock, pause, [&] { return stopping; });
                                         }
                                         return sink.write(text->data() + offset,
                                                           std::min(piece, text->size() - offset));
                                     });
        } else if (fault && fault->cut_body) {
            // The head promises the whole body; half of it arrives, then the
            // connection ends.
            res.set_content_provider(text->size(), answer.content_type,
                                     [text](std::size_t, std::size_t, httplib::DataSink& sink) {
                                         sink.write(text->data(), text->size() / 2);
                                         return false;
                                     });
        } else {
            res.set_content(*text, answer.content_type);
        }
    }
};

// Checks the seed, sets up the certificates, binds the port and starts the accept loop, in that
// order, so a bad seed or a taken port throws before any thread exists.
Relay::Relay(Options options) : impl_(std::make_unique<Impl>()) {
    // A client that drops its connection must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    Impl& m = *impl_;
    m.state = std::move(options.seed);
    if (!m.state.is_object()) throw std::runtime_error("relay-sim: the seed must be a JSON object");
    for (const char* list : {"accounts", "groups", "keys"}) {
        // A missing list becomes an empty one, but a list of the wrong type, null included, is
        // refused, since the endpoints walk these as arrays.
        if (!m.state.contains(list)) m.state[list] = json::array();
        if (!m.state[list].is_array()) throw std::runtime_error(std::string("relay-sim: seed \"") + list + "\" must be a list");
    }

    // Only the seed was moved out of `options`, so the certificate texts can still be read here.
    tls::Authority ca = options.ca_cert_pem.empty() ? tls::make_authority()
                                                    : tls::load_authority(options.ca_cert_pem, options.ca_key_pem);
    // The server presents this certificate; clients need to trust just the authority that signed
    // it.
    tls::Authority leaf = tls::issue_server(ca);
    m.ca_cert = tls::cert_pem(ca.cert.get());
    m.ca_key = tls::key_pem(ca.key.get());
    if (options.control) m.control_token = random_hex(32);

    m.server = std::make_unique<httplib::SSLServer>(leaf.cert.get(), leaf.key.get());
    if (!m.server->is_valid()) throw std::runtime_error("relay-sim: cannot set up TLS");
    // Head and body go out as separate writes; without this each answer
    // waits for the client's delayed ACK.
    m.server->set_tcp_nodelay(true);
    // As a production front end does (nginx: 1000): many requests may share
    // one connection, so a client's reuse of its connection shows.
    m.server->set_keep_alive_max_count(1000);
    // Stalled answers each hold a thread; healthy ones must still be served.
    m.server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // The handler refers to Impl directly. That holds because stop() ends and joins the server
    // before Impl goes away.
    auto handler = [&m](const httplib::Request& req, httplib::Response& res) { m.handle(req, res); };
    m.server->Get(".*", handler).Post(".*", handler).Put(".*", handler).Patch(".*", handler)
        .Delete(".*", handler).Options(".*", handler);

    m.port = options.port == 0 ? m.server->bind_to_any_port("127.0.0.1")
                               : (m.server->bind_to_port("127.0.0.1", options.port) ? options.port : -1);
    // Both ways of binding report failure as -1.
    if (m.port <= 0) throw std::runtime_error("relay-sim: cannot listen on 127.0.0.1");
    // The socket listens from here on; connections wait in its queue until
    // the loop below accepts them.
    m.thread = std::thread([&m] {
        m.server->listen_after_bind();
        // Must come after the loop returns: the wait below takes it as the sign that the server
        // will not start running any more.
        m.loop_ended = true;
    });
    // httplib's stop() does nothing before its loop runs; wait for it.
    while (!m.server->is_running() && !m.loop_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Relay::~Relay() { stop(); }

// Can be called again, as the destructor does after an explicit stop: once the server is reset,
// the call returns at once.
void Relay::stop() {
    if (!impl_->server) return;
    {
        std::lock_guard lock(impl_->stop_mu);
        // Set before the server is stopped, because stalled and delayed answers hold worker
        // threads that the join below would otherwise wait for. Setting it under the lock keeps a
        // handler from missing the notice between its check and its sleep.
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
}

// This and the four getters below read values that the constructor fixes before it returns, so
// they take no lock, and they still answer after stop(). The references stay valid as long as the
// Relay exists.
int Relay::port() const { return impl_->port; }
std::string Relay::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::string& Relay::ca_pem() const { return impl_->ca_cert; }
const std::string& Relay::ca_key_pem() const { return impl_->ca_key; }
const std::string& Relay::control_token() const { return impl_->control_token; }

// Replaces any earlier fault of the endpoint and starts its count at zero again. The name must be
// a label of endpoint_of, such as "GET /keys/{id}"; any other text is stored but matches no
// request.
void Relay::set_fault(const std::string& endpoint, Fault fault) {
    std::lock_guard lock(impl_->mu);
    impl_->faults[endpoint] = Impl::Slot{std::move(fault), 0};
}

void Relay::clear_faults() {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
}

// Returns a copy taken under the lock, so the caller can read it while new requests are being
// recorded.
std::vector<RecordedRequest> Relay::requests() const {
    std::lock_guard lock(impl_->mu);
    return impl_->log;
}

void Relay::clear_requests() {
    std::lock_guard lock(impl_->mu);
    impl_->log.clear();
}

// Opens a session without a login and therefore without the password; the token works like one
// from the login endpoint. Throws if no account has this email.
std::string Relay::issue_token(const std::string& email) {
    std::lock_guard lock(impl_->mu);
    json* account = impl_->account_by_email(email);
    if (!account) throw std::runtime_error("relay-sim: no such account");
    return impl_->new_token(*account);
}

void Relay::revoke_tokens() {
    std::lock_guard lock(impl_->mu);
    impl_->tokens.clear();
}

json Relay::state() const {
    std::lock_guard lock(impl_->mu);
    return impl_->state;
}

// The change runs while mu is held. It must not call back into methods that take the same lock,
// such as state() or set_fault(), or it would block forever, and it should not keep the reference
// after it returns.
void Relay::edit(const std::function<void(json&)>& change) {
    std::lock_guard lock(impl_->mu);
    change(impl_->state);
}

// Checks only that the file can be read and parsed; the Relay constructor checks the shape.
// Parsing without exceptions lets a syntax error end in the message below.
json load_seed(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("relay-sim: cannot read the seed file");
    json seed = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (seed.is_discarded()) throw std::runtime_error("relay-sim: the seed file is not JSON");
    return seed;
}

}  // namespace relay_sim
