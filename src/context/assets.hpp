// The front end's files, carried inside the program.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::context {

// Where the shell reads the pages it serves from.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The whole, decompressed file under `key` ("/index.html"), or nothing.
    virtual std::optional<std::string> read(std::string_view key) const = 0;
};

// One Brotli-compressed file of the embedded table.
struct EmbeddedAsset {
    std::string_view key;
    const unsigned char* data;
    std::size_t size;
    std::size_t plain_size;
};

// The table generated from the front end's build output, sorted by key.
std::span<const EmbeddedAsset> embedded_assets();

// The nine locale catalogs (code, JSON document), in their built-in order.
std::span<const std::pair<std::string_view, std::string_view>> locale_catalogs();

// Serves the embedded table.
class EmbeddedAssets : public AssetSource {
public:
    std::optional<std::string> read(std::string_view key) const override;
};

// Decompresses one complete Brotli stream; nothing when it is damaged.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t size_hint);

}  // namespace lw::context
