#include "email/types.hpp"

#include <nlohmann/json.hpp>

namespace lw::email::types {
namespace {

using Json = nlohmann::ordered_json;

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence `s[at, at + len)`, or U+FFFD when it is not one.
char32_t decode(std::string_view s, std::size_t at, std::size_t len) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    if (len == 1) return b(0) < 0x80 ? b(0) : 0xFFFD;
    for (std::size_t i = 1; i < len; ++i)
        if ((b(i) & 0xC0) != 0x80) return 0xFFFD;
    if (len == 2 && (b(0) & 0xE0) == 0xC0) return char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    if (len == 3 && (b(0) & 0xF0) == 0xE0) return char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    return 0xFFFD;  // four-byte sequences hold no white space
}

std::size_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[0])), text.size());
        if (!is_white_space(decode(text, 0, len))) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(decode(text, start, text.size() - start))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string unescape_backslashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        out += text[i];
    }
    return out;
}

std::string tidy_display_name(std::string_view name) {
    std::string_view t = trim_white_space(name);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
        std::string inner = unescape_backslashes(t.substr(1, t.size() - 2));
        return std::string(trim_white_space(inner));
    }
    return std::string(t);
}

std::string write_address_list(std::span<const Address> addresses) {
    Json list = Json::array();
    for (const auto& a : addresses) {
        Json item = Json::object();
        item["name"] = a.name ? Json(*a.name) : Json(nullptr);
        item["email"] = a.email;
        list.push_back(std::move(item));
    }
    // Never throws on bad UTF-8: such bytes become U+FFFD.
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<Address>> read_address_list(std::string_view json) {
    Json list = Json::parse(json, nullptr, false);
    if (list.is_discarded()) return Error("Invalid address list: not JSON");
    if (!list.is_array()) return Error("Invalid address list: not an array");
    std::vector<Address> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        if (!item.is_object()) return Error("Invalid address list: an entry is not an object");
        auto email = item.find("email");
        if (email == item.end() || !email->is_string())
            return Error("Invalid address list: an entry has no \"email\" text");
        Address address;
        address.email = email->get<std::string>();
        if (auto name = item.find("name"); name != item.end() && !name->is_null()) {
            if (!name->is_string()) return Error("Invalid address list: a \"name\" is not text");
            address.name = name->get<std::string>();
        }
        out.push_back(std::move(address));
    }
    return out;
}

}  // namespace lw::email::types
