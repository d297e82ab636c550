// The IPC contract as the front end reads it: every command's arguments and
// result and every event's payload, described from the C++ types the command
// table is given (records by their field tables, fields.hpp), printed as
// TypeScript by tools/ipc_ts into ui/src/generated/ipc.ts.
//
// A record's interface gives each field under its front-end key: a required
// or defaulted field as its type, an optional one as `T | null` (the JSON of
// an empty optional is null), one left out when empty as `key?: T`. An enum is the union of its names, a list
// `T[]`, a map `Record<string, T>`, a pair `[A, B]`, free-form JSON `unknown`, a tagged variant
// the union of its records, each with its tag: `({ kind: 'sound' } & SoundEffect) | …`.
#pragma once

#include "app_handle.hpp"
#include "storage/config/fields.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace lw::ipc {

// An argument or result whose JSON is read or made by a reader of its own
// (its texts stay that reader's), while the front end sees it as T.
template <typename T>
struct JsonOf {
    using Type = T;
    Json value;
};

// A record as a command's reader takes it, for an argument the body reads
// itself (JsonOf<InputOf<T>>): the front end sees T's fields as the reader
// takes them, a defaulted one that may be left out and an optional one that
// may be left out or null, as the interface "{T}Input".
template <typename T>
struct InputOf {
    using Record = T;
};

// A command without arguments.
struct NoArgs {};

namespace detail {
template <typename T>
inline constexpr bool is_json_of = false;
template <typename T>
inline constexpr bool is_json_of<JsonOf<T>> = true;

template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <typename T>
inline constexpr bool is_pair = false;
template <typename A, typename B>
inline constexpr bool is_pair<std::pair<A, B>> = true;

template <typename T>
inline constexpr bool is_input_of = false;
template <typename T>
inline constexpr bool is_input_of<InputOf<T>> = true;

// A field's value as a reader takes it: records within it in their input
// form too.
template <typename T>
struct input_form {
    using type = T;
};
template <typename T>
    requires storage::config::SettingsRecord<T>
struct input_form<T> {
    using type = InputOf<T>;
};
template <typename T>
struct input_form<std::vector<T>> {
    using type = std::vector<typename input_form<T>::type>;
};
template <typename T>
struct input_form<std::optional<T>> {
    using type = std::optional<typename input_form<T>::type>;
};
template <typename T>
struct input_form<std::map<std::string, T>> {
    using type = std::map<std::string, typename input_form<T>::type>;
};

template <typename T>
inline constexpr char type_tag = 0;
}  // namespace detail

// The interfaces and named unions met while describing, by name.
class Contract {
public:
    // The TypeScript type of T, describing the records and enums it names.
    template <typename T>
    std::string type_of();

    // Arguments as an object type: `{ accountId: string; limit?: number | null }`.
    template <typename Args>
    std::string args_of();

    const std::map<std::string, std::string>& declarations() const { return declarations_; }
    // Two C++ types given one TypeScript name, one line each.
    const std::vector<std::string>& clashes() const { return clashes_; }

private:
    // True when `name` is T's to declare now (not yet declared).
    bool claim(std::string_view name, const void* tag) {
        auto [it, fresh] = owners_.emplace(std::string(name), tag);
        if (!fresh && it->second != tag) clashes_.push_back(fmt::format("two types are named {}", name));
        return fresh;
    }
    template <typename F>
    std::string field_line(const F& field, bool as_argument);
    template <typename F>
    std::string input_field_line(const F& field);

    std::map<std::string, const void*> owners_;
    std::map<std::string, std::string> declarations_;
    std::vector<std::string> clashes_;
};

