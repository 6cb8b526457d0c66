#pragma once
// Decoding of the page's named arguments into the command's arguments struct,
// member by member in the order its description declares them. A value that
// cannot be decoded fails with the shell's argument error, which names the
// command and the key.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/message.hpp"
#include "core/record.hpp"

namespace tandrel::app {

using json = nlohmann::json;

// The arguments of a command whose core function takes none.
struct NoArgs {};
constexpr auto describe(std::type_identity<NoArgs>) { return core::record("NoArgs"); }

core::Message argument_error(std::string_view command, std::string_view key, std::string_view expected);
core::Message not_found_error(std::string_view command);

class Args {
public:
    Args(std::string_view command, const json& object) : command_(command), object_(object) {}

    core::Result<std::string> text(std::string_view key) const;
    core::Result<bool> boolean(std::string_view key) const;
    core::Result<std::int64_t> integer(std::string_view key) const;
    core::Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;
    core::Result<std::optional<std::string>> optional_text(std::string_view key) const;

    // One member by its C++ type: absent or null is "none" for an optional.
    template <class T>
    core::Result<T> get(std::string_view key) const {
        if constexpr (std::is_same_v<T, std::string>) return text(key);
        else if constexpr (std::is_same_v<T, bool>) return boolean(key);
        else if constexpr (std::is_same_v<T, std::int64_t>) return integer(key);
        else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) return optional_integer(key);
        else if constexpr (std::is_same_v<T, std::optional<std::string>>) return optional_text(key);
        else static_assert(sizeof(T) == 0, "no decoder for this argument type");
    }

private:
    const json* find(std::string_view key) const;
    core::Result<std::int64_t> as_integer(const json& value, std::string_view key) const;

    std::string_view command_;
    const json& object_;
};

// Every member of A, left to right; the first failure is the answer.
template <core::Described A>
core::Result<A> decode_args(const Args& args) {
    A out{};
    std::optional<core::Message> failure;
    core::for_each_field<A>([&](const auto& f) {
        if (failure) return;
        using T = typename std::remove_cvref_t<decltype(f)>::type;
        auto v = args.template get<T>(f.name);
        if (v) out.*(f.member) = std::move(*v);
        else failure = std::move(v.error());
    });
    if (failure) return std::unexpected(std::move(*failure));
    return out;
}

}  // namespace tandrel::app
