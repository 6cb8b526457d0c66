// The headless mode's line reader: any bytes on standard input, through the
// real dispatcher in a world where nothing real can be touched. Every request
// line gets exactly one answer line, a JSON object with its id and either
// "ok" or "error".
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/stdio.hpp"
#include "harmless_world.hpp"

using namespace tandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& w = test::harmless_world();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream in(text);
    std::ostringstream out;
    app::serve_stdio(w.dispatcher, in, out);

    std::size_t requests = 0;
    {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.find_first_not_of(" \t\r") != std::string::npos) ++requests;
    }
    std::size_t answers = 0;
    std::istringstream written(out.str());
    for (std::string line; std::getline(written, line); ++answers) {
        auto a = nlohmann::json::parse(line, nullptr, false);
        if (!a.is_object() || !a.contains("id") || a.contains("ok") == a.contains("error") || a.size() != 2)
            __builtin_trap();
    }
    if (answers != requests) __builtin_trap();
    return 0;
}
