#pragma once
// The command table as data: each command's name, whether it runs on the
// dispatching thread, its arguments with their types, and its result. The
// page's types (ui/src/commands.ts), the fuzz target and the checks of the
// docs are made from it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// Record name -> its TypeScript members ("email: string; balance: number").
using RecordTypes = std::map<std::string, std::string, std::less<>>;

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
    RecordTypes records;
};

// The command table's own description.
Contract command_contract();

// The page's ui/src/commands.ts and ui/src/command-contract.json, as the
// table says they must read.
std::string render_commands_ts(const Contract& contract);
std::string render_contract_json(const Contract& contract);

}  // namespace tandrel::app
