/*
 * Sends the one-click unsubscribe POST and follows its redirects by hand. post_one_click keeps the
 * current address and calls post_once for each hop, which resolves the host, filters the addresses
 * through the caller's Vetting, and sends through a client pinned to what is left. An empty
 * optional from post_once means the server accepted, a URL means another hop, and an error ends
 * the whole run.
 */
#include "http/one_click.hpp"

#include "http/client.hpp"
#include "http/url.hpp"

#include <fmt/format.h>

#include <optional>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::http {
namespace {

// The first POST and three redirects; a redirect in answer to the fourth POST is an error.
constexpr int kMaxPosts = 4;
constexpr std::string_view kOneClickBody = "List-Unsubscribe=One-Click";

// Visible ASCII and tabs only, as a header value must be.
bool is_clean_header_value(std::string_view value) {
    for (char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// A fresh client per attempt, pinned to the vetted addresses.
Result<Client> one_click_client(Pin pin, const Vetting& vetting) {
    // The pin differs from hop to hop and is fixed when the client is built, so a client cannot be
    // kept for the next host.
    ClientOptions options;
    options.total_limit = vetting.request_limit;
    options.pins.push_back(std::move(pin));
    return Client::build(std::move(options));
}

// The RFC 8058 request.
Request one_click_request(const Url& url) {
    Request request;
    request.method = "POST";
    request.url = url.text();
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = std::string(kOneClickBody);
    return request;
}

// One POST to a vetted host. The redirect target when the server answered
// 3xx, nothing on success.
runtime::Task<Result<std::optional<Url>>> post_once(const Url& url, const Vetting& vetting) {
    // Standing here rather than in the caller, the check covers redirect targets as well as the
    // first address.
    if (url.scheme() != "https") co_return Error("the unsubscribe URL is not https");
    std::optional<std::string> host = url.host();
    std::optional<std::string> lookup_host = url.lookup_host();
    if (!host || !lookup_host) co_return Error("the unsubscribe URL has no host");
    uint16_t port = url.port() != 0 ? url.port() : 443;

    // Each hop is resolved anew, and lookup_limit applies to this step alone; request_limit starts
    // with the request.
    auto resolved = co_await lookup(*lookup_host, port, vetting.lookup_limit);
    if (!resolved.ok()) co_return Error::format("could not resolve {}: {}", *lookup_host, resolved.error().full());
    Pin pin;
    pin.host = *host;
    pin.port = port;
    // Refused addresses are left out singly; the request fails only when none remains to be
    // pinned.
    for (const auto& address : *resolved)
        if (vetting.admit(address)) pin.addresses.push_back(address);
    if (pin.addresses.empty()) co_return Error::format("{} resolves only to non-public addresses", *lookup_host);

    LW_CO_TRY(auto client, one_click_client(std::move(pin), vetting));
    auto response = co_await client.send(one_click_request(url));
    if (!response.ok()) co_return Error::format("The unsubscribe request failed: {}", response.error().full());

    // Any 2xx counts as done, and the body is not looked at.
    if (response->status >= 200 && response->status <= 299) co_return std::optional<Url>();
    if (response->status >= 300 && response->status <= 399) {
        std::optional<std::string> location = response->header("Location");
        // An empty Location is refused explicitly because the character check passes it, and
        // resolving it would lead back to the same URL.
        if (!location || location->empty() || !is_clean_header_value(*location))
            co_return Error("the unsubscribe server redirected without a location");
        auto next = url.join(*location);
        if (!next.ok()) co_return Error::format("bad unsubscribe redirect target: {}", next.error().full());
        co_return std::optional<Url>(std::move(*next));
    }
    co_return Error::format("The list's server answered {} to the unsubscribe request", response->status_text());
}

}  // namespace

runtime::Task<Result<void>> post_one_click(std::string url, Vetting vetting) {
    std::string current = std::move(url);
    for (int attempt = 0; attempt < kMaxPosts; ++attempt) {
        auto parsed = Url::parse(current);
        if (!parsed.ok()) co_return Error::format("unusable unsubscribe URL: {}", parsed.error().full());
        // Errors leave the loop at once: a failed POST is not tried again, and attempts are used
        // up by redirects alone.
        LW_CO_TRY(auto redirect, co_await post_once(*parsed, vetting));
        if (!redirect) co_return ok();
        // The next round sends the same POST with the same body to the new address, whichever 3xx
        // status led there.
        current = redirect->text();
    }
    co_return Error("the unsubscribe server redirected too many times");
}

}  // namespace lw::http
