#pragma once
// The command table as data: each command's name, whether it runs on the
// dispatching thread, its arguments with their types, and its result; and
// the event table: each event's name and the type of its data. The page's
// types (ui/src/commands.ts), the fuzz target and the checks of the docs are
// made from it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record.hpp"

namespace tandrel::app {

struct ArgumentInfo {
    std::string name;
    std::string type;  // as the page's TypeScript writes it, without "| null"
    bool optional = false;
};

struct CommandInfo {
    std::string name;
    bool synchronous = false;
    std::vector<ArgumentInfo> args;
    std::string result;  // a TypeScript type
};

struct EventInfo {
    std::string name;
    std::string data;  // a TypeScript type
};

// Record name -> its TypeScript members ("email: string; balance: number").
using RecordTypes = std::map<std::string, std::string, std::less<>>;
// Record name -> its members' shapes, for the page's check of an event's data.
using RecordShapes = std::map<std::string, nlohmann::ordered_json, std::less<>>;

template <class T>
std::string ts_type(RecordTypes& records) {
    if constexpr (std::is_void_v<T>) {
        return "null";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (core::is_optional_v<T>) {
        return ts_type<typename T::value_type>(records) + " | null";
    } else if constexpr (core::is_vector<T>::value) {
        return ts_type<typename T::value_type>(records) + "[]";
    } else {
        static_assert(core::Described<T>, "a result must be a described record");
        constexpr auto d = core::description_of<T>();
        const std::string name(d.name);
        if (!records.contains(name)) {
            std::string members;
            records[name];  // claimed before the members, which may name it again
            core::for_each_field<T>([&](const auto& f) {
                using M = typename std::remove_cvref_t<decltype(f)>::type;
                if (!members.empty()) members += "; ";
                members += std::string(f.name) + ": " + ts_type<M>(records);
            });
            records[name] = members;
        }
        return name;
    }
}

// A value's shape as the page checks it: "string", "boolean", "integer",
// "figure" (a number, or null where JSON cannot carry it), "null",
// {"nullable": S}, {"list": S} or {"record": NAME}, the records' members in
// `records`.
template <class T>
nlohmann::ordered_json shape_of(RecordShapes& records) {
    using json = nlohmann::ordered_json;
    if constexpr (std::is_void_v<T>) {
        return "null";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_integral_v<T>) {
        return "integer";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "figure";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (core::is_optional_v<T>) {
        return json{{"nullable", shape_of<typename T::value_type>(records)}};
    } else if constexpr (core::is_vector<T>::value) {
        return json{{"list", shape_of<typename T::value_type>(records)}};
    } else {
        static_assert(core::Described<T>, "an event's data must be a described record");
        constexpr auto d = core::description_of<T>();
        const std::string name(d.name);
        if (!records.contains(name)) {
            records[name] = json::object();  // claimed before the members, which may name it again
            json members = json::object();
            core::for_each_field<T>([&](const auto& f) {
                using M = typename std::remove_cvref_t<decltype(f)>::type;
                members[std::string(f.name)] = shape_of<M>(records);
            });
            records[name] = std::move(members);
        }
        return json{{"record", name}};
    }
}

template <core::Described A>
std::vector<ArgumentInfo> argument_infos() {
    std::vector<ArgumentInfo> out;
    core::for_each_field<A>([&](const auto& f) {
        using M = typename std::remove_cvref_t<decltype(f)>::type;
        RecordTypes unused;
        if constexpr (core::is_optional_v<M>) out.push_back({std::string(f.name), ts_type<typename M::value_type>(unused), true});
        else out.push_back({std::string(f.name), ts_type<M>(unused), false});
    });
    return out;
}

struct Contract {
    std::vector<CommandInfo> commands;
    std::vector<EventInfo> events;
    RecordTypes records;
    // Each event's data shape, in the table's order, and the records they name.
    nlohmann::ordered_json event_shapes = nlohmann::ordered_json::object();
    RecordShapes record_shapes;
};

// The command and event tables' own description.
Contract command_contract();

// The page's ui/src/commands.ts and ui/src/command-contract.json, as the
// table says they must read.
std::string render_commands_ts(const Contract& contract);
std::string render_contract_json(const Contract& contract);

}  // namespace tandrel::app
