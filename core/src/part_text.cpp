/*
 * Undoes a leaf part's transfer encoding into a memory stream, then hands the bytes and the part's
 * charset label to rfc2047 for conversion to UTF-8.
 */
#include "part_text.hpp"

#include "gmime_init.hpp"
#include "rfc2047.hpp"

#include <gmime/gmime.h>

namespace lw::mail {

std::string part_bytes(GMimePart* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (wrapper == nullptr) return {};
    gmime::Ref<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(wrapper, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    if (bytes == nullptr) return {};
    // Copied by length, as decoded bytes may hold NULs, and before `stream` goes, because the
    // array belongs to it.
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string part_text(GMimePart* part) {
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    return rfc2047::charset_to_utf8(charset != nullptr ? charset : "", part_bytes(part));
}

std::string part_text(GMimePart* part, bool& gmime_reads_the_same) {
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    // A missing label and an empty one look alike to this call, so the flag is corrected
    // afterwards from `charset` itself.
    std::string text = rfc2047::charset_to_utf8(charset != nullptr ? charset : "", part_bytes(part), gmime_reads_the_same);
    // GMime reads an empty label as the charset of the C library's locale.
    if (charset != nullptr && *charset == '\0') gmime_reads_the_same = false;
    return text;
}

}  // namespace lw::mail
