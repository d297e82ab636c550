// The remote-image proxy's pure parts: the request path, image signatures
// and the byte-budgeted cache.
#include "commands/remote_image.hpp"
#include "http/images.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lw::http::images {
namespace {

TEST(ImageProxyPath, DecodesUnpaddedBase64UrlAndRefusesTheRest) {
    struct Case {
        std::string path;
        std::string expected;  // empty: refused with `reason`
        std::string reason;
    };
    const Case cases[] = {
        // "https://a.example/x.png"
        {"/aHR0cHM6Ly9hLmV4YW1wbGUveC5wbmc", "https://a.example/x.png", ""},
        {"///aHR0cHM6Ly9hLmV4YW1wbGUveC5wbmc?ignored=1", "https://a.example/x.png", ""},
        // "https://a/?\?>" has "-" and "_" in the URL-safe alphabet
        {"/aHR0cHM6Ly9hLz8_Pg", "https://a/?\?>", ""},
        {"/aHR0cHM6Ly9hLz8_Pg==", "", "path is not base64url"},
        {"/aHR0cHM6Ly9hLz8/Pg", "", "path is not base64url"},
        {"/a", "", "path is not base64url"},
        // "aGk" is "hi"; "aGl" leaves non-zero trailing bits
        {"/aGl", "", "path is not base64url"},
        {"/_w", "", "decoded path is not utf-8"},
    };
    for (const Case& c : cases) {
        auto address = commands::remote_image::address_of_path(c.path);
        if (!c.reason.empty()) {
            ASSERT_FALSE(address.ok()) << c.path;
            EXPECT_EQ(address.error().message(), c.reason) << c.path;
        } else {
            ASSERT_TRUE(address.ok()) << c.path << ": " << address.error().full();
            EXPECT_EQ(*address, c.expected) << c.path;
        }
    }
}

TEST(ImageSignatures, RecogniseTheFiveTypesFromTheirFirstBytes) {
    struct Case {
        std::string bytes;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
        {std::string("\x89PNG\r\n\x1a", 7), std::nullopt},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a..", "image/gif"},
        {"GIF90a", std::nullopt},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("RIFF\x10\0\0\0WAVE", 12), std::nullopt},
        {"BM", "image/bmp"},
        {"<svg xmlns=", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sniff_image_type(c.bytes), c.type) << c.bytes;
}

TEST(ImageCache, KeepsTheMostRecentlyUsedWithinItsBudget) {
    ImageCache cache(10);
    cache.put("a", Image{"image/png", "aaaa"});
    cache.put("b", Image{"image/png", "bbbb"});
    ASSERT_TRUE(cache.get("a"));  // a is now newer than b
    cache.put("c", Image{"image/png", "cccc"});
    EXPECT_FALSE(cache.get("b"));
    EXPECT_EQ(cache.get("a")->bytes, "aaaa");
    EXPECT_EQ(cache.get("c")->bytes, "cccc");
    EXPECT_EQ(cache.total_bytes(), 8u);

    // The same key replaces its entry; a too large image is never kept.
    cache.put("a", Image{"image/gif", "aa"});
    EXPECT_EQ(cache.get("a")->content_type, "image/gif");
    EXPECT_EQ(cache.total_bytes(), 6u);
    cache.put("huge", Image{"image/png", std::string(11, 'x')});
    EXPECT_FALSE(cache.get("huge"));
    EXPECT_EQ(cache.size(), 2u);
    // An image of exactly the budget pushes everything else out.
    cache.put("full", Image{"image/png", std::string(10, 'x')});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.total_bytes(), 10u);
}

}  // namespace
}  // namespace lw::http::images
