/*
 * Gives TOML and JSON values one reading interface and turns them into plain values, or into
 * errors that name the key and place. Text goes through parse_toml first, which scans it for input
 * the TOML reader cannot take and parses it only if the scan passes. A Node then points at one
 * value of the document, and the typed readers test its kind before they call the matching
 * accessor, since the accessors do not check. Path links on the caller's stack become text when
 * read_error builds a message. Fields looks up a record's values by name or by position.
 */
#include "storage/config/node.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <sstream>

namespace lw::storage::config {
namespace {

using json = nlohmann::ordered_json;

// Long texts are cut in error messages; the key and place already say where.
std::string quote_for_error(const std::string& s) {
    // The limit counts bytes, not characters. If the byte at the cut continues a UTF-8 character,
    // the cut moves back to that character's first byte: with a two-byte character at bytes 59 and
    // 60, the first 59 bytes are kept, so the message stays valid UTF-8.
    constexpr size_t kMax = 60;
    if (s.size() <= kMax) return fmt::format("\"{}\"", s);
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("\"{}…\"", s.substr(0, cut));
}

// Streams the node through its concrete type, which gives dates and times their TOML spelling.
std::string toml_text(const toml::node& node) {
    std::ostringstream out;
    node.visit([&](auto&& value) { out << value; });
    return out.str();
}

// The bounds passed in must fit T, because the range check is what makes the final cast lossless.
// A float is refused as a wrong type even when it is whole, such as 5.0.
template <typename T>
Result<T> read_integer(const Node& node, const Path& path, int64_t min, int64_t max, std::string_view expected) {
    if (node.kind() != Node::Kind::Integer) return invalid_type(node, path, expected);
    std::optional<int64_t> value = node.integer();
    // An integer too big for int64_t arrives as an empty optional and is reported like any other
    // out-of-range value. With read_u8, 300 gives "invalid value: integer `300`, expected u8".
    if (!value || *value < min || *value > max)
        return read_error(fmt::format("invalid value: {}, expected {}", node.describe(), expected), node, path);
    return static_cast<T>(*value);
}

}  // namespace

// Each constructor sets one of the two pointers, so a null toml_ means json_ is set. DateTime can
// come only from TOML.
Node::Kind Node::kind() const {
    if (toml_ != nullptr) {
        switch (toml_->type()) {
            case toml::node_type::table: return Kind::Table;
            case toml::node_type::array: return Kind::Array;
            case toml::node_type::string: return Kind::String;
            case toml::node_type::integer: return Kind::Integer;
            case toml::node_type::floating_point: return Kind::Float;
            case toml::node_type::boolean: return Kind::Boolean;
            case toml::node_type::date:
            case toml::node_type::time:
            case toml::node_type::date_time: return Kind::DateTime;
            case toml::node_type::none: return Kind::Null;
        }
        return Kind::Null;
    }
    switch (json_->type()) {
        case json::value_t::object: return Kind::Table;
        case json::value_t::array: return Kind::Array;
        case json::value_t::string: return Kind::String;
        // The JSON library keeps signed and unsigned integers as separate types; integer() deals
        // with the difference.
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return Kind::Integer;
        case json::value_t::number_float: return Kind::Float;
        case json::value_t::boolean: return Kind::Boolean;
        default: return Kind::Null;
    }
}

// Requires kind() to be Boolean: as_boolean() returns null for any other TOML type, and the result
// is dereferenced at once. The other typed accessors have the same kind of precondition.
bool Node::boolean() const { return toml_ != nullptr ? toml_->as_boolean()->get() : json_->get<bool>(); }

std::optional<int64_t> Node::integer() const {
    if (toml_ != nullptr) return toml_->as_integer()->get();
    if (json_->is_number_unsigned()) {
        uint64_t u = json_->get<uint64_t>();
        // Casting a larger value would wrap to a negative number. 9223372036854775807 still
        // passes, 9223372036854775808 gives nothing.
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    return json_->get<int64_t>();
}

double Node::floating() const {
    return toml_ != nullptr ? toml_->as_floating_point()->get() : json_->get<double>();
}

// The reference points into the viewed document, so it is valid only as long as that document is
// alive and unchanged.
const std::string& Node::string() const {
    return toml_ != nullptr ? toml_->as_string()->get() : json_->get_ref<const std::string&>();
}

size_t Node::size() const { return toml_ != nullptr ? toml_->as_array()->size() : json_->size(); }

// The index must be below size(); neither branch checks it.
Node Node::at(size_t index) const {
    return toml_ != nullptr ? Node(*toml_->as_array()->get(index)) : Node((*json_)[index]);
}

std::optional<Node> Node::find(std::string_view key) const {
    if (toml_ != nullptr) {
        const toml::node* found = toml_->as_table()->get(key);
        if (found == nullptr) return std::nullopt;
        return Node(*found);
    }
    auto it = json_->find(key);
    if (it == json_->end()) return std::nullopt;
    return Node(*it);
}

std::string Node::location() const {
    // TOML nodes that were built in code rather than parsed carry no source position, so they get
    // no location text either.
    if (toml_ == nullptr || !toml_->source().begin) return {};
    return fmt::format(" at line {} column {}", toml_->source().begin.line, toml_->source().begin.column);
}

std::string Node::describe() const {
    switch (kind()) {
        case Kind::Null: return "null";
        case Kind::Boolean: return fmt::format("boolean `{}`", boolean());
        case Kind::Integer: {
            if (auto i = integer()) return fmt::format("integer `{}`", *i);
            // Only an unsigned JSON number above the int64_t range gets here, so json_ is set and
            // the value is read again as unsigned.
            return fmt::format("integer `{}`", json_->get<uint64_t>());
        }
        case Kind::Float: return fmt::format("floating point `{}`", floating());
        case Kind::String: return "string " + quote_for_error(string());
        case Kind::DateTime: return fmt::format("datetime `{}`", toml_text(*toml_));
        case Kind::Array: return "a sequence";
        case Kind::Table: return "a map";
    }
    return "a value";
}

// A JSON value is copied whole. A TOML value is rebuilt recursively, with the tables' entries in
// the order each_entry gives them.
json Node::to_json() const {
    if (json_ != nullptr) return *json_;
    switch (kind()) {
        case Kind::Table: {
            json out = json::object();
            (void)each_entry([&](std::string_view key, const Node& value) -> Result<void> {
                // Keys in a TOML table are unique, which append_member relies on. The callback
                // cannot fail, so the result of each_entry is dropped.
                append_member(out, std::string(key), value.to_json());
                return {};
            });
            return out;
        }
        case Kind::Array: {
            json out = json::array();
            for (size_t i = 0; i < size(); ++i) out.push_back(at(i).to_json());
            return out;
        }
        case Kind::String: return string();
        // Only TOML values reach this switch, and their integers always fit int64_t, so the
        // optional holds a value.
        case Kind::Integer: return *integer();
        case Kind::Float: return floating();
        case Kind::Boolean: return boolean();
        case Kind::DateTime: return toml_text(*toml_);
        case Kind::Null: return nullptr;
    }
    return nullptr;
}

// Collects the links from the value up to the root, then prints them in reverse. Key `accounts`,
// element 2 and key `name` give "accounts[2].name"; the root itself adds nothing.
std::string Path::text() const {
    std::vector<const Path*> chain;
    for (const Path* p = this; p != nullptr && !p->is_root(); p = p->parent) chain.push_back(p);
    std::string out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->key.empty()) {
            out += fmt::format("[{}]", (*it)->index);
        } else {
            if (!out.empty()) out += '.';
            out += (*it)->key;
        }
    }
    return out;
}

