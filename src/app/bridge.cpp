#include "app/bridge.hpp"

#include "app/args.hpp"
#include "core/json.hpp"
#include "core/json_nesting.hpp"

namespace tandrel::app {

namespace {

// A message's nesting: deeper than the JSON library copies and writes safely
// is refused, though the members beside it are still read.
constexpr core::JsonLimits kMessageLimits{.max_nesting = core::kMaxJsonNesting};

bool holds_binary(const nlohmann::json& j) {
    if (j.is_binary()) return true;
    if (j.is_structured())
        for (const auto& e : j)
            if (holds_binary(e)) return true;
    return false;
}

}  // namespace

nlohmann::json parse_message(std::string_view text, nlohmann::json* id) {
    auto parsed = core::parse_json(text, kMessageLimits);
    if (!parsed) return nlohmann::json(nlohmann::json::value_t::discarded);
    nlohmann::json& message = parsed->document;
    // The id is known when the message's own members are named once and the
    // id itself was read whole, even if something beside it was refused.
    if (id && message.is_object())
        if (auto it = message.find("id"); it != message.end() && !holds_binary(*it)) *id = *it;
    if (parsed->repeated_member || parsed->too_deep) return nlohmann::json(nlohmann::json::value_t::discarded);
    return std::move(message);
}

core::Result<Request> decode_request(const nlohmann::json& message) {
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) return core::err(kBadRequest);
    return Request{message["cmd"].get<std::string>(),
                   message.contains("args") ? message["args"] : nlohmann::json::object()};
}

void route(Dispatcher& dispatcher, const nlohmann::json& message, Responder respond) {
    auto request = decode_request(message);
    if (!request) {
        respond({false, request.error()});
        return;
    }
    // The dispatcher keeps its own copy of the responder only when it takes
    // the command; otherwise this one answers.
    if (!dispatcher.dispatch(request->cmd, std::move(request->args), respond))
        respond({false, not_found_error(request->cmd)});
}

void handle_request(Dispatcher& dispatcher, std::string_view text, Responder respond) {
    route(dispatcher, parse_message(text), std::move(respond));
}

bool open_permitted(const ShellConfig& config, std::string_view url) { return url == config.permitted_open_url; }

core::Result<std::string> address_to_open(const ShellConfig& config, std::string_view text) {
    auto message = parse_message(text);
    std::string url = message.is_object() && message.contains("url") && message["url"].is_string()
                          ? message["url"].get<std::string>()
                          : std::string();
    if (!open_permitted(config, url)) return core::err(kOpenRefused);
    return url;
}

Answer opened(bool launched) { return launched ? Answer{true, "null"} : Answer{false, std::string(kBrowserFailed)}; }

namespace {

// Link clicks that ask for a new window (target _blank, or Ctrl/Shift) go to
// the default browser through the opener, which admits one address only.
constexpr const char* kLinkInterception = R"JS((function () {
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var el = e.target;
    while (el && !(el.tagName === 'A' && el.hasAttribute('href'))) el = el.parentElement;
    if (!el) return;
    if (!(el.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(el.href, document.baseURI); } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    window.webkit.messageHandlers.opener.postMessage({ url: url.href }).catch(function () {});
  });
})();)JS";

}  // namespace

std::vector<std::string> page_scripts(const ShellConfig& config) {
    return {"window.__NURELO__ = Object.freeze({ serviceSiteUrl: " + nlohmann::json(config.service_site_url).dump() + " });",
            kLinkInterception};
}

std::string start_uri(const ShellConfig& config) { return std::string(kOrigin) + std::string(config.window.start_path); }

bool own_page(std::string_view uri) {
    return uri == kOrigin || (uri.starts_with(kOrigin) && uri.substr(kOrigin.size()).starts_with('/'));
}

std::string event_delivery() {
    return "const receive = window[" + nlohmann::json(kEventReceiver).dump() +
           "];\nif (typeof receive === 'function') receive(name, data);\n";
}

std::string event_data_text(const nlohmann::ordered_json& data) {
    return data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tandrel::app
