// Writes the page's view of the command table: ui/src/commands.ts and
// ui/src/command-contract.json under the folder given (`make page-types`).
#include <cstdio>
#include <fstream>
#include <string>

#include "app/contract.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: command-contract UI_SRC_DIR\n");
        return 2;
    }
    const auto contract = tandrel::app::command_contract();
    const std::string dir = argv[1];
    std::ofstream(dir + "/commands.ts", std::ios::binary) << tandrel::app::render_commands_ts(contract);
    std::ofstream(dir + "/command-contract.json", std::ios::binary) << tandrel::app::render_contract_json(contract);
    return 0;
}