Error read_error(std::string_view what, const Node& node, const Path& path) {
    std::string text(what);
    // At the root there is no key to name, so that part is left out.
    if (!path.is_root()) text += fmt::format(" for key `{}`", path.text());
    text += node.location();
    return Error(std::move(text));
}

Error invalid_type(const Node& node, const Path& path, std::string_view expected) {
    return read_error(fmt::format("invalid type: {}, expected {}", node.describe(), expected), node, path);
}

Result<std::string> read_string(const Node& node, const Path& path) {
    if (node.kind() != Node::Kind::String) return invalid_type(node, path, "a string");
    return node.string();
}

Result<bool> read_bool(const Node& node, const Path& path) {
    if (node.kind() != Node::Kind::Boolean) return invalid_type(node, path, "a boolean");
    return node.boolean();
}

Result<uint8_t> read_u8(const Node& node, const Path& path) {
    return read_integer<uint8_t>(node, path, 0, 255, "u8");
}

Result<uint16_t> read_u16(const Node& node, const Path& path) {
    return read_integer<uint16_t>(node, path, 0, 65535, "u16");
}

Result<uint32_t> read_u32(const Node& node, const Path& path) {
    return read_integer<uint32_t>(node, path, 0, 4294967295LL, "u32");
}

Result<int32_t> read_i32(const Node& node, const Path& path) {
    return read_integer<int32_t>(node, path, -2147483648LL, 2147483647LL, "i32");
}

Result<double> read_f64(const Node& node, const Path& path) {
    if (node.kind() == Node::Kind::Float) return node.floating();
    if (node.kind() == Node::Kind::Integer) {
        // Integers beyond 2^53 may be rounded to the nearest double.
        if (auto i = node.integer()) return static_cast<double>(*i);
        // The integer did not fit int64_t, so it is an unsigned JSON number and is fetched as one.
        return static_cast<double>(json(node.to_json()).get<uint64_t>());
    }
    return invalid_type(node, path, "f64");
}

