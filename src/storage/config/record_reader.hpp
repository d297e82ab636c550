// Reads any settings record from a TOML or JSON value (node.hpp) by its field
// table (fields.hpp). Internal to the configuration code: the records'
// headers name the entry points the rest of the program calls.
#pragma once

#include "storage/config/fields.hpp"
#include "storage/config/node.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace lw::storage::config {

template <SettingsRecord T>
Result<T> read_record(const Node& node, const Path& path);

template <NamedEnum Enum>
Result<Enum> read_enum(const Node& node, const Path& path) {
    constexpr const auto& table = names_of<Enum>;
    if (node.kind() != Node::Kind::String) return invalid_type(node, path, fmt::format("enum {}", table.name));
    const std::string& given = node.string();
    for (const auto& [value, name] : table.names)
        if (given == name) return value;
    return read_error(fmt::format("unknown variant `{}`, expected one of {}", given, listed_names<Enum>()), node, path);
}

// Reads one value of type T: the reader follows from the type.
template <typename T>
Result<T> read_value(const Node& node, const Path& path) {
    if constexpr (SettingsRecord<T>) {
        return read_record<T>(node, path);
    } else if constexpr (NamedEnum<T>) {
        return read_enum<T>(node, path);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(node, path);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(node, path);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return read_u8(node, path);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return read_u16(node, path);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return read_u32(node, path);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return read_i32(node, path);
    } else if constexpr (std::is_same_v<T, double>) {
        return read_f64(node, path);
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        return read_any(node, path);
    } else if constexpr (detail::is_vector<T>) {
        using Element = typename T::value_type;
        return read_vector<Element>(node, path, read_value<Element>);
    } else if constexpr (detail::is_map<T>) {
        using Element = typename T::mapped_type;
        return read_map<Element>(node, path, read_value<Element>);
    } else {
        static_assert(sizeof(T) == 0, "no reader for this type of settings value");
    }
}

// A record given as a table, or as an array of its values in table order.
// Fields are read in table order; the first failure is the answer.
template <SettingsRecord T>
Result<T> read_record(const Node& node, const Path& path) {
    constexpr const auto& table = fields_of<T>;
    if (node.kind() != Node::Kind::Table && node.kind() != Node::Kind::Array)
        return invalid_type(node, path, fmt::format("struct {}", table.name));
    LW_TRY(Fields fields, Fields::open(node, path, table.name));
    T out;
    std::optional<Error> failed;
    auto read_field = [&]<typename F>(const F& field, size_t index) {
        if (failed) return;
        auto& member = out.*(field.member);
        std::optional<Node> given = fields.get(field.key, index);
        if constexpr (F::presence == Presence::Optional) {
            // A JSON null counts as absent.
            if (!given || given->kind() == Node::Kind::Null) {
                member.reset();
                return;
            }
        } else if (!given) {
            // A defaulted field keeps the value `out` was built with.
            if constexpr (F::presence == Presence::Required)
                failed = fields.missing(field.key, table.name, std::tuple_size_v<decltype(table.fields)>);
            return;
        }
        using Value = typename detail::unwrap_optional<typename F::Value>::type;
        Path at = path.child(field.key);
        auto value = read_value<Value>(*given, at);
        if (!value.ok()) {
            failed = std::move(value).error();
            return;
        }
        if constexpr (std::is_integral_v<Value> && !std::is_same_v<Value, bool>) {
            if (field.least && static_cast<long long>(*value) < *field.least) {
                failed = read_error(fmt::format("invalid value: {}, expected at least {}", given->describe(), *field.least),
                                    *given, at);
                return;
            }
        }
        member = std::move(value).value();
    };
    std::apply(
        [&](const auto&... field) {
            size_t index = 0;
            (read_field(field, index++), ...);
        },
        table.fields);
    if (failed) return *std::move(failed);
    return out;
}

// A record, or a list or map of records, from a JSON value sent by the front end.
template <typename T>
Result<T> read_json(const nlohmann::ordered_json& value) {
    Path root;
    return read_value<T>(Node(value), root);
}

// A record from the whole text of a TOML file.
template <SettingsRecord T>
Result<T> read_toml(std::string_view text) {
    LW_TRY(toml::table document, parse_toml(text));
    Path root;
    return read_record<T>(Node(document), root);
}

}  // namespace lw::storage::config
