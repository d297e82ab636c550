/*
 * Finds a file in the sorted embedded table and unpacks it with Brotli. EmbeddedAssets::read does
 * the lookup and hands the entry's bytes and recorded size to brotli_decompress, which tries one
 * call into a buffer of that size and otherwise streams from the start.
 */
#include "context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace lw::context {

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size, std::size_t size_hint) {
    std::string out(size_hint, '\0');
    size_t out_size = out.size();
    // The table records each file's plain size, so one call normally does it.
    if (BrotliDecoderDecompress(size, data, &out_size, reinterpret_cast<uint8_t*>(out.data())) ==
        BROTLI_DECODER_RESULT_SUCCESS) {
        // The hint may be larger than the real output, so the string is cut to what was written.
        out.resize(out_size);
        return out;
    }
    // Streaming fallback for a stream larger than its recorded size.
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::nullopt;
    out.clear();
    size_t available_in = size;
    const uint8_t* next_in = data;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Only a full output buffer keeps the loop going. A stream that breaks off early asks for more
    // input, which ends the loop and is reported as damaged.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        uint8_t buffer[65536];
        size_t available_out = sizeof buffer;
        uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
}

std::optional<std::string> EmbeddedAssets::read(std::string_view key) const {
    auto table = embedded_assets();
    // The binary search needs the table sorted by the same byte order as string_view's <. It
    // yields the first key not below the wanted one, hence the equality test that follows.
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const EmbeddedAsset& asset, std::string_view k) { return asset.key < k; });
    if (it == table.end() || it->key != key) return std::nullopt;
    return brotli_decompress(it->data, it->size, it->plain_size);
}

}  // namespace lw::context
