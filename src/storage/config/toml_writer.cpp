/*
 * Renders a Form tree as TOML text by walking it recursively and appending to one string.
 * is_section splits a table's members in two: values written as key lines come first, then
 * sections under headers built from a shared path of keys. That order is needed because TOML
 * assigns a key line to the nearest header above it. A failure at any depth is passed straight up,
 * and the partly built text is dropped with the Writer.
 */
#include "storage/config/toml_writer.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <iterator>
#include <vector>

namespace lw::storage::config {
namespace {

// Length of the valid UTF-8 character at the start of `s`, or 0.
size_t utf8_length(std::string_view s) {
    // Reads s[0] unchecked, so `s` must not be empty. An ASCII byte gives 0 as well; string()
    // deals with those before calling.
    auto c = static_cast<unsigned char>(s[0]);
    size_t len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || len > s.size()) return 0;
    // The lead byte gives the top bits and each later byte six more: for C3 A9, 0x03 shifted by
    // six and joined with 0x29 makes U+00E9.
    uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
        return 0;
    return len;
}

bool is_bare_key(std::string_view key) {
    // TOML has no empty bare key, so an empty one has to be written as "".
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A table becomes a section of its own; so does a non-empty list whose
// elements are all tables. Everything else is written inline.
bool is_section(const Form& form) {
    if (std::holds_alternative<Form::Table>(form.value())) return true;
    const auto* list = std::get_if<Form::List>(&form.value());
    // An empty list has no element to carry a [[...]] header and would vanish as a section, so it
    // goes inline as [].
    if (list == nullptr || list->elements.empty()) return false;
    for (const auto& element : list->elements)
        if (!std::holds_alternative<Form::Table>(element.value())) return false;
    return true;
}

// Holds the output of a single run: run() moves the text out at the end, so write_toml builds a
// new Writer for each document.
class Writer {
public:
    Result<std::string> run(const Form& root) {
        const auto* table = std::get_if<Form::Table>(&root.value());
        if (table == nullptr) return Error("a TOML document must be a table");
        // The path holds views of the keys, not copies, so the tree must stay alive and unchanged
        // while it is written.
        std::vector<std::string_view> path;
        LW_TRY_VOID(table_body(*table, path));
        return std::move(out_);
    }

private:
    std::string out_;

    Result<void> string(std::string_view s) {
        out_ += '"';
        // Harmless bytes are copied in stretches. For a"b the quote at index 1 flushes a, adds the
        // escaped quote and sets run to 2; the append after the loop then copies b.
        size_t run = 0;  // start of the bytes not yet copied
        size_t i = 0;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                size_t len = utf8_length(s.substr(i));
                if (len == 0) return Error("a text to be written is not valid UTF-8");
                // Valid multi-byte characters are stepped over whole and stay in the pending
                // stretch, so they reach the file unescaped.
                i += len;
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) {
                ++i;
                continue;
            }
            out_.append(s.data() + run, i - run);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\t': out_ += "\\t"; break;
                case '\n': out_ += "\\n"; break;
                case '\f': out_ += "\\f"; break;
                case '\r': out_ += "\\r"; break;
                default: fmt::format_to(std::back_inserter(out_), "\\u{:04X}", c);
            }
            run = ++i;
        }
        out_.append(s.data() + run, s.size() - run);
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

    Result<void> header(const std::vector<std::string_view>& path, bool array) {
        if (!out_.empty()) out_ += '\n';
        out_ += array ? "[[" : "[";
        for (size_t i = 0; i < path.size(); ++i) {
            if (i > 0) out_ += '.';
            // Each part is quoted on its own, so a dot inside a key is not taken for a separator:
            // the parts a and b.c give [a."b.c"].
            LW_TRY_VOID(key(path[i]));
        }
        out_ += array ? "]]\n" : "]\n";
        return {};
    }

    void integer(int64_t i) {
        // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run
        // out of room. It adds no NUL, hence the append up to `end`.
        char buffer[24];
        auto end = std::to_chars(buffer, buffer + sizeof buffer, i).ptr;
        out_.append(buffer, end);
    }

    void floating(double d) {
        // Shortest text that reads back as the same double; TOML needs a dot
        // or an exponent to see a float.
        size_t start = out_.size();
        fmt::format_to(std::back_inserter(out_), "{}", d);
        // The search begins at `start` because earlier output may hold these letters. The n
        // catches nan and inf, which must not get a suffix; 1.0 is formatted as 1 and becomes 1.0
        // again.
        if (out_.find_first_of(".en", start) == std::string::npos) out_ += ".0";
    }

