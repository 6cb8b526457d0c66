#pragma once
// Files compiled into the program by the build's embed tool.
#include <span>
#include <string_view>

namespace tandrel::core {

struct EmbeddedFile {
    std::string_view key;    // absolute path, "/index.html"
    std::string_view bytes;  // as stored: Brotli-compressed for page content
};

using EmbeddedTable = std::span<const EmbeddedFile>;

namespace embedded {
EmbeddedTable page();  // the page and everything it loads, Brotli-compressed
}

}  // namespace tandrel::core
