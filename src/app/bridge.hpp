#pragma once
// What every shell shares between its page and the core, whatever engine
// shows the page: requests and their answers, the opener rule, the scripts
// put into the page, and which addresses are the app's own page. A shell
// only carries texts between its engine and these functions.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/shell_config.hpp"
#include "core/message.hpp"

namespace tandrel::app {

// ---- requests --------------------------------------------------------------

inline constexpr std::string_view kBadRequest = "请求必须是带有字符串 cmd 的 JSON 对象。";

// One command request; an absent args is the empty object.
struct Request {
    std::string cmd;
    nlohmann::json args;
};

// Parses a message's JSON text. Text that is not JSON, that names a member of
// an object twice, or that nests deeper than the JSON library handles safely,
// comes back discarded. `id`, when given, receives the message's "id" member
// whenever it can be told, also from a message that is refused.
nlohmann::json parse_message(std::string_view text, nlohmann::json* id = nullptr);

// The {cmd, args} of a parsed message, or the bad-request message.
core::Result<Request> decode_request(const nlohmann::json& message);

// Hands a parsed message to the dispatcher. `respond` gets one answer: the
// command's own, or at once the bad-request or the not-found error.
void route(Dispatcher& dispatcher, const nlohmann::json& message, Responder respond);

// parse_message and route, for a shell that needs nothing else of the text.
void handle_request(Dispatcher& dispatcher, std::string_view text, Responder respond);

// ---- the opener --------------------------------------------------------------

inline constexpr std::string_view kOpenRefused = "不允许打开该地址。";
inline constexpr std::string_view kBrowserFailed = "无法打开默认浏览器。";

// The page may open exactly the recharge address, nothing else.
bool open_permitted(const ShellConfig& config, std::string_view url);

// The address that an opener message {url} asks for, if the page may open
// it; the refusal otherwise.
core::Result<std::string> address_to_open(const ShellConfig& config, std::string_view text);

// The page's answer once the system was asked to open the address.
Answer opened(bool launched);

// ---- the page ----------------------------------------------------------------

inline constexpr std::string_view kScheme = "nurelo";
inline constexpr std::string_view kOrigin = "nurelo://localhost";

// Scripts for the top frame, each run at document start, in this order.
std::vector<std::string> page_scripts(const ShellConfig& config);

// The first address the window loads.
std::string start_uri(const ShellConfig& config);

// The window only ever shows the embedded page, so no foreign page can reach
// the commands through the bridge: a navigation anywhere else is refused.
bool own_page(std::string_view uri);

// ---- events ------------------------------------------------------------------

// The page's function that takes each event: (name, the data's JSON text).
inline constexpr std::string_view kEventReceiver = "__nureloEvent";

// How a shell hands an event to the page: the body of a function that the
// engine calls with two string arguments, `name` and `data` (the data's JSON
// text), as WebKitGTK's and WKWebView's calls of a function with arguments
// take them: values, never text put into a script. An event that comes
// before the page is ready has nobody to take it and is dropped; the page
// asks for what it shows once it starts.
std::string event_delivery();

// An event's data as the delivery's `data` argument: compact JSON, valid
// UTF-8 whatever the texts in it held.
std::string event_data_text(const nlohmann::ordered_json& data);

}  // namespace tandrel::app