Result<json> read_any(const Node& node, const Path&) { return node.to_json(); }

Result<Fields> Fields::open(const Node& node, const Path& path, std::string_view what) {
    if (node.kind() != Node::Kind::Table && node.kind() != Node::Kind::Array) return invalid_type(node, path, what);
    // Fields copies the Node but keeps a reference to `path`, so the Path must outlive the
    // returned object.
    return Fields(node, path);
}

// A table is searched by key and the index is ignored; an array is read by index and the key is
// ignored. An array that ends early therefore reads as if its last fields were absent.
std::optional<Node> Fields::get(std::string_view key, size_t index) const {
    if (node_.kind() == Node::Kind::Table) return node_.find(key);
    if (index < node_.size()) return node_.at(index);
    return std::nullopt;
}

// The key and location in the message are those of the record, since an absent field has no place
// of its own.
Error Fields::missing(std::string_view key) const {
    return read_error(fmt::format("missing field `{}`", key), node_, path_);
}

Error Fields::missing(std::string_view key, std::string_view record, size_t fields) const {
    if (node_.kind() != Node::Kind::Array) return missing(key);
    return read_error(fmt::format("invalid length {}, expected struct {} with {} elements", node_.size(), record, fields),
                      node_, path_);
}

namespace {

// The TOML reader assumes, without checking, things that only well-formed
// text gives it: a NUL after "[" or a non-ASCII character where a key or a
// value starts breaks those assumptions (an assertion, or undefined
// behaviour in a release build). TOML allows neither anywhere outside
// strings and comments, and no control character but tab, LF and CR
// anywhere, so both are refused here, before the reader sees the text.
//
// Where a string starts is decided as the reader decides it: only where a
// key or a value starts. A quote inside a bare value ("1-" then a quote) is
// to the reader one more character of that value, and it reads on through
// what follows as bare text, so such a quote is refused as well.
std::optional<Error> unreadable_toml(std::string_view text) {
    // What the scan is inside of. Brackets, commas and quotes have a structural meaning only in
    // Plain.
    enum class At { Plain, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    // Outside strings and comments: where a key goes, where a value goes,
    // just after a value, or inside a bare value (a number, a date, true...).
    enum class Place { Key, Value, AfterValue, BareValue };
    // The brackets now open, innermost last. The kind decides what a comma leads to, and while one
    // is open a line break does not start a new key.
    enum class Nest { Array, InlineTable, TableName };
    At at = At::Plain;
    Place place = Place::Key;
    std::vector<Nest> nests;
    size_t line = 1;
    size_t column = 1;
    // Captures line and column by reference, so an error reports the position the scan has reached
    // when it is called.
    auto fail = [&](std::string what) {
        return Error(fmt::format("Error while parsing: {} at line {} column {}", what, line, column));
    };
    auto new_line = [&] {
        // Inside a bracket the place is kept, so an array spread over several lines still expects
        // a value or a comma on the next one.
        if (nests.empty()) place = Place::Key;
    };
    auto quotes_at = [&](size_t i, char quote) {
        size_t n = 0;
        while (i + n < text.size() && text[i + n] == quote) ++n;
        return n;
    };
    size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte-order mark
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F)
            return fail(fmt::format("unexpected control character U+{:04X}", unsigned(c)));
        // Bytes this round consumes. The branches raise it to take an opening triple quote, an
        // escape pair or a run of quotes as one unit.
        size_t step = 1;
        switch (at) {
        case At::Plain: {
            if (c >= 0x80) return fail("unexpected character outside a string or comment");
            const bool ends_value = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' ||
                                    c == ',' || c == '#';
            if (place == Place::BareValue) {
                if (!ends_value) {
                    if (c == '"' || c == '\'') return fail("unexpected quotation mark");
                    break;
                }
                // The character that ends the value is also structure, so it goes on to the tests
                // below: in `[1,2]` the comma both ends 1 and makes the place Value again.
                place = Place::AfterValue;
            }
            if (c == '#') {
                at = At::Comment;
            } else if (c == '\n') {
                new_line();
            } else if (c == ' ' || c == '\t' || c == '\r') {
            } else if (c == '"' || c == '\'') {
                if (place == Place::AfterValue) return fail("unexpected quotation mark");
                // Two quotes are an empty single-line string: the first opens it and the second
                // closes it on the next round. Three or more open a multi-line one.
                bool multi = quotes_at(i, char(c)) >= 3;
                at = c == '"' ? (multi ? At::MultiBasic : At::Basic) : (multi ? At::MultiLiteral : At::Literal);
                if (multi) step = 3;
            } else if (c == '=' && place == Place::Key) {
                place = Place::Value;
            } else if (c == '[' && place != Place::AfterValue) {
                // After `=` or inside an array a bracket opens an array; where a key goes it opens
                // a table header. `[[name]]` pushes two entries, and its two closing brackets pop
                // them.
                nests.push_back(place == Place::Value ? Nest::Array : Nest::TableName);
            } else if (c == '{' && place == Place::Value) {
                nests.push_back(Nest::InlineTable);
                place = Place::Key;
            } else if ((c == ']' || c == '}') && !nests.empty()) {
                nests.pop_back();
                place = Place::AfterValue;
            } else if (c == ',' && !nests.empty()) {
                // In `{a = 1, b = 2}` a key follows the comma, in `[1, 2]` a value does.
                place = nests.back() == Nest::InlineTable ? Place::Key : Place::Value;
            } else if (place != Place::Key) {
                // A bare value starts (or, after a value, whatever follows it).
                place = Place::BareValue;
            }
            break;
        }
        case At::Comment:
            if (c == '\n') {
                at = At::Plain;
                new_line();
            }
            break;
        case At::Basic:
        case At::Literal:
            // A single-line string cannot span lines. The scan returns to plain text here and
            // leaves the unclosed string for the reader to report.
            if (c == '\n') {
                at = At::Plain;
                new_line();
            } else if ((at == At::Basic && c == '"') || (at == At::Literal && c == '\'')) {
                at = At::Plain;
                // A quoted key leaves the place at Key, so the `=` after it is still recognised.
                if (place == Place::Value) place = Place::AfterValue;
            } else if (at == At::Basic && c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
                // Takes the escaped character along, so that `\"` does not close the string. A
                // line break is not skipped, because it must still end the string above.
                step = 2;
            }
            break;
        case At::MultiBasic:
        case At::MultiLiteral: {
            char quote = at == At::MultiBasic ? '"' : '\'';
            if (at == At::MultiBasic && c == '\\') {
                // The reader asks whether the character after a backslash
                // is white space, the faulty question for non-ASCII ones; a
                // backslash followed by white space (a line-ending
                // backslash) has it skip white space and ask the same of the
                // first other character. No escape starts with a non-ASCII
                // character, so neither place can hold one.
                size_t next = i + 1;
                while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\r' ||
                                              text[next] == '\n'))
                    ++next;
                if (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80)
                    return fail(next > i + 1 ? "unexpected character after a line-ending backslash"
                                             : "unexpected character after a backslash");
                // Skips the escaped character, so an escaped quote does not count towards the
                // closing three. After a line-ending backslash the step stays 1 and the white
                // space is scanned as usual.
                if (next == i + 1 && i + 1 < text.size()) step = 2;
            } else if (c == quote) {
                // Up to two quotes may stand just before the closing three.
                size_t run = quotes_at(i, quote);
                // The whole run is consumed at once: a run of five is two quotes of content and
                // the closing three, while one or two quotes are content and the string goes on.
                step = run;
                if (run >= 3) {
                    at = At::Plain;
                    if (place == Place::Value) place = Place::AfterValue;
                }
            }
            break;
        }
        }
        for (size_t k = 0; k < step && i < text.size(); ++k, ++i) {
            unsigned char b = static_cast<unsigned char>(text[i]);
            // The first byte was checked at the top of the loop; this checks the bytes a longer
            // step would otherwise pass over, such as the one after a backslash.
            if (k > 0 && ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F))
                return fail(fmt::format("unexpected control character U+{:04X}", unsigned(b)));
            if (b == '\n') {
                ++line;
                // Columns count characters: UTF-8 continuation bytes do not advance them.
                column = 1;
            } else if ((b & 0xC0) != 0x80) {
                ++column;
            }
        }
    }
    // Text that ends inside a string or a bracket passes here and is left to the reader.
    return std::nullopt;
}

}  // namespace

Result<toml::table> parse_toml(std::string_view text) {
    // Must come before toml::parse, whose exceptions do not cover the input refused here.
    if (auto refused = unreadable_toml(text)) return std::move(*refused);
    try {
        return toml::parse(text);
    } catch (const toml::parse_error& e) {
        return Error(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line,
                                 e.source().begin.column));
    }
}

void append_member(json& object, std::string key, json value) {
    auto& members = object.get_ref<json::object_t&>();
    // Calls emplace_back of the underlying vector, bypassing the object's own insertion, which
    // looks for the key first. A key already present would be stored twice. `object` must already
    // be a JSON object, or get_ref throws.
    members.json::object_t::Container::emplace_back(std::move(key), std::move(value));
}

}  // namespace lw::storage::config
