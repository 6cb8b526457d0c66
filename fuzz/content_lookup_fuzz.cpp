// The embedded content table: any request path, and stored bytes that may be
// broken. A path serves one entry whole or the page itself; stored bytes
// that do not decompress cleanly serve nothing.
#include <brotli/encode.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/content.hpp"

using namespace tandrel;

namespace {

std::string compress(const std::string& plain) {
    std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
    std::size_t size = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                          reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

struct Table {
    std::map<std::string, std::string> plain = {
        {"/index.html", "<!doctype html><title>page</title>"},
        {"/assets/index-1a2b.js", "console.log('hi')"},
        {"/assets/index-1a2b.css", "body{margin:0}"},
        {"/logo.jpg", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(3000, 'x')},
        {"/docs/index.html", "<p>docs</p>"},
        {"/a b.html", "<p>space</p>"},
    };
    std::vector<std::string> stored;
    std::vector<core::EmbeddedFile> files;
    Table() {
        for (const auto& [key, bytes] : plain) stored.push_back(compress(bytes));
        std::size_t i = 0;
        for (const auto& [key, bytes] : plain) files.push_back({key, stored[i++]});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Table table;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);

    if (data[0] & 1) {
        // A request path against the good table.
        auto found = app::lookup(table.files, rest);
        if (!found) __builtin_trap();  // the page itself is always there
        bool known = false;
        for (const auto& [key, bytes] : table.plain)
            if (found->bytes == bytes && found->mime == app::content_type(key)) known = true;
        if (!known) __builtin_trap();
    } else {
        // Broken stored bytes for the page: nothing, or whatever they hold.
        const core::EmbeddedFile broken[] = {{"/index.html", rest}};
        auto found = app::lookup(broken, "/");
        if (found && found->mime != "text/html") __builtin_trap();
    }
    return 0;
}
