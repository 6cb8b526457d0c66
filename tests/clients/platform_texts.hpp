#pragma once
// Client-control messages that more than one test file expects, word for word.
#include <string_view>

namespace tandrel::test {

inline constexpr std::string_view kNotSeen =
    "已请求打开客户端，但未检测到启动完成，请手动打开 ChatGPT / Codex 检查。";

}  // namespace tandrel::test
