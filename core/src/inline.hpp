// Images embedded in HTML as data: URIs, taken out into parts of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lw::inline_images {

struct InlineImage {
    std::string content_id;  // "img1@<message uuid>"
    std::string media_type;  // lower-cased, "image/png"
    std::string data;        // the decoded bytes
};

struct Extracted {
    std::string html;  // every image taken out replaced by "cid:<content id>"
    std::vector<InlineImage> images;
};

// Takes every well-formed "data:image/...;base64," URI out of the HTML.
// URIs that do not decode cleanly stay as written.
Extracted extract_inline_images(std::string_view html, std::string_view message_uuid);

// "img1.png": the content id's local part and the media subtype when it is
// letters and digits only, "bin" otherwise.
std::string file_name(const InlineImage& image);

}  // namespace lw::inline_images
