/*
 * Fetches one remote image per call. fetch_image tries a shared cache, waits for one of a fixed
 * number of permits, tries the cache again and then runs fetch_uncached, a loop that sends one
 * request per redirect hop. Each hop parses the address, gets a vetted set of addresses for its
 * host, builds a client pinned to them and judges the answer, first by its head and then by its
 * bytes. The cache and the table of vetted hosts are shared by the whole process, so both are
 * reached through a lock.
 */
#include "http/images.hpp"

#include "base/ascii.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base64.hpp"
#include "http/address.hpp"
#include "http/client.hpp"
#include "http/images_testing.hpp"
#include "http/url.hpp"

#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::http::images {

std::string upgraded(std::string text) {
    auto parsed = Url::parse(text);
    if (!parsed.ok() || parsed->scheme() != "http") return text;
    size_t colon = text.find(':');
    // Cutting at the first colon replaces the scheme however it was cased and keeps everything
    // from "://" on.
    std::string upgraded_text = "https" + text.substr(colon);
    auto again = Url::parse(upgraded_text);
    if (!again.ok()) return upgraded_text;
    std::string normal = again->text();
    // The port ends the authority: ":443" only counts when "/", "?", "#" or
    // the end follows it (":44363" is another port).
    const size_t authority = normal.find("://");
    if (authority == std::string::npos) return normal;
    const size_t end = std::min(normal.find_first_of("/?#", authority + 3), normal.size());
    constexpr std::string_view kDefault = ":443";
    const bool explicit_default =
        end - (authority + 3) > kDefault.size() && std::string_view(normal).substr(end - kDefault.size(), kDefault.size()) == kDefault;
    if (explicit_default) normal.erase(end - kDefault.size(), kDefault.size());
    return normal;
}

