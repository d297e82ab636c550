#include "email/types.hpp"
#include "json_text.hpp"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace lw::email::types {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

std::string_view mailbox_type_name(MailboxType type) {
    switch (type) {
        case MailboxType::Inbox: return "Inbox";
        case MailboxType::Sent: return "Sent";
        case MailboxType::Drafts: return "Drafts";
        case MailboxType::Trash: return "Trash";
        case MailboxType::Spam: return "Spam";
        case MailboxType::Archive: return "Archive";
        case MailboxType::Custom: break;
    }
    return "Custom";
}

namespace {

bool valid_utf8(std::string_view text) { return g_utf8_validate_len(text.data(), text.size(), nullptr); }

// `text`, valid UTF-8, as a JSON string the way the JSON library writes one
// compactly: quote, backslash and control characters escaped, the short
// escapes where JSON has them, everything else (DEL and non-ASCII included)
// as it stands.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text, run);
    out += '"';
}

}  // namespace

std::string write_address_list(std::span<const Address> addresses) {
    // Written by hand: a header sync writes two lists for every row. Text
    // that is not valid UTF-8 (which the sync never hands in) goes through
    // the JSON library, whose replacement of bad bytes is the stored form.
    const bool valid = std::all_of(addresses.begin(), addresses.end(), [](const Address& a) {
        return valid_utf8(a.email) && (!a.name || valid_utf8(*a.name));
    });
    if (valid) {
        std::string out = "[";
        for (const auto& a : addresses) {
            if (out.size() > 1) out += ',';
            out += "{\"name\":";
            if (a.name) append_json_string(out, *a.name);
            else out += "null";
            out += ",\"email\":";
            append_json_string(out, a.email);
            out += '}';
        }
        out += ']';
        return out;
    }
    Json list = Json::array();
    for (const auto& a : addresses) {
        Json item = Json::object();
        item["name"] = a.name ? Json(*a.name) : Json(nullptr);
        item["email"] = a.email;
        list.push_back(std::move(item));
    }
    // Never throws on bad UTF-8: such bytes become U+FFFD.
    return json_text(list);
}

Result<std::vector<Address>> read_address_list(std::string_view json) {
    // A key given twice in one address is refused, not silently resolved.
    bool repeated = false;
    std::vector<std::vector<std::string>> keys;  // of each open object
    auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) keys.emplace_back();
        else if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        else if (event == Json::parse_event_t::key && !keys.empty()) {
            auto& seen = keys.back();
            const std::string& key = parsed.get_ref<const std::string&>();
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) repeated = true;
            seen.push_back(key);
        }
        return true;
    };
    Json list = Json::parse(json, watch, false);
    if (list.is_discarded()) return Error("Invalid address list: not JSON");
    if (repeated) return Error("Invalid address list: a key is given twice");
    if (!list.is_array()) return Error("Invalid address list: not an array");
    std::vector<Address> out;
    out.reserve(list.size());
    for (const auto& item : list) {
        Address address;
        if (item.is_array() && item.size() == 2) {
            // The two-element form: [name or null, email].
            if (!item[1].is_string()) return Error("Invalid address list: an entry has no \"email\" text");
            if (!item[0].is_null() && !item[0].is_string()) return Error("Invalid address list: a \"name\" is not text");
            address.email = item[1].get<std::string>();
            if (item[0].is_string()) address.name = item[0].get<std::string>();
            out.push_back(std::move(address));
            continue;
        }
        if (!item.is_object()) return Error("Invalid address list: an entry is not an object");
        auto email = item.find("email");
        if (email == item.end() || !email->is_string())
            return Error("Invalid address list: an entry has no \"email\" text");
        address.email = email->get<std::string>();
        if (auto name = item.find("name"); name != item.end() && !name->is_null()) {
            if (!name->is_string()) return Error("Invalid address list: a \"name\" is not text");
            address.name = name->get<std::string>();
        }
        out.push_back(std::move(address));
    }
    return out;
}

std::string addrs_to_string(std::span<const Address> addresses) {
    std::string out;
    for (const Address& address : addresses) {
        if (!out.empty()) out += ' ';
        if (address.name) {
            out += *address.name;
            out += ' ';
        }
        out += address.email;
    }
    return out;
}

namespace {

bool text_at(std::string_view json, size_t at, std::string_view text) {
    return at <= json.size() && json.substr(at).starts_with(text);
}

// Reads one JSON string of the compact form at `at` (its opening quote)
// onto `out`: the escapes write_address_list writes, no others. False for
// anything else, which the JSON library then reads.
bool take_compact_string(std::string_view json, size_t& at, std::string& out) {
    if (at >= json.size() || json[at] != '"') return false;
    const size_t start_size = out.size();
    size_t run = ++at;
    for (; at < json.size(); ++at) {
        const auto c = static_cast<unsigned char>(json[at]);
        if (c == '"') {
            out.append(json, run, at - run);
            ++at;
            return valid_utf8(std::string_view(out).substr(start_size));
        }
        if (c < 0x20) return false;
        if (c != '\\') continue;
        out.append(json, run, at - run);
        if (++at >= json.size()) return false;
        switch (json[at]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Only the control characters are written as \u00XX.
                if (at + 4 >= json.size() || !text_at(json, at + 1, "00")) return false;
                auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
                const int high = hex(json[at + 3]), low = hex(json[at + 4]);
                if (high < 0 || high > 1 || low < 0) return false;
                out += char(high * 16 + low);
                at += 4;
                break;
            }
            default: return false;
        }
        run = at + 1;
    }
    return false;
}

// The words of a list in the compact form, or nothing when it is not in it.
std::optional<std::string> compact_list_words(std::string_view json) {
    constexpr std::string_view kName = "{\"name\":", kEmail = ",\"email\":";
    std::string out;
    if (json.size() < 2 || json[0] != '[') return std::nullopt;
    size_t at = 1;
    if (json[at] == ']') return at + 1 == json.size() ? std::optional<std::string>(out) : std::nullopt;
    for (;;) {
        if (!text_at(json, at, kName)) return std::nullopt;
        at += kName.size();
        if (!out.empty()) out += ' ';
        if (text_at(json, at, "null")) {
            at += 4;
        } else {
            if (!take_compact_string(json, at, out)) return std::nullopt;
            out += ' ';
        }
        if (!text_at(json, at, kEmail)) return std::nullopt;
        at += kEmail.size();
        if (!take_compact_string(json, at, out)) return std::nullopt;
        if (at >= json.size() || json[at] != '}') return std::nullopt;
        ++at;
        if (at < json.size() && json[at] == ',') {
            ++at;
            continue;
        }
        if (at + 1 == json.size() && json[at] == ']') return out;
        return std::nullopt;
    }
}

}  // namespace

std::string address_list_words(std::string_view json) {
    if (auto words = compact_list_words(json)) return std::move(*words);
    auto addresses = read_address_list(json);
    return addresses.ok() ? addrs_to_string(*addresses) : std::string();
}

}  // namespace lw::email::types
