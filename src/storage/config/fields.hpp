// One field table per settings record.
//
// Each record of config.toml and account.toml is described once, right after
// its struct, by `fields_of<Record>`: every field's key, its member, and
// whether it is required, takes a default when absent, or is optional. The
// TOML reader (record_reader.hpp), the TOML writer and the JSON form
// (record_form.hpp) are all made from that one table, so a key cannot be
// spelled one way on reading and another on writing:
//
//     template <>
//     inline constexpr auto fields_of<WindowSize> = record("WindowSize",
//         required("width", &WindowSize::width),
//         required("height", &WindowSize::height));
//
// The table's order is the order of keys in written files and the order of
// values when a record is given as an array. A defaulted field that is absent
// keeps the value of a default-built record, so a default is written once, in
// the struct. An enum is described by `names_of<Enum>`: its stored names. A
// record the front end exchanges under camelCase keys gives them with
// `.front("camelKey")`, and its front-end form (front_form.hpp) is made from
// the same table. A record sent over the IPC whose key is left out when
// empty marks it `.omitted_when_empty()`. An integer field that a value of
// its type can leave meaningless names its smallest value, `.at_least(1)`;
// a smaller one is refused when read.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace lw::storage::config {

enum class Presence {
    Required,   // absent: "missing field `key`"
    Defaulted,  // absent: the value of a default-built record
    Optional,   // a std::optional: absent (or JSON null) is empty; empty is left out when written
};

template <Presence P, typename Record, typename Member>
struct Field {
    static constexpr Presence presence = P;
    using Value = Member;
    std::string_view key;
    Member Record::*member;
    // A record the front end exchanges in camelCase (the interface
    // preferences) names each field's key in that form too; "" where it is
    // the same as `key`. `sent` fields are ones the front end must send.
    std::string_view front_key = {};
    bool sent = false;
    // A record sent over the IPC leaves this key out where its value is
    // empty (an optional without a value, an empty list) instead of sending
    // null or [].
    bool left_out_when_empty = false;
    // The smallest value an integer field may hold; a smaller one is refused
    // when the record is read, as a value outside its type is.
    std::optional<long long> least = {};

    // The same field with its front-end key, and whether that must be sent.
    constexpr Field front(std::string_view camel, bool must_send = false) const {
        Field f = *this;
        f.front_key = camel;
        f.sent = must_send;
        return f;
    }
    constexpr Field omitted_when_empty() const {
        Field f = *this;
        f.left_out_when_empty = true;
        return f;
    }
    constexpr Field at_least(long long value) const {
        Field f = *this;
        f.least = value;
        return f;
    }
    constexpr std::string_view front_name() const { return front_key.empty() ? key : front_key; }
};

template <typename Record, typename Member>
constexpr Field<Presence::Required, Record, Member> required(std::string_view key, Member Record::*member) {
    return {key, member};
}

template <typename Record, typename Member>
constexpr Field<Presence::Defaulted, Record, Member> defaulted(std::string_view key, Member Record::*member) {
    return {key, member};
}

template <typename Record, typename Member>
constexpr Field<Presence::Optional, Record, std::optional<Member>> optional(std::string_view key,
                                                                            std::optional<Member> Record::*member) {
    return {key, member};
}

// A record's name (as errors give it: "expected struct WindowSize") and its fields in order.
template <typename... Fields>
struct RecordFields {
    std::string_view name;
    std::tuple<Fields...> fields;
};

template <typename... Fields>
constexpr RecordFields<Fields...> record(std::string_view name, Fields... fields) {
    return {name, {fields...}};
}

// The same from a tuple of fields, for a table made of runs several records
// share: record_from("Name", std::tuple_cat(shared_run<Name>(), std::tuple(...))).
template <typename... Fields>
constexpr RecordFields<Fields...> record_from(std::string_view name, std::tuple<Fields...> fields) {
    return {name, fields};
}

// Specialised once per record with record(...); anything else is no record.
template <typename T>
inline constexpr auto fields_of = nullptr;

template <typename T>
concept SettingsRecord = !std::is_same_v<std::remove_cvref_t<decltype(fields_of<T>)>, std::nullptr_t>;

// An enum kept as one of a few names.
template <typename Enum, std::size_t N>
struct EnumNames {
    std::string_view name;  // as errors give it: "expected enum SignatureFormat"
    std::array<std::pair<Enum, std::string_view>, N> names;
};

template <typename T>
inline constexpr auto names_of = nullptr;

template <typename T>
concept NamedEnum = std::is_enum_v<T> && !std::is_same_v<std::remove_cvref_t<decltype(names_of<T>)>, std::nullptr_t>;

// The stored name of an enum value.
template <NamedEnum Enum>
constexpr std::string_view name_of(Enum value) {
    for (const auto& [v, name] : names_of<Enum>.names)
        if (v == value) return name;
    return names_of<Enum>.names[0].second;
}

// Its names as a refusal lists them: "`error`, `warn`, `info`, `debug`".
template <NamedEnum Enum>
std::string listed_names() {
    std::string out;
    for (const auto& [value, name] : names_of<Enum>.names) {
        if (!out.empty()) out += ", ";
        out += '`';
        out += name;
        out += '`';
    }
    return out;
}

// A variant of records sent as the record it holds, with one more key that
// names which: {"kind": "sound", "source": null}.
template <std::size_t N>
struct VariantTags {
    std::string_view name;                 // the union's name on the page
    std::string_view key;                  // the key that names the alternative
    std::array<std::string_view, N> tags;  // one per alternative, in the variant's order
};

template <typename T>
inline constexpr auto tags_of = nullptr;

template <typename T>
concept TaggedVariant = !std::is_same_v<std::remove_cvref_t<decltype(tags_of<T>)>, std::nullptr_t>;

// The shapes a field's value may take besides plain values and records.
namespace detail {

template <typename T>
inline constexpr bool is_vector = false;
template <typename T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <typename T>
inline constexpr bool is_map = false;
template <typename T>
inline constexpr bool is_map<std::map<std::string, T>> = true;

template <typename T>
struct unwrap_optional {
    using type = T;
};
template <typename T>
struct unwrap_optional<std::optional<T>> {
    using type = T;
};

}  // namespace detail

}  // namespace lw::storage::config
