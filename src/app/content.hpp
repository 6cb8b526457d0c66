#pragma once
// Serving the embedded page: from a request path to one entry's bytes.
#include <optional>
#include <string>
#include <string_view>

#include "core/embedded.hpp"

namespace tandrel::app {

struct Content {
    std::string bytes;          // decompressed
    std::string_view mime;      // content type of the entry's kind
};

// Every path that names no entry serves the page itself; an entry that does
// not decompress counts as missing.
std::optional<Content> lookup(core::EmbeddedTable table, std::string_view path);

std::string_view content_type(std::string_view key);

}  // namespace tandrel::app
