#include "app/contract.hpp"

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "app/event_table.hpp"

namespace tandrel::app {

namespace {

std::string args_type(const CommandInfo& c) {
    if (c.args.empty()) return "Record<string, never>";
    std::string out = "{ ";
    for (std::size_t i = 0; i < c.args.size(); ++i) {
        const auto& a = c.args[i];
        if (i) out += "; ";
        out += a.name + (a.optional ? "?: " + a.type + " | null" : ": " + a.type);
    }
    return out + " }";
}

template <class E>
void describe_command(const E& entry, Contract& out) {
    using T = typename E::result;
    out.commands.push_back({std::string(entry.name), entry.synchronous, argument_infos<typename E::args>(),
                            ts_type<T>(out.records), shape_of<T>(out.all_record_shapes)});
}

template <class T>
void describe_event(const table::Event<T>& event, Contract& out) {
    out.events.push_back({std::string(event.name), ts_type<T>(out.records)});
    out.event_shapes[std::string(event.name)] = shape_of<T>(out.record_shapes);
    (void)shape_of<T>(out.all_record_shapes);  // the contract holds the records events name too
}

nlohmann::ordered_json as_object(const RecordShapes& records) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, members] : records) out[name] = members;
    return out;
}

// A shape or a table of them as the page's TypeScript writes it: JSON, two
// spaces a level, the last line without its end.
std::string ts_literal(const nlohmann::ordered_json& j) { return j.dump(2); }

}  // namespace

Contract command_contract() {
    Contract out;
    std::apply([&](const auto&... entry) { (describe_command(entry, out), ...); }, table::kCommands);
    std::apply([&](const auto&... event) { (describe_event(event, out), ...); }, table::kEvents);
    return out;
}

std::string render_commands_ts(const Contract& contract) {
    std::string out =
        "// The core's commands as its command table declares them. Made from the\n"
        "// table by `make page-types`; a test of the core fails when they differ.\n"
        "import { commands, records } from './command-contract.json';\n";
    for (const auto& [name, members] : contract.records) {
        out += "\nexport interface " + name + " {\n";
        std::size_t from = 0;
        while (from < members.size()) {
            std::size_t end = members.find("; ", from);
            if (end == std::string::npos) end = members.size();
            out += "  " + members.substr(from, end - from) + ";\n";
            from = end + 2;
        }
        out += "}\n";
    }
    out += "\nexport interface Commands {\n";
    for (const auto& c : contract.commands)
        out += "  " + c.name + ": { args: " + args_type(c) + "; result: " + c.result + " };\n";
    out +=
        "}\n"
        "\n"
        "export type CommandName = keyof Commands;\n"
        "export type CommandArgs<K extends CommandName> = Commands[K]['args'];\n"
        "export type CommandResult<K extends CommandName> = Commands[K]['result'];\n"
        "\n"
        "/** One command at run time: for the page tests' mocks of the core. */\n"
        "export interface CommandSpec {\n"
        "  synchronous: boolean;\n"
        "  args: Record<string, { type: string; optional: boolean }>;\n"
        "  result: Shape;\n"
        "}\n"
        "\n"
        "export const commandContract = commands as Record<CommandName, CommandSpec>;\n"
        "\n"
        "/** Every record a result or an event names: what the mocks check an answer by. */\n"
        "export const contractRecords = records as Record<string, Record<string, Shape>>;\n";
    out += "\n/** What the core tells the page unasked: each event's data. */\nexport interface Events {\n";
    for (const auto& e : contract.events) out += "  " + e.name + ": " + e.data + ";\n";
    out +=
        "}\n"
        "\n"
        "export type EventName = keyof Events;\n"
        "export type EventData<K extends EventName> = Events[K];\n"
        "\n"
        "/**\n"
        " * A value's shape, for the page's check of what an event brings and the\n"
        " * mocks' check of an answer: \"figure\" is a number, or null where JSON\n"
        " * cannot carry it.\n"
        " */\n"
        "export type Shape =\n"
        "  | 'string'\n"
        "  | 'boolean'\n"
        "  | 'integer'\n"
        "  | 'figure'\n"
        "  | 'null'\n"
        "  | { nullable: Shape }\n"
        "  | { list: Shape }\n"
        "  | { record: string };\n"
        "\n"
        "export const eventShapes: Record<EventName, Shape> = " + ts_literal(contract.event_shapes) + ";\n"
        "\n"
        "export const recordShapes: Record<string, Record<string, Shape>> = " +
        ts_literal(as_object(contract.record_shapes)) + ";\n"
        "\n"
        "/** The page's function that the shell hands each event to: (name, the data's JSON text). */\n"
        "export const eventReceiver = " + nlohmann::json(kEventReceiver).dump() + ";\n";
    return out;
}

// Each command's arguments and result shape, each event's data shape, and
// the records they name.
std::string render_contract_json(const Contract& contract) {
    nlohmann::ordered_json commands = nlohmann::ordered_json::object();
    for (const auto& c : contract.commands) {
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        for (const auto& a : c.args) args[a.name] = {{"type", a.type}, {"optional", a.optional}};
        commands[c.name] = {{"synchronous", c.synchronous}, {"args", args}, {"result", c.result_shape}};
    }
    nlohmann::ordered_json j = {{"commands", std::move(commands)},
                                {"events", contract.event_shapes},
                                {"records", as_object(contract.all_record_shapes)}};
    return j.dump(2) + "\n";
}

std::optional<std::string> render_manual_page(const Contract& contract, std::string_view source) {
    const std::string line = std::string(kManualCommandsLine) + "\n";
    const auto at = source.find(line);
    if (at == std::string_view::npos || (at != 0 && source[at - 1] != '\n') ||
        source.find(line, at + line.size()) != std::string_view::npos)
        return std::nullopt;
    std::string list;
    for (const auto& c : contract.commands) {
        list += "- *" + c.name + "*";
        for (const auto& a : c.args) list += a.optional ? " [_" + a.name + "_]" : " _" + a.name + "_";
        list += "\n";
    }
    return std::string(source.substr(0, at)) + list + std::string(source.substr(at + line.size()));
}

}  // namespace tandrel::app
