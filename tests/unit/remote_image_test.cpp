// The remote-image proxy's pure parts: the request path, image signatures
// and the byte-budgeted cache.
#include "commands/remote_image.hpp"
#include "http/images.hpp"

#include "http/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <thread>

#include <string>

namespace lw::http::images {
namespace {

TEST(ImageProxyPath, DecodesUnpaddedBase64UrlAndRefusesTheRest) {
    struct Case {
        std::string path;
        std::string expected;  // empty: refused with `reason`
        std::string reason;
    };
    // A lone last character carries six bits, too few for a byte, so "/a" is refused although the
    // character itself is in the alphabet. Padding is refused even where the same text without it
    // is accepted.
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
        // The reason chooses the branch. ASSERT ends the test on a mismatch, before the next line
        // reads an error or an address the result does not have.
        if (!c.reason.empty()) {
            ASSERT_FALSE(address.ok()) << c.path;
            EXPECT_EQ(address.error().message(), c.reason) << c.path;
        } else {
            ASSERT_TRUE(address.ok()) << c.path << ": " << address.error().full();
            EXPECT_EQ(*address, c.expected) << c.path;
        }
    }
}

TEST(ImageProxyPath, ARequestCarriesTheTokenItWasIssuedUnder) {
    using commands::remote_image::proxy_request_of_path;
    struct Case {
        std::string path;
        std::string token;  // empty: refused with `reason`
        std::string reason;
    };
    // A path is a slash, the token, a slash and the encoded address. A token that is too short, or
    // has a plus sign, which base64url lacks, is refused just like a missing one. A good token
    // before a bad address gives the address's own reason.
    const Case cases[] = {
        {"/Zm9yLXRoaXMtbWVzc2FnZQ/aHR0cHM6Ly9hLmV4YW1wbGUveC5wbmc", "Zm9yLXRoaXMtbWVzc2FnZQ", ""},
        {"/aHR0cHM6Ly9hLmV4YW1wbGUveC5wbmc", "", "path carries no token"},
        {"/short/aHR0cHM6Ly9hLmV4YW1wbGUveC5wbmc", "", "path carries no token"},
        {"/Zm9yLXRoaXMtbWVzc2Fn+Q/aHR0cHM6Ly9hLmV4YW1wbGUveC5wbmc", "", "path carries no token"},
        {"/Zm9yLXRoaXMtbWVzc2FnZQ/aGl", "", "path is not base64url"},
    };
    for (const Case& c : cases) {
        auto request = proxy_request_of_path(c.path);
        if (c.token.empty()) {
            ASSERT_FALSE(request.ok()) << c.path;
            EXPECT_EQ(request.error().message(), c.reason) << c.path;
        } else {
            ASSERT_TRUE(request.ok()) << c.path << ": " << request.error().full();
            EXPECT_EQ(request->token, c.token);
            EXPECT_EQ(request->address, "https://a.example/x.png");
        }
    }
    // Tokens are kept for the most recent messages only.
    using commands::remote_image::issue_proxy_token;
    using commands::remote_image::issued;
    // The token is stored with the addresses it covers, and issued() asks for both. Neither call
    // takes an object, so the tokens are shared by the whole process.
    issue_proxy_token("first-token-issued-here", {"https://a.example/x.png"});
    EXPECT_TRUE(issued("first-token-issued-here", "https://a.example/x.png"));
    // With the first token this issues one more than kIssuedTokens, so the oldest is dropped. The
    // count comes from the constant, and the test still holds when that changes.
    for (size_t i = 0; i < commands::remote_image::kIssuedTokens; ++i)
        issue_proxy_token("later-token-number-" + std::to_string(i), {});
    EXPECT_FALSE(issued("first-token-issued-here", "https://a.example/x.png"));
}

TEST(ImageAddress, AnHttpAddressIsAskedForInItsHttpsFormWithItsOwnPort) {
    struct Case {
        const char* given;
        const char* asked;
    };
    // Port 443 is the default of https, so it is dropped when the scheme changes; another port is
    // kept and asked over https. An address without a path gains a slash, also in front of a
    // query. Addresses that do not begin as http come back untouched, even https with its port
    // written out.
    const Case cases[] = {
        {"http://img.test/a.png", "https://img.test/a.png"},
        {"http://img.test:443/a.png", "https://img.test/a.png"},
        {"http://img.test:443", "https://img.test/"},
        {"http://img.test:443?x=1", "https://img.test/?x=1"},
        // a port that only begins with 443 is another port
        {"http://127.0.0.1:44363/img.png", "https://127.0.0.1:44363/img.png"},
        {"http://img.test:4430/a.png", "https://img.test:4430/a.png"},
        {"http://[::1]:443/a.png", "https://[::1]/a.png"},
        {"http://[::1]:44363/a.png", "https://[::1]:44363/a.png"},
        // the host and port named again in the path stay
        {"http://img.test/img.test:443/a.png", "https://img.test/img.test:443/a.png"},
        {"https://img.test:443/a.png", "https://img.test:443/a.png"},
        {"ftp://img.test/a.png", "ftp://img.test/a.png"},
    };
    for (const Case& c : cases) EXPECT_EQ(upgraded(c.given), c.asked) << c.given;
}

TEST(ImageSignatures, RecogniseTheFiveTypesFromTheirFirstBytes) {
    struct Case {
        std::string bytes;
        std::optional<std::string> type;
    };
    // Texts with zero bytes need their length spelled out, since a std::string made from a bare
    // literal would end at the first one: RIFF, four size bytes, WEBP and "VP8 " make 16. RIFF
    // alone does not decide the type, as the WAVE case shows, and seven of the eight PNG bytes are
    // not enough.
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
    // The budget counts the bytes of the images, not the entries: ten here, so two images of four
    // fit and a third does not.
    ImageCache cache(10);
    cache.put("a", Image{"image/png", "aaaa"});
    cache.put("b", Image{"image/png", "bbbb"});
    ASSERT_TRUE(cache.get("a"));  // a is now newer than b
    // Eight bytes are held and four more would make twelve, so the entry used longest ago goes.
    // That is b, because the get above counted as a use of a.
    cache.put("c", Image{"image/png", "cccc"});
    EXPECT_FALSE(cache.get("b"));
    EXPECT_EQ(cache.get("a")->bytes, "aaaa");
    EXPECT_EQ(cache.get("c")->bytes, "cccc");
    EXPECT_EQ(cache.total_bytes(), 8u);

    // The same key replaces its entry; a too large image is never kept.
    cache.put("a", Image{"image/gif", "aa"});
    EXPECT_EQ(cache.get("a")->content_type, "image/gif");
    // The four old bytes of a are taken off before its two new ones count: 8 - 4 + 2 = 6.
    EXPECT_EQ(cache.total_bytes(), 6u);
    cache.put("huge", Image{"image/png", std::string(11, 'x')});
    EXPECT_FALSE(cache.get("huge"));
    // Eleven bytes can never fit into ten, so the image is turned away without pushing out the two
    // entries already there.
    EXPECT_EQ(cache.size(), 2u);
    // An image of exactly the budget pushes everything else out.
    cache.put("full", Image{"image/png", std::string(10, 'x')});
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.total_bytes(), 10u);
}