template <typename T>
std::string Contract::type_of() {
    namespace config = storage::config;
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_void_v<T>) {
        return "null";
    } else if constexpr (std::is_same_v<T, Json>) {
        return "unknown";
    } else if constexpr (detail::is_json_of<T>) {
        return type_of<typename T::Type>();
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_arithmetic_v<T>) {
        return "number";
    } else if constexpr (detail::is_optional<T>) {
        return type_of<typename T::value_type>() + " | null";
    } else if constexpr (detail::is_pair<T>) {
        return "[" + type_of<typename T::first_type>() + ", " + type_of<typename T::second_type>() + "]";
    } else if constexpr (config::detail::is_vector<T>) {
        std::string element = type_of<typename T::value_type>();
        const bool one_word = element.find(' ') == std::string::npos || element.front() == '[';
        return one_word ? element + "[]" : "(" + element + ")[]";
    } else if constexpr (config::detail::is_map<T>) {
        return "Record<string, " + type_of<typename T::mapped_type>() + ">";
    } else if constexpr (config::NamedEnum<T>) {
        constexpr const auto& names = config::names_of<T>;
        if (claim(names.name, &detail::type_tag<T>)) {
            std::string alternatives;
            for (const auto& [value, name] : names.names)
                alternatives += (alternatives.empty() ? "'" : " | '") + std::string(name) + "'";
            declarations_[std::string(names.name)] = fmt::format("export type {} = {};\n", names.name, alternatives);
        }
        return std::string(names.name);
    } else if constexpr (detail::is_input_of<T>) {
        constexpr const auto& table = config::fields_of<typename T::Record>;
        const std::string name = std::string(table.name) + "Input";
        if (claim(name, &detail::type_tag<T>)) {
            declarations_[name] = "";
            std::string body;
            std::apply([&](const auto&... field) { ((body += input_field_line(field)), ...); }, table.fields);
            declarations_[name] = fmt::format("export interface {} {{\n{}}}\n", name, body);
        }
        return name;
    } else if constexpr (config::TaggedVariant<T>) {
        constexpr const auto& tags = config::tags_of<T>;
        const std::string name(tags.name);
        if (claim(name, &detail::type_tag<T>)) {
            declarations_[name] = "";
            std::string alternatives;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                ((alternatives += fmt::format("{}({{ {}: '{}' }} & {})", I == 0 ? "" : " | ", tags.key, tags.tags[I],
                                              type_of<std::variant_alternative_t<I, T>>())),
                 ...);
            }(std::make_index_sequence<std::variant_size_v<T>>{});
            declarations_[name] = fmt::format("export type {} = {};\n", name, alternatives);
        }
        return name;
    } else if constexpr (config::SettingsRecord<T>) {
        constexpr const auto& table = config::fields_of<T>;
        if (claim(table.name, &detail::type_tag<T>)) {
            declarations_[std::string(table.name)] = "";  // taken before its fields, which may name it again
            std::string body;
            std::apply([&](const auto&... field) { ((body += field_line(field, false)), ...); }, table.fields);
            declarations_[std::string(table.name)] = fmt::format("export interface {} {{\n{}}}\n", table.name, body);
        }
        return std::string(table.name);
    } else {
        static_assert(sizeof(T) == 0, "this type has no form on the bridge: give it a field table");
    }
}

template <typename F>
std::string Contract::field_line(const F& field, bool as_argument) {
    using storage::config::Presence;
    using Value = typename F::Value;
    const std::string key(field.front_name());
    if (field.left_out_when_empty && !as_argument) {
        if constexpr (F::presence == Presence::Optional)
            return fmt::format("  {}?: {};\n", key, type_of<typename Value::value_type>());
        else
            return fmt::format("  {}?: {};\n", key, type_of<Value>());
    }
    if constexpr (F::presence == Presence::Optional) {
        const std::string type = type_of<typename Value::value_type>() + " | null";
        return fmt::format("  {}{}: {};\n", key, as_argument ? "?" : "", type);
    } else {
        const bool may_leave_out = as_argument && F::presence == Presence::Defaulted;
        return fmt::format("  {}{}: {};\n", key, may_leave_out ? "?" : "", type_of<Value>());
    }
}

template <typename F>
std::string Contract::input_field_line(const F& field) {
    using storage::config::Presence;
    using Value = typename detail::input_form<typename F::Value>::type;
    const std::string key(field.front_name());
    if constexpr (F::presence == Presence::Optional)
        return fmt::format("  {}?: {} | null;\n", key, type_of<typename Value::value_type>());
    else
        return fmt::format("  {}{}: {};\n", key, F::presence == Presence::Defaulted ? "?" : "", type_of<Value>());
}

template <typename Args>
std::string Contract::args_of() {
    if constexpr (std::is_same_v<Args, NoArgs>) {
        return "Record<string, never>";
    } else {
        constexpr const auto& table = storage::config::fields_of<Args>;
        std::string body;
        std::apply([&](const auto&... field) { ((body += field_line(field, true)), ...); }, table.fields);
        // One line: "{ accountId: string; limit?: number | null }".
        std::string line;
        size_t start = 0;
        while (start < body.size()) {
            const size_t end = body.find('\n', start);
            // "  key: type;\n" without its indent and semicolon.
            line += (line.empty() ? "" : "; ") + body.substr(start + 2, end - start - 3);
            start = end + 1;
        }
        return "{ " + line + " }";
    }
}

}  // namespace lw::ipc
