// The reading layer shared by every settings record.
//
// A record is read from a TOML document (toml++) or from a JSON value sent by
// the front end through one view, `Node`, so that both forms follow the same
// rules: keys matched exactly, unknown keys skipped, a record given either as
// a table or as an array of its values in field order, and errors that name
// the key ("missing field `height` for key `ui.compose_window_size` at line 4
// column 1").
#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::storage::config {

// A read-only view of one TOML or JSON value; the viewed document outlives it.
class Node {
public:
    enum class Kind { Null, Boolean, Integer, Float, String, DateTime, Array, Table };

    explicit Node(const toml::node& node) : toml_(&node) {}
    explicit Node(const nlohmann::ordered_json& json) : json_(&json) {}

    Kind kind() const;
    bool boolean() const;
    // The integer, or nothing when it does not fit 64 signed bits (JSON only).
    std::optional<int64_t> integer() const;
    double floating() const;
    const std::string& string() const;

    size_t size() const;  // of an array
    Node at(size_t index) const;
    std::optional<Node> find(std::string_view key) const;  // in a table

    // Calls fn(key, value) for every entry of a table.
    template <typename Fn>
    Result<void> each_entry(Fn&& fn) const {
        if (toml_ != nullptr) {
            for (auto&& [key, value] : *toml_->as_table()) LW_TRY_VOID(fn(std::string_view(key.str()), Node(value)));
        } else {
            for (auto& [key, value] : json_->items()) LW_TRY_VOID(fn(std::string_view(key), Node(value)));
        }
        return {};
    }

    // " at line 3 column 7" for a TOML value, nothing for JSON.
    std::string location() const;
    // The value as errors quote it: "integer `5`", "string \"x\"", "a table".
    std::string describe() const;
    // Any value as JSON; a TOML date or time becomes its text.
    nlohmann::ordered_json to_json() const;

private:
    const toml::node* toml_ = nullptr;
    const nlohmann::ordered_json* json_ = nullptr;
};

// Where a value sits, for error texts. Lives on the stack of the readers and
// is turned into text only when an error is reported.
struct Path {
    const Path* parent = nullptr;
    std::string_view key;  // empty for the root and for list elements
    size_t index = 0;      // for list elements

    Path child(std::string_view k) const { return Path{this, k, 0}; }
    Path element(size_t i) const { return Path{this, {}, i}; }
    std::string text() const;
    bool is_root() const { return parent == nullptr; }
};

// "{what} for key `{path}`{location}".
Error read_error(std::string_view what, const Node& node, const Path& path);
Error invalid_type(const Node& node, const Path& path, std::string_view expected);

// Plain values.
Result<std::string> read_string(const Node& node, const Path& path);
Result<bool> read_bool(const Node& node, const Path& path);
Result<uint8_t> read_u8(const Node& node, const Path& path);
Result<uint16_t> read_u16(const Node& node, const Path& path);
Result<uint32_t> read_u32(const Node& node, const Path& path);
Result<int32_t> read_i32(const Node& node, const Path& path);
// A float, or an integer taken as a float.
Result<double> read_f64(const Node& node, const Path& path);
// Any value, kept as it is.
Result<nlohmann::ordered_json> read_any(const Node& node, const Path& path);

// The fields of one record, given as a table or positionally as an array.
class Fields {
public:
    // Fails unless `node` is a table or an array; `what` names the record in
    // the error ("struct WindowSize").
    static Result<Fields> open(const Node& node, const Path& path, std::string_view what);

    // The value of field number `index` (from 0) named `key`, when given.
    std::optional<Node> get(std::string_view key, size_t index) const;

    // A field that must be present.
    template <typename Read>
    auto required(std::string_view key, size_t index, Read&& read) const {
        using T = std::decay_t<decltype(read(node_, path_).value())>;
        std::optional<Node> value = get(key, index);
        if (!value) return Result<T>(missing(key));
        Path at = path_.child(key);
        return read(*value, at);
    }

    // A field that may be absent; a JSON null counts as absent.
    template <typename Read>
    auto optional(std::string_view key, size_t index, Read&& read) const {
        using T = std::decay_t<decltype(read(node_, path_).value())>;
        std::optional<Node> value = get(key, index);
        if (!value || value->kind() == Node::Kind::Null) return Result<std::optional<T>>(std::optional<T>());
        Path at = path_.child(key);
        auto read_value = read(*value, at);
        if (!read_value.ok()) return Result<std::optional<T>>(std::move(read_value).error());
        return Result<std::optional<T>>(std::optional<T>(std::move(read_value).value()));
    }

    // A field that takes `fallback` when absent.
    template <typename Read, typename T>
    Result<T> or_default(std::string_view key, size_t index, Read&& read, T fallback) const {
        std::optional<Node> value = get(key, index);
        if (!value) return fallback;
        Path at = path_.child(key);
        return read(*value, at);
    }

    // A required field the record lacks: "missing field `key`" for a
    // table; for an array of its values, which ends before it, "invalid
    // length {given}, expected struct {Name} with {fields} elements".
    Error missing(std::string_view key) const;
    Error missing(std::string_view key, std::string_view record, size_t fields) const;

private:
    Fields(Node node, const Path& path) : node_(node), path_(path) {}
    Node node_;
    const Path& path_;
};

// A list of values read by `read`.
template <typename T, typename Read>
Result<std::vector<T>> read_vector(const Node& node, const Path& path, Read&& read) {
    if (node.kind() != Node::Kind::Array) return invalid_type(node, path, "a sequence");
    std::vector<T> out;
    size_t n = node.size();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Path at = path.element(i);
        auto value = read(node.at(i), at);
        if (!value.ok()) return std::move(value).error();
        out.push_back(std::move(value).value());
    }
    return out;
}

// A table whose keys are data, its values read by `read`.
template <typename T, typename Read>
Result<std::map<std::string, T>> read_map(const Node& node, const Path& path, Read&& read) {
    if (node.kind() != Node::Kind::Table) return invalid_type(node, path, "a map");
    std::map<std::string, T> out;
    LW_TRY_VOID(node.each_entry([&](std::string_view key, const Node& value) -> Result<void> {
        Path at = path.child(key);
        auto read_value = read(value, at);
        if (!read_value.ok()) return std::move(read_value).error();
        // TOML tables come sorted, so the hint makes filling a large map linear.
        out.emplace_hint(out.end(), std::string(key), std::move(read_value).value());
        return {};
    }));
    return out;
}

// Readers of lists and maps built from the reader of their elements.
template <typename T, typename Read>
auto list_of(Read read) {
    return [read](const Node& node, const Path& path) { return read_vector<T>(node, path, read); };
}
template <typename T, typename Read>
auto map_of(Read read) {
    return [read](const Node& node, const Path& path) { return read_map<T>(node, path, read); };
}

// Parses a whole TOML document; the error carries the reader's text and place.
Result<toml::table> parse_toml(std::string_view text);

// Writing side: appends `key` to a JSON object without the linear search for
// an existing key that ordered_json does, for keys already known unique.
void append_member(nlohmann::ordered_json& object, std::string key, nlohmann::ordered_json value);

}  // namespace lw::storage::config
