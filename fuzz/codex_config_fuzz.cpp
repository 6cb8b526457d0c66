// The Codex config.toml readers on whatever a user's file holds: the nesting
// bound, the merge and the reset of the relay's settings, and the reading of
// the current configuration. None may crash; the bound never counts less
// than the parser builds; whatever the merge or the reset writes reads back
// within the bound and keeps the relay's settings as they must be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <toml++/toml.h>

#include "clients/client_config.hpp"
#include "clients/codex_config_text.hpp"
#include "clients/toml_nesting.hpp"
#include "support/toml_depth.hpp"

using namespace tandrel::clients;
using tandrel::test::built_depth;

namespace {

constexpr std::string_view kOrigin = "https://relay.example";

void must_read_back(const std::string& text) {
    if (toml_nesting(text) > kMaxTomlNesting) __builtin_trap();
    try {
        (void)toml::parse(text);
    } catch (...) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Unbounded count; the parser runs directly only where the fuzzer's own
    // stack (the main thread's) is certain to hold it.
    const std::size_t nesting = toml_nesting(text, SIZE_MAX);
    if (nesting <= 4 * kMaxTomlNesting) {
        try {
            auto doc = toml::parse(text);
            if (built_depth(doc) > nesting) __builtin_trap();
        } catch (...) {
        }
    }

    auto merged = codex::merge_config(text, "gpt-6-sol", kOrigin);
    if (merged) {
        must_read_back(*merged);
        auto shown = client_config::read_codex(*merged, std::string(R"({"OPENAI_API_KEY":"sk-x"})"), kOrigin);
        if (!shown || !shown->relay || shown->model != "gpt-6-sol") __builtin_trap();
    } else if (merged.error().empty()) {
        __builtin_trap();
    }
    if (nesting > kMaxTomlNesting && merged) __builtin_trap();

    auto reset = codex::reset_config(text);
    if (reset) must_read_back(*reset);
    else if (reset.error().empty()) __builtin_trap();

    auto shown = client_config::read_codex(text, std::nullopt, kOrigin);
    if (!shown && shown.error() != client_config::kUnreadable) __builtin_trap();
    return 0;
}
