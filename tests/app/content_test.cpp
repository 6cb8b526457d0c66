/*
 * Checks how a request path is resolved against a table of Brotli-compressed files. SetUp fills
 * keys_ and stored_ side by side through add(), then pairs them into table_; each test hands
 * table_ to lookup() and looks at the decompressed bytes and the MIME type. In the cases here, a
 * path with no readable entry of its own gets the body of /index.html, and nothing is found once
 * that page itself does not decompress.
 */
#include "app/content.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tandrel::test::content_test {
namespace {

using namespace app;

std::string compress(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    // Carries the buffer's capacity into the encoder and the compressed length out of it, so the
    // resize has to come after the call.
    size_t size = out.size();
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

class ContentLookup : public ::testing::Test {
protected:
    void SetUp() override {
        add("/index.html", "<page>");
        add("/assets/index-a1.css", "body{}");
        add("/assets/index-b2.js", "run()");
        add("/favicon.ico", "ICO");
        add("/logo.jpg", "JPG");
        add("/docs.html", "<docs>");
        add("/guide/index.html", "<guide>");
        add("/space name.txt", "spaced");
        // Pushed without add(), which would compress it and make the entry readable.
        stored_.push_back("not brotli at all");
        keys_.push_back("/broken.css");
        // Keys and bodies pair by index, so every key needs its body pushed before this loop.
        for (size_t i = 0; i < keys_.size(); ++i) table_.push_back({keys_[i], stored_[i]});
    }
    void add(std::string key, const std::string& body) {
        keys_.push_back(std::move(key));
        stored_.push_back(compress(body));
    }
    std::vector<std::string> keys_, stored_;
    std::vector<core::EmbeddedFile> table_;
};

TEST_F(ContentLookup, ResolvesPathsToEntries) {
    struct Case {
        const char* path;
        const char* body;
        const char* mime;
    } cases[] = {
        {"/", "<page>", "text/html"},
        {"", "<page>", "text/html"},
        {"/index.html", "<page>", "text/html"},
        {"/settings", "<page>", "text/html"},
        {"/assets/index-a1.css", "body{}", "text/css"},
        {"/assets/index-a1.css/", "body{}", "text/css"},
        {"/assets/index-b2.js", "run()", "text/javascript"},
        {"/favicon.ico", "ICO", "image/vnd.microsoft.icon"},
        {"/logo.jpg", "JPG", "image/jpeg"},
        {"/docs", "<docs>", "text/html"},
        {"/guide", "<guide>", "text/html"},
        {"/guide/", "<guide>", "text/html"},
        {"/space%20name.txt", "spaced", "application/octet-stream"},
        {"/assets%2Findex-b2.js", "run()", "text/javascript"},
        {"/%zz", "<page>", "text/html"},
        {"/broken.css", "<page>", "text/html"},  // does not decompress: missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = lookup(table_, c.path);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->bytes, c.body);
        EXPECT_EQ(got->mime, c.mime);
    }
}

TEST_F(ContentLookup, NothingFoundWhenThePageItselfIsUnreadable) {
    // Three bytes are a cut-off stream. Entry 0 is /index.html because SetUp adds it first.
    stored_[0] = compress("<page>").substr(0, 3);
    table_[0].bytes = stored_[0];
    EXPECT_FALSE(lookup(table_, "/"));
    EXPECT_FALSE(lookup(table_, "/settings"));
    EXPECT_TRUE(lookup(table_, "/logo.jpg"));
}

}  // namespace
}  // namespace tandrel::test::content_test
