/*
 * Describes the command and event tables as data, then writes that data out as the page's
 * TypeScript and as JSON. command_contract reads both tables into one Contract; the two renderers
 * take nothing but that, so both texts follow the same tables. Record types met on the way are
 * gathered by name in the Contract's maps, and commands and events keep the order of their tables.
 */
#include "app/contract.hpp"

#include <nlohmann/json.hpp>

#include "app/bridge.hpp"
#include "app/command_table.hpp"
#include "app/event_table.hpp"

namespace tandrel::app {

namespace {

// An optional argument may be left out or sent as null, so it is marked both ways: `key` of type
// string becomes "{ key?: string | null }". With no arguments the type is one that admits no
// member.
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

// Only the result's records are added to `records`; argument_infos works on a map of its own that
// it drops.
template <class E>
CommandInfo describe(const E& entry, RecordTypes& records) {
    return {std::string(entry.name), entry.synchronous, argument_infos<typename E::args>(),
            ts_type<table::result_t<E>>(records)};
}

// Event names must be distinct: the list would take a second entry of the same name, while
// event_shapes would keep just the last shape.
template <class T>
void describe_event(const table::Event<T>& event, Contract& out) {
    out.events.push_back({std::string(event.name), ts_type<T>(out.records)});
    out.event_shapes[std::string(event.name)] = shape_of<T>(out.record_shapes);
}

// A shape or a table of them as the page's TypeScript writes it: JSON, two
// spaces a level, the last line without its end.
std::string ts_literal(const nlohmann::ordered_json& j) { return j.dump(2); }

}  // namespace

Contract command_contract() {
    Contract out;
    // The comma fold runs from left to right, which keeps the table's order. Events come after and
    // add to the same records, so a record used by both is declared once.
    std::apply([&](const auto&... entry) { (out.commands.push_back(describe(entry, out.records)), ...); },
               table::kCommands);
    std::apply([&](const auto&... event) { (describe_event(event, out), ...); }, table::kEvents);
    return out;
}

std::string render_commands_ts(const Contract& contract) {
    std::string out =
        "// The core's commands as its command table declares them. Made from the\n"
        "// table by `make page-types`; a test of the core fails when they differ.\n"
        "import contract from './command-contract.json';\n";
    for (const auto& [name, members] : contract.records) {
        out += "\nexport interface " + name + " {\n";
        // Splits "email: string; balance: number" into two lines. This holds because ts_type names
        // nested records and does not write them inline, so "; " only separates members. After the
        // last member `from` lies past the end and the loop stops; a record without members gives
        // an empty interface.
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
        "}\n"
        "\n"
        "export const commandContract: Record<CommandName, CommandSpec> = contract;\n";
    out += "\n/** What the core tells the page unasked: each event's data. */\nexport interface Events {\n";
    for (const auto& e : contract.events) out += "  " + e.name + ": " + e.data + ";\n";
    // Made an object at once, so that it prints as {} and not null when there are no records. It
    // is filled from a sorted map, so the same tables give the same text.
    nlohmann::ordered_json records = nlohmann::ordered_json::object();
    for (const auto& [name, members] : contract.record_shapes) records[name] = members;
    // Shapes and the receiver's name go in as dumped JSON, whose quotes and escapes TypeScript
    // reads as literals.
    out +=
        "}\n"
        "\n"
        "export type EventName = keyof Events;\n"
        "export type EventData<K extends EventName> = Events[K];\n"
        "\n"
        "/**\n"
        " * A value's shape, for the page's check of what an event brings: \"figure\"\n"
        " * is a number, or null where JSON cannot carry it.\n"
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
        "export const recordShapes: Record<string, Record<string, Shape>> = " + ts_literal(records) + ";\n"
        "\n"
        "/** The page's function that the shell hands each event to: (name, the data's JSON text). */\n"
        "export const eventReceiver = " + nlohmann::json(kEventReceiver).dump() + ";\n";
    return out;
}

std::string render_contract_json(const Contract& contract) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& c : contract.commands) {
        // An object from the start: a command without arguments then has "args": {} as CommandSpec
        // requires, not null.
        nlohmann::ordered_json args = nlohmann::ordered_json::object();
        for (const auto& a : c.args) args[a.name] = {{"type", a.type}, {"optional", a.optional}};
        j[c.name] = {{"synchronous", c.synchronous}, {"args", args}};
    }
    // The file's final newline is added here, since dump ends without one.
    return j.dump(2) + "\n";
}

}  // namespace tandrel::app
