// The stored form of every settings record, made from its field table
// (fields.hpp): what the TOML writer writes and what the IPC commands send.
#pragma once

#include "storage/config/fields.hpp"
#include "storage/config/form.hpp"

#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace lw::storage::config {

template <SettingsRecord T>
Form form_of(const T& record);

// The form of one value of a field: a record by its table, an enum by its
// name, lists and maps element by element, JSON as it is.
template <typename T>
Form form_of_value(const T& value) {
    if constexpr (SettingsRecord<T>) {
        return form_of(value);
    } else if constexpr (NamedEnum<T>) {
        return Form(name_of(value));
    } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
        return form_of_json(value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        return Form(value);
    } else if constexpr (detail::is_vector<T>) {
        Form out = Form::list(value.size());
        for (const auto& element : value) out.push(form_of_value(element));
        return out;
    } else if constexpr (detail::is_map<T>) {
        return form_of_map(value, [](const auto& element) { return form_of_value(element); });
    } else {
        return Form(value);
    }
}

// A record as a table of its fields in table order; an empty optional is left out.
template <SettingsRecord T>
Form form_of(const T& record) {
    const auto& table = fields_of<T>;
    Form out = Form::table(std::tuple_size_v<std::remove_cvref_t<decltype(table.fields)>>);
    std::apply(
        [&](const auto&... field) {
            auto add = [&]<typename F>(const F& f) {
                const auto& value = record.*(f.member);
                if constexpr (F::presence == Presence::Optional) {
                    if (value) out.add(f.key, form_of_value(*value));
                } else {
                    out.add(f.key, form_of_value(value));
                }
            };
            (add(field), ...);
        },
        table.fields);
    return out;
}

// A value's JSON form for the IPC commands: as form_of's, except that every
// key of a record's table is present under its front-end name and an empty
// optional is null (a key marked omitted_when_empty is left out instead); a
// tagged variant is its record's form after the key naming it. A value given
// up (an rvalue, such as a command's answer) has its texts moved into the
// JSON rather than copied: a message's bodies are never copied on the way out.
template <typename T>
nlohmann::ordered_json json_with_nulls(T&& value) {
    using V = std::remove_cvref_t<T>;
    constexpr bool given_up = !std::is_lvalue_reference_v<T>;
    // A part of the value, moved when the value is given up.
    auto part = [](auto& held) -> decltype(auto) {
        if constexpr (given_up) return std::move(held);
        else return std::as_const(held);
    };
    if constexpr (SettingsRecord<V>) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        std::apply(
            [&](const auto&... field) {
                auto add = [&]<typename F>(const F& f) {
                    auto& member = value.*(f.member);
                    if (f.left_out_when_empty) {
                        if constexpr (F::presence == Presence::Optional) {
                            if (!member) return;
                        } else if constexpr (detail::is_vector<typename F::Value>) {
                            if (member.empty()) return;
                        }
                    }
                    if constexpr (F::presence == Presence::Optional)
                        out[std::string(f.front_name())] =
                            member ? json_with_nulls(part(*member)) : nlohmann::ordered_json(nullptr);
                    else
                        out[std::string(f.front_name())] = json_with_nulls(part(member));
                };
                (add(field), ...);
            },
            fields_of<V>.fields);
        return out;
    } else if constexpr (TaggedVariant<V>) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out[std::string(tags_of<V>.key)] = std::string(tags_of<V>.tags[value.index()]);
        std::visit(
            [&](const auto& held) {
                nlohmann::ordered_json fields = json_with_nulls(held);
                for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = std::move(it.value());
            },
            value);
        return out;
    } else if constexpr (detail::is_vector<V> && !std::is_same_v<V, std::vector<std::string>>) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (auto& element : value) out.push_back(json_with_nulls(part(element)));
        return out;
    } else if constexpr (std::is_integral_v<V>) {
        // As the form would give it, for every width (a count of bytes is 64 bits).
        return nlohmann::ordered_json(value);
    } else if constexpr (std::is_same_v<V, std::string> && given_up) {
        return nlohmann::ordered_json(std::move(value));
    } else {
        return form_json(form_of_value(std::as_const(value)));
    }
}

// The ADL hook that lets `nlohmann::ordered_json j = record;` use the record's form.
template <SettingsRecord T>
void to_json(nlohmann::ordered_json& out, const T& record) {
    out = form_json(form_of(record));
}

}  // namespace lw::storage::config
