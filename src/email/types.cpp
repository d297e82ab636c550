#include "email/types.hpp"

#include "utf8.hpp"

#include <nlohmann/json.hpp>

namespace lw::email::types {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string_view trim_white_space(std::string_view text) { return utf8::trim(text); }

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
