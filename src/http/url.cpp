/*
 * Wraps libcurl's URL handle in a value type that owns it. parse and join build a handle or return
 * the parser's error text, and the accessors read single parts through one helper that copies the
 * text and frees curl's buffer. Parts are read from the handle on each call, so nothing is cached
 * beside it.
 */
#include "http/url.hpp"

#include "base/ascii.hpp"

#include <curl/curl.h>

#include <memory>

namespace lw::http {
namespace {

// One part of the URL, or nothing when the URL lacks it.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    const CURLUcode code = curl_url_get(handle, which, &text, flags);
    // A failed conversion (a host name that is no IDN) may still leave its
    // copy of the part behind.
    std::unique_ptr<char, decltype(&curl_free)> held(text, &curl_free);
    if (code != CURLUE_OK || text == nullptr) return std::nullopt;
    return std::string(text);
}

}  // namespace

void Url::Free::operator()(CURLU* handle) const { curl_url_cleanup(handle); }

Url::Url(const Url& other) : handle_(curl_url_dup(other.handle_.get())) {}

Url& Url::operator=(const Url& other) {
    // Without the self-check, assignment to itself would needlessly duplicate the handle.
    if (this != &other) handle_.reset(curl_url_dup(other.handle_.get()));
    return *this;
}

Url::~Url() = default;

Result<Url> Url::parse(std::string_view text) {
    Url url(curl_url());
    if (!url.handle_) return Error("out of memory");
    // The copy into a std::string supplies the terminating zero that curl needs and a string_view
    // may lack.
    CURLUcode code = curl_url_set(url.handle_.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return Error(curl_url_strerror(code));
    return url;
}

Result<Url> Url::join(std::string_view reference) const {
    Url joined(*this);
    // The copy constructor cannot report a failed duplication; it shows as an empty handle here.
    if (!joined.handle_) return Error("out of memory");
    // Setting a URL on a handle that holds one resolves it against that one.
    CURLUcode code =
        curl_url_set(joined.handle_.get(), CURLUPART_URL, std::string(reference).c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (code != CURLUE_OK) return Error(curl_url_strerror(code));
    return joined;
}

std::string Url::text() const { return part(handle_.get(), CURLUPART_URL).value_or(""); }

std::string Url::scheme() const { return ascii::lower(part(handle_.get(), CURLUPART_SCHEME).value_or("")); }

std::optional<std::string> Url::host() const {
    auto host = part(handle_.get(), CURLUPART_HOST);
    if (host && host->empty()) return std::nullopt;
    return host;
}

std::optional<std::string> Url::lookup_host() const {
    std::optional<std::string> name = part(handle_.get(), CURLUPART_HOST, CURLU_PUNYCODE);
    if (!name || name->empty()) return std::nullopt;
    // "[::1]" has five characters, so the three from index 1 are kept: "::1".
    if (name->size() >= 2 && name->front() == '[' && name->back() == ']') return name->substr(1, name->size() - 2);
    return name;
}

uint16_t Url::port() const {
    // With this flag an https URL without a port yields "443"; a scheme without a known default
    // yields nothing and so 0.
    auto port = part(handle_.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port) return 0;
    try {
        return static_cast<uint16_t>(std::stoul(*port));
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace lw::http
