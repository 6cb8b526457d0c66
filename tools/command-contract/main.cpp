// Writes what is made from the command table: the page's view of it,
// ui/src/commands.ts and ui/src/command-contract.json, under the folder given
// (`make page-types`); or, at build time, the manual page's scdoc source with
// the table's list of commands in its place.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "app/contract.hpp"

int main(int argc, char** argv) {
    const auto contract = tandrel::app::command_contract();
    if (argc == 4 && std::string_view(argv[1]) == "--manual-page") {
        std::ifstream in(argv[2], std::ios::binary);
        const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto page = tandrel::app::render_manual_page(contract, source);
        if (!in || !page) {
            std::fprintf(stderr, "command-contract: %s does not hold the line \"%s\" once\n", argv[2],
                         tandrel::app::kManualCommandsLine.data());
            return 1;
        }
        std::ofstream out(argv[3], std::ios::binary);
        out << *page;
        return out.flush() ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: command-contract UI_SRC_DIR\n       command-contract --manual-page SOURCE OUT\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::ofstream(dir + "/commands.ts", std::ios::binary) << tandrel::app::render_commands_ts(contract);
    std::ofstream(dir + "/command-contract.json", std::ios::binary) << tandrel::app::render_contract_json(contract);
    return 0;
}
