// JSON written as text without ever throwing: bytes of a string that are
// not UTF-8 (a server's raw mailbox name, a damaged header stored as it
// came) become U+FFFD instead of an exception halfway through a write.
// Every dump of the program goes through here.
//
// On one line the text is written here rather than by nlohmann's dump,
// which reads every byte of every string through its UTF-8 decoder and
// took as long as GMime's whole parse of a message to write the message's
// HTML. The text is the very one nlohmann writes: a string that is not
// UTF-8, a floating-point number and a binary value are written by it.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace lw {

namespace json_writing {

// Appends `text` as a JSON string, escaped as nlohmann's dump escapes it
// (quotation mark, reverse solidus and control characters; UTF-8 as it
// stands). When `text` is not UTF-8, appends nothing and answers false.
bool append_string(std::string& out, std::string_view text);

template <typename JsonType>
void append_dumped(std::string& out, const JsonType& value) {
    out += value.dump(-1, ' ', false, JsonType::error_handler_t::replace);
}

template <typename JsonType>
void append_text(std::string& out, const JsonType& value);

template <typename JsonType>
void append_key(std::string& out, const typename JsonType::string_t& key) {
    if (!append_string(out, key)) append_dumped(out, JsonType(key));
}

template <typename Integer>
void append_integer(std::string& out, Integer n) {
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, n);
    out.append(digits, written.ptr);
}

template <typename JsonType>
void append_text(std::string& out, const JsonType& value) {
    using T = typename JsonType::value_t;
    switch (value.type()) {
        case T::null: out += "null"; return;
        case T::boolean: out += value.template get<bool>() ? "true" : "false"; return;
        case T::number_integer: append_integer(out, value.template get<std::int64_t>()); return;
        case T::number_unsigned: append_integer(out, value.template get<std::uint64_t>()); return;
        case T::string:
            if (!append_string(out, value.template get_ref<const typename JsonType::string_t&>()))
                append_dumped(out, value);
            return;
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value) {
                if (!first) out += ',';
                first = false;
                append_text(out, element);
            }
            out += ']';
            return;
        }
        case T::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, element] : value.items()) {
                if (!first) out += ',';
                first = false;
                append_key<JsonType>(out, key);
                out += ':';
                append_text(out, element);
            }
            out += '}';
            return;
        }
        default: append_dumped(out, value); return;
    }
}

// Room for the strings directly in `value` (a message's bodies), a little
// over their text where they need few escapes, so that a long body is
// written into room made once rather than copied when the text outgrows
// it. Nested values are not walked: a page of many small ones gains
// nothing from it.
template <typename JsonType>
std::size_t text_size_hint(const JsonType& value) {
    using T = typename JsonType::value_t;
    auto room = [](const JsonType& element) -> std::size_t {
        if (element.type() != T::string) return 8;
        const std::size_t size = element.template get_ref<const typename JsonType::string_t&>().size();
        return size + size / 16 + 2;
    };
    std::size_t total = 2;
    if (value.type() == T::object)
        for (const auto& [key, element] : value.items()) total += key.size() + 4 + room(element);
    else if (value.type() == T::array)
        for (const auto& element : value) total += 1 + room(element);
    else
        total += room(value);
    return total;
}

}  // namespace json_writing

// `indent` as nlohmann's dump takes it: -1 for one line.
template <typename JsonType>
std::string json_text(const JsonType& value, int indent = -1) {
    if (indent >= 0) return value.dump(indent, ' ', false, JsonType::error_handler_t::replace);
    std::string out;
    out.reserve(json_writing::text_size_hint(value));
    json_writing::append_text(out, value);
    return out;
}

// What a JSON value is, as the errors of the readers name it: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "a sequence", "a map".
template <typename JsonType>
std::string json_value_text(const JsonType& v) {
    using T = typename JsonType::value_t;
    switch (v.type()) {
        case T::null: return "null";
        case T::boolean: return fmt::format("boolean `{}`", v.template get<bool>());
        case T::number_unsigned: return fmt::format("integer `{}`", v.template get<std::uint64_t>());
        case T::number_integer: return fmt::format("integer `{}`", v.template get<std::int64_t>());
        case T::number_float: return fmt::format("floating point `{}`", v.template get<double>());
        case T::string: return fmt::format("string {}", json_text(v));
        case T::array: return "a sequence";
        case T::object: return "a map";
        default: return "a value of another kind";
    }
}

}  // namespace lw
