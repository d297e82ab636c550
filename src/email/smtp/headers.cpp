#include "email/smtp/headers.hpp"

#include "base/log.hpp"
#include "base64.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

namespace lw::email::smtp {

namespace {

bool is_printable_ascii(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

std::string escape_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

std::string encode_header_if_needed(std::string_view value) {
    if (is_printable_ascii(value)) return std::string(value);
    return "=?UTF-8?B?" + base64::encode(value) + "?=";
}

std::string header_display_name(std::string_view name) {
    if (!is_printable_ascii(name)) return encode_header_if_needed(name);
    if (name.empty()) return {};
    if (name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos) return "\"" + escape_quoted(name) + "\"";
    return std::string(name);
}

Result<void> refuse_controls(std::string_view what, std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            return Error::format("{} \"{}\" contains a line break or another control character", what,
                                 log::escape_controls(value));
    }
    return ok();
}

Result<std::vector<std::string>> format_address_list(const std::vector<types::Address>& addresses) {
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const auto& address : addresses) {
        LW_TRY_VOID(refuse_controls("The address", address.email));
        if (address.name) out.push_back(fmt::format("{} <{}>", header_display_name(*address.name), address.email));
        else out.push_back(address.email);
    }
    return out;
}

std::string join_addresses(const std::vector<std::string>& texts) {
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += texts[i];
    }
    return out;
}

std::string message_id_domain(std::string_view address) {
    size_t at = address.rfind('@');
    if (at == std::string_view::npos) return std::string(kLocalDomain);
    std::string_view domain = utf8::trim(address.substr(at + 1));
    if (domain.find('.') == std::string_view::npos) return std::string(kLocalDomain);
    for (size_t pos = 0; pos < domain.size();)
        if (utf8::is_white_space(utf8::next(domain, pos))) return std::string(kLocalDomain);
    // Control characters are white space or refused: nothing here reaches a header unchecked.
    for (char c : domain)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::string(kLocalDomain);
    return std::string(domain);
}

std::string quoted_parameter(std::string_view value) {
    std::string encoded = encode_header_if_needed(value);
    if (encoded != value) return encoded;
    return escape_quoted(value);
}

}  // namespace lw::email::smtp
