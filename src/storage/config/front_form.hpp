// The front end's form of a settings record whose table names camelCase
// keys (`.front(...)`, fields.hpp): the JSON the interface reads, and the
// reading of the JSON it sends, both made from the record's field table.
//
// Writing gives every key. An optional field without a value is written as
// the default-built record's value, or, where that has none either, as an
// empty object or list for a map or list and as null for anything else.
//
// Reading refuses a record without a key the front end must send (`.front(
// key, true)`, and every required field); any other absent key is read as
// its written form would be for a default-built record, so a defaulted field
// keeps its default and an optional one reads what writing gives for it.
// null is taken (as no value) only where null is what writing gives, and an
// optional list that arrives empty is kept as no list. Keys the table does
// not know are ignored.
#pragma once

#include "base/error.hpp"
#include "storage/config/fields.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace lw::storage::config::front {

using Json = nlohmann::ordered_json;

// "invalid type: a string, expected a boolean".
Error type_error(const Json& value, std::string_view expected);
// "missing field `key`".
Error missing(std::string_view key);
Result<uint32_t> read_u32(const Json& value);
Result<int32_t> read_i32(const Json& value);

template <typename T>
Json write(const T& value);

// The written form of an optional field that has no value.
template <typename Record, typename F>
Json absent_form(const F& field) {
    static const Record defaults{};
    const auto& value = defaults.*(field.member);
    using Value = typename detail::unwrap_optional<typename F::Value>::type;
    if (value) return write(*value);
    if constexpr (detail::is_map<Value>) return Json::object();
    else if constexpr (detail::is_vector<Value>) return Json::array();
    else return Json();
}

template <typename T>
Json write(const T& value) {
    if constexpr (SettingsRecord<T>) {
        Json out = Json::object();
        std::apply(
            [&](const auto&... field) {
                auto add = [&]<typename F>(const F& f) {
                    const auto& member = value.*(f.member);
                    if constexpr (F::presence == Presence::Optional)
                        out[std::string(f.front_name())] = member ? write(*member) : absent_form<T>(f);
                    else
                        out[std::string(f.front_name())] = write(member);
                };
                (add(field), ...);
            },
            fields_of<T>.fields);
        return out;
    } else if constexpr (std::is_same_v<T, double>) {
        // JSON has no infinity or NaN: such a value (a hand-edited file) travels as null.
        return std::isfinite(value) ? Json(value) : Json();
    } else if constexpr (detail::is_map<T>) {
        Json out = Json::object();
        for (const auto& [key, element] : value) out[key] = write(element);
        return out;
    } else if constexpr (detail::is_vector<T>) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(write(element));
        return out;
    } else {
        return Json(value);
    }
}

template <typename T>
Result<T> read(const Json& value) {
    if constexpr (SettingsRecord<T>) {
        constexpr const auto& table = fields_of<T>;
        if (!value.is_object()) return type_error(value, "struct " + std::string(table.name));
        T out;
        std::optional<Error> failed;
        auto read_field = [&]<typename F>(const F& f) {
            if (failed) return;
            const std::string key(f.front_name());
            auto& member = out.*(f.member);
            auto it = value.find(key);
            if (it == value.end() && (f.sent || F::presence == Presence::Required)) {
                failed = missing(key);
                return;
            }
            if constexpr (F::presence == Presence::Optional) {
                using Value = typename F::Value::value_type;
                const Json given = it == value.end() ? absent_form<T>(f) : *it;
                if (given.is_null() && absent_form<T>(f).is_null()) {
                    member.reset();
                    return;
                }
                auto read_value = read<Value>(given);
                if (!read_value.ok()) {
                    failed = std::move(read_value).error();
                    return;
                }
                member = std::move(*read_value);
                if constexpr (detail::is_vector<Value>)
                    if (member->empty()) member.reset();
            } else {
                if (it == value.end()) return;  // the default stays
                auto read_value = read<typename F::Value>(*it);
                if (!read_value.ok()) {
                    failed = std::move(read_value).error();
                    return;
                }
                member = std::move(*read_value);
            }
        };
        std::apply([&](const auto&... field) { (read_field(field), ...); }, table.fields);
        if (failed) return *std::move(failed);
        return out;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return type_error(value, "a string");
        return value.template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return type_error(value, "a boolean");
        return value.template get<bool>();
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return read_u32(value);
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return read_i32(value);
    } else if constexpr (std::is_same_v<T, double>) {
        if (!value.is_number()) return type_error(value, "f64");
        return value.template get<double>();
    } else if constexpr (detail::is_map<T>) {
        if (!value.is_object()) return type_error(value, "a map");
        T out;
        for (const auto& [key, entry] : value.items()) {
            auto element = read<typename T::mapped_type>(entry);
            if (!element.ok()) return std::move(element).error();
            out.emplace(key, std::move(*element));
        }
        return out;
    } else if constexpr (detail::is_vector<T>) {
        if (!value.is_array()) return type_error(value, "a sequence");
        T out;
        for (const Json& entry : value) {
            auto element = read<typename T::value_type>(entry);
            if (!element.ok()) return std::move(element).error();
            out.push_back(std::move(*element));
        }
        return out;
    } else {
        static_assert(sizeof(T) == 0, "no front-end reader for this type of settings value");
    }
}

}  // namespace lw::storage::config::front