// A pinned client reaches an internationalised name at its vetted address
// only: curl asks for the ASCII form, which the resolver would answer.
TEST(PinnedClient, AnInternationalisedNameIsPinnedInTheFormCurlLooksUp) {
    // curl converts the name in the locale's encoding; the program runs in
    // the desktop's (UTF-8) locale, as the window toolkit sets it.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // The earlier name was copied into a string because the text setlocale returns may be
    // overwritten by a later call such as this one.
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port was left at zero, so the system picks a free one, which getsockname reads back
    // below. No fixed port can then clash with another program.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const uint16_t port = ntohs(address.sin_port);
    // Written by the server thread and read here only after join, so it needs no lock.
    std::string request;
    std::thread server([&] {
        pollfd ready{listener, POLLIN, 0};
        // The time limit lets the thread end when no client comes; accept alone would block, and
        // join with it. It is longer than the client's own limit of eight seconds.
        if (::poll(&ready, 1, 10000) != 1) return;
        int client = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        // A GET has no body, so the blank line after the headers ends the request. One read may
        // bring just a part of it.
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            request.append(buffer, size_t(n));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
    });
    http::ClientOptions options;
    options.protocols = "http";
    options.total_limit = std::chrono::milliseconds(8000);
    // Names under .invalid are reserved and never resolve, so the pin is the one way to reach the
    // listener. The pin is given in Unicode, as in the address below, and its port must be the one
    // asked for.
    options.pins.push_back({"b\u00fccher.invalid", port, {asio::ip::make_address("127.0.0.1")}});
    auto client = http::Client::build(std::move(options));
    ASSERT_TRUE(client.ok()) << client.error().full();
    http::Request get;
    get.url = "http://b\u00fccher.invalid:" + std::to_string(port) + "/logo.png";
    auto response = client->perform(get);
    // Set back before the checks on the response, which can end the test early and would leave the
    // locale changed for later tests.
    std::setlocale(LC_ALL, previous.c_str());
    // Without a connection the thread may still be waiting in poll. On Linux this wakes it; accept
    // and read then fail and the loop ends, so join need not sit out the rest of the ten seconds.
    if (!response.ok()) ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    ASSERT_TRUE(response.ok()) << response.error().full();
    EXPECT_EQ(response->status, 200);
    // The Host header shows that curl sent the ASCII form of the name while the pin written in
    // Unicode still took effect.
    EXPECT_NE(request.find("Host: xn--bcher-kva.invalid:" + std::to_string(port)), std::string::npos) << request;
}

}  // namespace
}  // namespace lw::http::images
