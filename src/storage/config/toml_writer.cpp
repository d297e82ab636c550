#include "storage/config/toml_writer.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

namespace lw::storage::config {
namespace {

using json = nlohmann::ordered_json;

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < len; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

bool is_bare_key(std::string_view key) {
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A table becomes a section of its own; so does a non-empty list whose
// elements are all tables. Everything else is written inline.
bool is_section(const json& value) {
    if (value.is_object()) return true;
    if (!value.is_array() || value.empty()) return false;
    for (const auto& element : value)
        if (!element.is_object()) return false;
    return true;
}

class Writer {
public:
    Result<std::string> run(const json& root) {
        if (!root.is_object()) return Error("a TOML document must be a table");
        std::vector<std::string> path;
        LW_TRY_VOID(table_body(root, path));
        return std::move(out_);
    }

private:
    std::string out_;

    Result<void> string(std::string_view s) {
        if (!is_valid_utf8(s)) return Error("a text to be written is not valid UTF-8");
        out_ += '"';
        for (char ch : s) {
            auto c = static_cast<unsigned char>(ch);
            switch (ch) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\t': out_ += "\\t"; break;
                case '\n': out_ += "\\n"; break;
                case '\f': out_ += "\\f"; break;
                case '\r': out_ += "\\r"; break;
                default:
                    if (c < 0x20 || c == 0x7F)
                        fmt::format_to(std::back_inserter(out_), "\\u{:04X}", c);
                    else
                        out_ += ch;
            }
        }
        out_ += '"';
        return {};
    }

    Result<void> key(std::string_view k) {
        if (is_bare_key(k)) {
            out_ += k;
            return {};
        }
        return string(k);
    }

    Result<void> header(const std::vector<std::string>& path, bool array) {
        if (!out_.empty()) out_ += '\n';
        out_ += array ? "[[" : "[";
        for (size_t i = 0; i < path.size(); ++i) {
            if (i > 0) out_ += '.';
            LW_TRY_VOID(key(path[i]));
        }
        out_ += array ? "]]\n" : "]\n";
        return {};
    }

    Result<void> number(const json& value) {
        if (value.is_number_unsigned()) {
            uint64_t u = value.get<uint64_t>();
            if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return Error(fmt::format("the integer {} is too large for TOML", u));
            fmt::format_to(std::back_inserter(out_), "{}", u);
        } else if (value.is_number_integer()) {
            fmt::format_to(std::back_inserter(out_), "{}", value.get<int64_t>());
        } else {
            // Shortest text that reads back as the same double; TOML needs a
            // dot or an exponent to see a float.
            std::string text = fmt::format("{}", value.get<double>());
            if (text.find_first_of(".en") == std::string::npos) text += ".0";
            out_ += text;
        }
        return {};
    }

    // A value on the right of "key = ". `top` lists may spread over lines.
    Result<void> inline_value(const json& value, bool top) {
        switch (value.type()) {
            case json::value_t::string: return string(value.get_ref<const std::string&>());
            case json::value_t::boolean: out_ += value.get<bool>() ? "true" : "false"; return {};
            case json::value_t::number_integer:
            case json::value_t::number_unsigned:
            case json::value_t::number_float: return number(value);
            case json::value_t::array: {
                for (const auto& element : value)
                    if (element.is_null()) return Error("TOML cannot hold a null inside a list");
                if (top && value.size() >= 2) {
                    out_ += "[\n";
                    for (const auto& element : value) {
                        out_ += "    ";
                        LW_TRY_VOID(inline_value(element, false));
                        out_ += ",\n";
                    }
                    out_ += ']';
                    return {};
                }
                out_ += '[';
                bool first = true;
                for (const auto& element : value) {
                    if (!first) out_ += ", ";
                    first = false;
                    LW_TRY_VOID(inline_value(element, false));
                }
                out_ += ']';
                return {};
            }
            case json::value_t::object: {
                out_ += '{';
                bool first = true;
                for (const auto& [k, v] : value.items()) {
                    if (v.is_null()) continue;
                    out_ += first ? " " : ", ";
                    first = false;
                    LW_TRY_VOID(key(k));
                    out_ += " = ";
                    LW_TRY_VOID(inline_value(v, false));
                }
                out_ += first ? "}" : " }";
                return {};
            }
            default: return Error("TOML cannot hold this value");
        }
    }

    Result<void> table_body(const json& table, std::vector<std::string>& path) {
        for (const auto& [k, v] : table.items()) {
            if (v.is_null() || is_section(v)) continue;
            LW_TRY_VOID(key(k));
            out_ += " = ";
            LW_TRY_VOID(inline_value(v, true));
            out_ += '\n';
        }
        for (const auto& [k, v] : table.items()) {
            if (v.is_null() || !is_section(v)) continue;
            path.push_back(k);
            if (v.is_object()) {
                LW_TRY_VOID(header(path, false));
                LW_TRY_VOID(table_body(v, path));
            } else {
                for (const auto& element : v) {
                    LW_TRY_VOID(header(path, true));
                    LW_TRY_VOID(table_body(element, path));
                }
            }
            path.pop_back();
        }
        return {};
    }
};

}  // namespace

Result<std::string> write_toml(const json& root) { return Writer().run(root); }

}  // namespace lw::storage::config
