#include "part_name.hpp"

#include "gmime_init.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <cstring>

namespace lw::mail {

std::optional<std::string> part_file_name(GMimeObject* part) {
    if (part == nullptr) return std::nullopt;
    const char* name = g_mime_object_get_content_disposition_parameter(part, "filename");
    if (name == nullptr) name = g_mime_object_get_content_type_parameter(part, "name");
    if (name != nullptr && *name != '\0') return utf8::lossy(name);

    // GMime drops the parameters of a type it cannot parse; they are read
    // from the header's text after its first semicolon.
    const char* header = g_mime_object_get_header(part, "Content-Type");
    const char* semicolon = header != nullptr ? std::strchr(header, ';') : nullptr;
    if (semicolon == nullptr) return std::nullopt;
    gmime::Ref<GMimeParamList> params(g_mime_param_list_parse(nullptr, semicolon + 1));
    if (!params) return std::nullopt;
    GMimeParam* param = g_mime_param_list_get_parameter(params.get(), "name");
    const char* value = param != nullptr ? g_mime_param_get_value(param) : nullptr;
    if (value == nullptr || *value == '\0') return std::nullopt;
    return utf8::lossy(value);
}

}  // namespace lw::mail
