// Remote images of messages, fetched by the program itself so that a web
// view never contacts a sender's server: https only, every address a host
// resolves to vetted with is_public and the connection pinned to them,
// redirects followed by hand and vetted again, images only, at most 8 MiB,
// a process-wide cache of 64 MiB and at most 8 fetches at once.
#pragma once

#include "base/error.hpp"
#include "runtime.hpp"

#include <asio/ip/address.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace lw::http::images {

struct Image {
    std::string content_type;
    std::string bytes;
};

inline constexpr size_t kMaxImageBytes = 8 * 1024 * 1024;
inline constexpr uint64_t kCacheBudget = 64ull * 1024 * 1024;
inline constexpr int kMaxFetches = 8;
inline constexpr int kMaxRequests = 6;  // the first and at most five redirects

// Most recently used images up to a byte budget; an image larger than the
// budget is never kept.
class ImageCache {
public:
    explicit ImageCache(uint64_t budget = kCacheBudget) : budget_(budget) {}
    std::optional<Image> get(const std::string& url);
    void put(const std::string& url, const Image& image);
    uint64_t total_bytes() const { return total_; }
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Image image;
        uint64_t last_use = 0;
    };
    uint64_t budget_;
    uint64_t total_ = 0;
    uint64_t ticks_ = 0;
    std::map<std::string, Entry> entries_;
};

// The content type the first bytes show (PNG, JPEG, GIF, WebP, BMP), or nothing.
std::optional<std::string> sniff_image_type(std::string_view bytes);

enum class Outcome { Loaded, Failed };
// True only the first time the pair is seen in the process (for the log).
bool first_outcome_for(const std::string& host, Outcome outcome);

// The host of `url` for the log lines; empty when it does not parse.
std::string host_of(std::string_view url);

// The address an image is asked for at: an http address in its https form
// (an explicit default port dropped); any other text as it is.
std::string upgraded(std::string text);

// One image through the cache, the fetch permits and the network rules.
// Errors are short reasons for the log ("not https: …", "not an image: …").
runtime::Task<Result<Image>> fetch_image(std::string url);

// "data:<type>;base64,<bytes>".
std::string data_url(const Image& image);

}  // namespace lw::http::images
