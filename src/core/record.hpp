#pragma once
// A record's members, written once beside the struct: their names, in the
// order they are written to JSON, and the struct members they stand for. The
// JSON form of a described record, the decoding of a command's arguments and
// the page's types are all derived from that one list.
//
//     constexpr auto describe(std::type_identity<Account>) {
//         return core::record("Account", core::field("email", &Account::email),
//                             core::field("balance", &Account::balance));
//     }
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace tandrel::core {

template <class Owner, class Member>
struct Field {
    using owner = Owner;
    using type = Member;
    std::string_view name;
    Member Owner::*member;
};

template <class Owner, class Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member) {
    return {name, member};
}

template <class... Fields>
struct Record {
    std::string_view name;
    std::tuple<Fields...> fields;
};

template <class... Fields>
constexpr Record<Fields...> record(std::string_view name, Fields... fields) {
    return {name, std::tuple<Fields...>{fields...}};
}

// A type is described when `describe(std::type_identity<T>{})` is found for it
// (beside the type, by argument-dependent lookup).
template <class T>
concept Described = requires { describe(std::type_identity<T>{}); };

template <class T>
constexpr auto description_of() {
    return describe(std::type_identity<T>{});
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Calls f(field) for every field of T's description, in order.
template <Described T, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... each) { (f(each), ...); }, description_of<T>().fields);
}

// The JSON form: members in the described order; an absent optional is null.
template <Described T, class Json>
void write_record(Json& j, const T& value) {
    j = Json::object();
    for_each_field<T>([&](const auto& f) {
        const auto& member = value.*(f.member);
        if constexpr (is_optional_v<std::remove_cvref_t<decltype(member)>>) {
            j[std::string(f.name)] = member ? Json(*member) : Json(nullptr);
        } else {
            j[std::string(f.name)] = member;
        }
    });
}

}  // namespace tandrel::core

// Every described record converts to JSON through its description.
namespace nlohmann {
template <class T>
    requires tandrel::core::Described<T>
struct adl_serializer<T, void> {
    template <class Json>
    static void to_json(Json& j, const T& value) {
        tandrel::core::write_record(j, value);
    }
};
}  // namespace nlohmann