namespace {

constexpr std::string_view log_target = "larkwhistle_lib::remote_image";

// Counted per request, so each redirect hop starts with a full limit. The name lookup runs before
// the client exists and has its own limit below.
constexpr std::chrono::milliseconds kRequestLimit{15000};
constexpr std::chrono::seconds kLookupLimit{15};
constexpr size_t kMaxVettedHosts = 64;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

Guarded<ImageCache>& image_cache() {
    static Guarded<ImageCache> cache;
    return cache;
}

// The vetted addresses of each host (and port) looked up so far.
Guarded<std::map<std::pair<std::string, uint16_t>, Pin>>& vetted_hosts() {
    // The key holds the host as written in the URL, so the same host on another port is looked up
    // and pinned separately.
    static Guarded<std::map<std::pair<std::string, uint16_t>, Pin>> hosts;
    return hosts;
}

// Guards test_admit, which may be replaced while fetches on other threads consult it.
std::mutex admit_mutex;
std::function<bool(const asio::ip::address&)> test_admit;

// Public addresses pass without taking the lock. The test function runs with admit_mutex held, so
// it must not call admit_also_for_tests, which would lock the same mutex again.
bool admitted(const asio::ip::address& address) {
    if (is_public(address)) return true;
    std::lock_guard lock(admit_mutex);
    return test_admit && test_admit(address);
}

// At most kMaxFetches network fetches at once: a channel with that many
// slots, a slot taken by sending and given back by receiving.
using PermitChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

PermitChannel& permits() {
    // With kMaxFetches slots, a ninth send waits until some Permit is destroyed and its receive
    // frees a slot.
    static PermitChannel channel(runtime::executor(), kMaxFetches);
    return channel;
}

// Stands for a slot already taken, so it may be created only after a send has succeeded. Copying
// is deleted because each copy would give back a slot of its own.
struct Permit {
    Permit() = default;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { permits().try_receive([](asio::error_code, int) {}); }
};

bool is_clean_header_value(std::string_view value) {
    // A byte above 0x7F fails either way: as a signed char it is negative and so below 0x20, as an
    // unsigned one it is above 0x7E. An empty value passes.
    for (char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

// "https://host[:port]/" of the URL being requested.
std::string referer_of(const Url& url) {
    std::optional<std::string> host = url.host();
    if (!host) return "null/";
    std::string origin = url.scheme() + "://" + *host;
    if (url.port() != 443) origin += ":" + std::to_string(url.port());
    return origin + "/";
}

// The coroutine keeps only a reference to the URL, so the caller must hold it until the result is
// there, as fetch_uncached does by awaiting at once.
runtime::Task<Result<Pin>> vetted_pin(const Url& url) {
    std::optional<std::string> host = url.host();
    std::optional<std::string> lookup_host = url.lookup_host();
    if (!host || !lookup_host) co_return Error("url has no host");
    uint16_t port = url.port() != 0 ? url.port() : 443;
    auto key = std::make_pair(*host, port);
    {
        // The block ends the lock before the lookup is awaited; other fetches can use the table
        // while this one waits for the resolver.
        auto hosts = vetted_hosts().lock();
        if (!hosts.ok()) co_return std::move(hosts).error();
        if (auto found = hosts->get().find(key); found != hosts->get().end()) co_return found->second;
    }
    auto resolved = co_await lookup(*lookup_host, port, kLookupLimit);
    if (!resolved.ok()) co_return Error::format("could not resolve: {}", resolved.error().full());
    Pin pin;
    // The pin carries the host as the URL writes it, while the lookup above used the bracket-free
    // ASCII form.
    pin.host = *host;
    pin.port = port;
    // Addresses are judged one by one: a host with a public and a private address stays reachable,
    // but only at the public one.
    for (const auto& address : *resolved)
        if (admitted(address)) pin.addresses.push_back(address);
    if (pin.addresses.empty()) co_return Error::format("{} resolves only to non-public addresses", *lookup_host);
    auto hosts = vetted_hosts().lock();
    if (!hosts.ok()) co_return std::move(hosts).error();
    // Keeps the table bounded: with 64 entries present, the next new host empties it and becomes
    // its sole entry. Failed lookups and hosts without an admitted address have returned before
    // this, so a later fetch looks them up again.
    if (hosts->get().size() >= kMaxVettedHosts) hosts->get().clear();
    hosts->get()[key] = pin;
    co_return pin;
}

// The content-type's media type in lower case; empty when missing or not clean text.
std::string media_type_of(const Headers& headers) {
    auto type = find_header(headers, "Content-Type");
    if (!type || !is_clean_header_value(*type)) return {};
    // Without a ';' the whole value is taken. "Image/PNG; q=1" gives "image/png".
    return ascii::lower(ascii::trim(std::string_view(*type).substr(0, type->find(';'))));
}

// What refuses an answer before its body is read: a text or HTML type, or
// a declared length above the bound.
std::optional<std::string> refusal_of_head(const Headers& headers) {
    std::string media_type = media_type_of(headers);
    // A missing type is the empty string and passes here, leaving the decision to the bytes in
    // image_of. The search for "html" also catches "application/xhtml+xml".
    if (media_type.starts_with("text/") || media_type.find("html") != std::string::npos)
        return fmt::format("not an image: {}", media_type);
    if (auto length = find_header(headers, "Content-Length")) {
        char* end = nullptr;
        unsigned long long declared = std::strtoull(length->c_str(), &end, 10);
        // The length counts only when the whole value was read as a number; otherwise max_body
        // still bounds the body. 8388608 passes and 8388609 is refused.
        if (end != length->c_str() && *end == '\0' && declared > kMaxImageBytes) return "image is too large";
    }
    return std::nullopt;
}

// `refused` notes why an answer was refused on its head.
Request image_request(const Url& url, std::shared_ptr<std::optional<std::string>> refused) {
    // The request is moved into the client, so the reason for a refusal is shared through a
    // pointer that the caller can still read afterwards.
    Request request;
    request.url = url.text();
    request.headers = {
        {"User-Agent", std::string(kUserAgent)},
        {"Accept", "image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "identity"},
        {"Sec-Fetch-Dest", "image"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Referer", referer_of(url)},
    };
    request.check_head = [refused = std::move(refused)](long status, const Headers& headers) {
        // Only success answers are judged. A redirect often carries an HTML body, and refusing
        // that would end the fetch before its Location is followed.
        if (status >= 200 && status <= 299) *refused = refusal_of_head(headers);
        return *refused;
    };
    return request;
}

// Moves the body out of the response, which must not be used for its bytes afterwards. A declared
// image type is taken as it is; for another or a missing one the first bytes decide, so
// "application/octet-stream" starting with "GIF89a" becomes "image/gif".
Result<Image> image_of(Response& response) {
    if (auto refused = refusal_of_head(response.headers)) return Error(std::move(*refused));
    std::string media_type = media_type_of(response.headers);
    std::string content_type = media_type;
    if (!media_type.starts_with("image/")) {
        auto sniffed = sniff_image_type(response.body);
        if (!sniffed) return Error::format("not an image: {}", media_type.empty() ? "unknown type" : media_type);
        content_type = *sniffed;
    }
    return Image{std::move(content_type), std::move(response.body)};
}

runtime::Task<Result<Image>> fetch_uncached(std::string text) {
    std::string current = upgraded(std::move(text));
    // Six rounds allow five redirects to be followed; if the sixth answer is a redirect too, the
    // loop ends with the error below it.
    for (int attempt = 0; attempt < kMaxRequests; ++attempt) {
        auto url = Url::parse(current);
        if (!url.ok()) co_return Error::format("unparseable url: {}", url.error().full());
        // Checked on every hop, because upgraded was applied to the first address only: a redirect
        // to plain http ends the fetch here.
        if (url->scheme() != "https") co_return Error::format("not https: {}", current);
        // Done again for each hop, since a redirect may name another host. The pins belong to the
        // client's options, which is why the client is rebuilt as well.
        LW_CO_TRY(Pin pin, co_await vetted_pin(*url));
        ClientOptions options;
        options.total_limit = kRequestLimit;
        options.pins.push_back(std::move(pin));
        options.max_body = kMaxImageBytes;
        LW_CO_TRY(auto client, Client::build(std::move(options)).context("could not build http client"));
        auto refused = std::make_shared<std::optional<std::string>>();
        Request request = image_request(*url, refused);
        auto response = co_await client.send(std::move(request));
        if (!response.ok()) {
            // Refused on its head, before the body was read.
            if (*refused) co_return Error(std::move(**refused));
            // Recognised by its exact text, which must stay equal to the message the client gives
            // when max_body is exceeded; otherwise the error reads "fetch failed" instead.
            if (response.error().message() == fmt::format("the response is larger than {} bytes", kMaxImageBytes))
                co_return Error("image is too large");
            co_return Error::format("fetch failed: {}", response.error().full());
        }
        if (response->status >= 300 && response->status <= 399) {
            auto location = response->header("Location");
            if (!location || !is_clean_header_value(*location))
                co_return Error::format("redirect with no location: {}", response->status_text());
            auto next = url->join(*location);
            if (!next.ok()) co_return Error::format("bad redirect target: {}", next.error().full());
            current = next->text();
            continue;
        }
        if (response->status >= 200 && response->status <= 299) co_return image_of(*response);
        co_return Error::format("server answered {}", response->status_text());
    }
    co_return Error("too many redirects");
}

std::optional<Image> cached(const std::string& url) {
    // A lock that cannot be had counts as a miss, so the image is fetched instead of failing.
    auto cache = image_cache().lock();
    if (!cache.ok()) return std::nullopt;
    return cache->get().get(url);
}

}  // namespace

void admit_also_for_tests(std::function<bool(const asio::ip::address&)> admit) {
    std::lock_guard lock(admit_mutex);
    test_admit = std::move(admit);
}

std::optional<Image> ImageCache::get(const std::string& url) {
    // A counter serves as the clock for last_use. Even a lookup changes the cache, so callers need
    // exclusive access for get as well as put.
    ++ticks_;
    auto found = entries_.find(url);
    if (found == entries_.end()) return std::nullopt;
    found->second.last_use = ticks_;
    return found->second.image;
}

void ImageCache::put(const std::string& url, const Image& image) {
    uint64_t size = image.bytes.size();
    if (size > budget_) return;
    // The replaced entry leaves total_ before room is made, so its bytes do not push out other
    // images.
    if (auto old = entries_.find(url); old != entries_.end()) {
        total_ -= old->second.image.bytes.size();
        entries_.erase(old);
    }
    // Drops the least recently used entry until the new one fits. With a budget of 100 and entries
    // of 60 (older) and 30, adding 50 drops the 60 and ends at 80. As size is within the budget,
    // an empty cache has room.
    while (total_ + size > budget_ && !entries_.empty()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.last_use < oldest->second.last_use) oldest = it;
        total_ -= oldest->second.image.bytes.size();
        entries_.erase(oldest);
    }
    ++ticks_;
    entries_[url] = Entry{image, ticks_};
    total_ += size;
}

std::optional<std::string> sniff_image_type(std::string_view bytes) {
    auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    if (bytes.size() >= 8 && starts(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (bytes.size() >= 3 && starts("\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.size() >= 6 && (starts("GIF87a") || starts("GIF89a"))) return "image/gif";
    // Bytes 4 to 7 hold the RIFF length and are skipped. The size check must come first, as substr
    // throws when its start lies past the end.
    if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    if (bytes.size() >= 2 && starts("BM")) return "image/bmp";
    return std::nullopt;
}

bool first_outcome_for(const std::string& host, Outcome outcome) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, Outcome>> seen;
    std::lock_guard lock(mutex);
    // The insertion succeeds only for a new pair, so a host can be reported once as Loaded and
    // once as Failed.
    return seen.emplace(host, outcome).second;
}

std::string host_of(std::string_view url) {
    auto parsed = Url::parse(url);
    if (!parsed.ok()) return {};
    return parsed->host().value_or("");
}

runtime::Task<Result<Image>> fetch_image(std::string url) {
    if (auto hit = cached(url)) co_return std::move(*hit);
    auto [ec] = co_await permits().async_send(asio::error_code{}, 0, runtime::use_tuple);
    if (ec) co_return Error("fetch queue closed");
    // Declared after the error check, so a failed send gives back no slot. From here each return
    // frees it.
    Permit permit;
    // Another fetch of the same address may have filled the cache while this one waited for its
    // permit.
    if (auto hit = cached(url)) co_return std::move(*hit);
    auto image = co_await fetch_uncached(url);
    if (!image.ok()) co_return std::move(image).error();
    // Stored under the address the caller asked for, not the upgraded or redirected one, so the
    // lookups above find it. Failures are not stored.
    if (auto cache = image_cache().lock(); cache.ok()) cache->get().put(url, *image);
    co_return std::move(*image);
}

std::string data_url(const Image& image) {
    return "data:" + image.content_type + ";base64," + base64::encode(image.bytes);
}

}  // namespace lw::http::images
