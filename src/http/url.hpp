// Absolute URLs, parsed and resolved with libcurl's URL parser.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct Curl_URL CURLU;

namespace lw::http {

class Url {
public:
    // An absolute URL; schemes curl does not know are accepted. The error is
    // the parser's text ("Bad scheme", "No host part in the URL").
    static Result<Url> parse(std::string_view text);

    Url(const Url& other);
    Url& operator=(const Url& other);
    Url(Url&&) noexcept = default;
    Url& operator=(Url&&) noexcept = default;
    ~Url();

    // `reference` (absolute, or relative as in a Location header) resolved
    // against this URL (RFC 3986).
    Result<Url> join(std::string_view reference) const;

    std::string text() const;
    // In lower case.
    std::string scheme() const;
    // As written in the URL (an IPv6 literal in square brackets); absent when empty.
    std::optional<std::string> host() const;
    // The host for a name lookup: without the brackets of an IPv6 literal,
    // an internationalised name in its ASCII (punycode) form, as curl looks
    // it up.
    std::optional<std::string> lookup_host() const;
    // The explicit port, else the scheme's default, else 0.
    uint16_t port() const;

private:
    struct Free {
        void operator()(CURLU* handle) const;
    };
    explicit Url(CURLU* handle) : handle_(handle) {}
    std::unique_ptr<CURLU, Free> handle_;
};

}  // namespace lw::http
