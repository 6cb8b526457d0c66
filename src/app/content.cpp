/*
 * Turns a request path into a decompressed entry of the embedded table. The path is
 * percent-decoded once and tried under four keys, from the most literal to the page's own; the
 * first entry that is found and unpacks is returned. Nothing is cached here, so each request
 * searches and decompresses again.
 */
#include "app/content.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace tandrel::app {

namespace {

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // The -1 from hex marks a bad digit, and the length test keeps both reads inside the
        // input. "%2F" gives 2 * 16 + 15 = 47, a slash; "%2541" gives "%41", as output is not
        // decoded again.
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

std::optional<std::string> decompress(std::string_view stored) {
    BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!s) return std::nullopt;
    std::string out;
    size_t avail_in = stored.size();
    auto next_in = reinterpret_cast<const uint8_t*>(stored.data());
    BrotliDecoderResult r;
    // The first call already has the whole input, so a decoder that asks for more means a
    // truncated stream, and the loop ends. A pass yields at most 16384 bytes: 40000 bytes of
    // output need at least three.
    do {
        std::array<uint8_t, 16384> buf;
        size_t avail_out = buf.size();
        uint8_t* next_out = buf.data();
        r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(s);
    // Input left over after the end of the stream is as corrupt as a short one.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
}

const core::EmbeddedFile* find(core::EmbeddedTable table, std::string_view key) {
    for (const auto& e : table)
        if (e.key == key) return &e;
    return nullptr;
}

}  // namespace

std::string_view content_type(std::string_view key) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},     {".js", "text/javascript"},
        {".css", "text/css"},       {".ico", "image/vnd.microsoft.icon"},
        {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
        {".png", "image/png"},      {".svg", "image/svg+xml"},
        {".json", "application/json"}, {".woff2", "font/woff2"},
    };
    for (auto [ext, type] : kTypes)
        if (key.ends_with(ext)) return type;
    return "application/octet-stream";
}

std::optional<Content> lookup(core::EmbeddedTable table, std::string_view path) {
    // "/" becomes empty and so index.html; "/about/" is tried as /about, /about.html,
    // /about/index.html and /index.html.
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    std::string name = decoded.empty() ? "index.html" : decoded.substr(decoded.front() == '/' ? 1 : 0);
    const std::string candidates[] = {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        const core::EmbeddedFile* entry = find(table, key);
        if (!entry) continue;
        // The type comes from the key that matched, not from the path: /about served from
        // /about.html is text/html. A failed decompression moves on to the next candidate.
        if (auto bytes = decompress(entry->bytes)) return Content{std::move(*bytes), content_type(key)};
    }
    return std::nullopt;
}

}  // namespace tandrel::app
