#pragma once
// Decoding of the page's named arguments into the command's types. A value
// that cannot be decoded fails with the shell's argument error, which names
// the command and the key.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/message.hpp"

namespace tandrel::app {

using json = nlohmann::json;

core::Message argument_error(std::string_view command, std::string_view key, std::string_view expected);
core::Message not_found_error(std::string_view command);

class Args {
public:
    Args(std::string_view command, const json& object) : command_(command), object_(object) {}

    core::Result<std::string> text(std::string_view key) const;
    core::Result<bool> boolean(std::string_view key) const;
    core::Result<std::int64_t> integer(std::string_view key) const;
    core::Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;

private:
    const json* find(std::string_view key) const;
    core::Result<std::int64_t> as_integer(const json& value, std::string_view key) const;

    std::string_view command_;
    const json& object_;
};

}  // namespace tandrel::app
