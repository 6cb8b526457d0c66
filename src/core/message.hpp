#pragma once
// The one failure form of the core: a user-facing text. Every fallible step
// yields its value or one Message; nothing is thrown across modules.
#include <expected>
#include <string>
#include <string_view>

namespace tandrel::core {

using Message = std::string;

template <class T>
using Result = std::expected<T, Message>;

inline std::unexpected<Message> err(std::string_view text) {
    return std::unexpected<Message>(std::string(text));
}

}  // namespace tandrel::core