    template <typename Elements, typename Write>
    Result<void> list(const Elements& elements, bool top, Write&& write) {
        if (top && elements.size() >= 2) {
            out_ += "[\n";
            for (const auto& element : elements) {
                out_ += "    ";
                LW_TRY_VOID(write(element));
                out_ += ",\n";
            }
            out_ += ']';
            return {};
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : elements) {
            if (!first) out_ += ", ";
            first = false;
            LW_TRY_VOID(write(element));
        }
        out_ += ']';
        return {};
    }

    // A value on the right of "key = ". `top` lists may spread over lines.
    Result<void> inline_value(const Form& form, bool top) {
        // A nothing matches no branch and would leave a key without a value, so callers filter it
        // out first.
        const Form::Value& value = form.value();
        if (const auto* b = std::get_if<bool>(&value)) {
            out_ += *b ? "true" : "false";
        } else if (const auto* i = std::get_if<int64_t>(&value)) {
            integer(*i);
        } else if (const auto* u = std::get_if<uint64_t>(&value)) {
            return Error(fmt::format("the integer {} is too large for TOML", *u));
        } else if (const auto* d = std::get_if<double>(&value)) {
            floating(*d);
        } else if (const auto* s = std::get_if<std::string_view>(&value)) {
            return string(*s);
        } else if (const auto* texts = std::get_if<const std::vector<std::string>*>(&value)) {
            return list(**texts, top, [&](const std::string& text) { return string(text); });
        } else if (const auto* l = std::get_if<Form::List>(&value)) {
            // A null element cannot be skipped as a table member is, since that would shift the
            // positions of those after it.
            for (const auto& element : l->elements)
                if (element.is_nothing()) return Error("TOML cannot hold a null inside a list");
            // Elements are written with `top` false, so a nested list stays on its parent's line:
            // a list of [1, 2] and [3] takes two indented lines.
            return list(l->elements, top, [&](const Form& element) { return inline_value(element, false); });
        } else if (const auto* t = std::get_if<Form::Table>(&value)) {
            out_ += '{';
            bool first = true;
            for (const auto& [k, member] : t->members) {
                // Skipped before the separator is written, so a leading nothing leaves no stray
                // comma. If all members are skipped, `first` is still true and the result is {}.
                if (member.is_nothing()) continue;
                out_ += first ? " " : ", ";
                first = false;
                LW_TRY_VOID(key(k));
                out_ += " = ";
                LW_TRY_VOID(inline_value(member, false));
            }
            out_ += first ? "}" : " }";
        }
        return {};
    }

    Result<void> table_body(const Form::Table& table, std::vector<std::string_view>& path) {
        // First pass: key lines, which must precede the nested headers or they would be read as
        // part of the last nested table.
        for (const auto& [k, member] : table.members) {
            if (member.is_nothing() || is_section(member)) continue;
            LW_TRY_VOID(key(k));
            out_ += " = ";
            LW_TRY_VOID(inline_value(member, true));
            out_ += '\n';
        }
        for (const auto& [k, member] : table.members) {
            if (member.is_nothing() || !is_section(member)) continue;
            // Pushed for the nested headers and popped after them, so the next sibling starts from
            // this table's own path. An error returns without the pop, which does no harm as the
            // run ends there.
            path.push_back(k);
            if (const auto* t = std::get_if<Form::Table>(&member.value())) {
                // The header is written even for an empty table, so the table is still present
                // when the file is read back.
                LW_TRY_VOID(header(path, false));
                LW_TRY_VOID(table_body(*t, path));
            } else {
                for (const auto& element : std::get<Form::List>(member.value()).elements) {
                    // The header is repeated for each element, and nested headers such as [a.b]
                    // then attach to the latest [[a]]. The std::get below cannot throw, because
                    // is_section has found each element to be a table.
                    LW_TRY_VOID(header(path, true));
                    LW_TRY_VOID(table_body(std::get<Form::Table>(element.value()), path));
                }
            }
            path.pop_back();
        }
        return {};
    }
};

}  // namespace

Result<std::string> write_toml(const Form& root) { return Writer().run(root); }

}  // namespace lw::storage::config
