// JSON written as text without ever throwing: bytes of a string that are
// not UTF-8 (a server's raw mailbox name, a damaged header stored as it
// came) become U+FFFD instead of an exception halfway through a write.
// Every dump of the program goes through here.
#pragma once

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace lw {

// `indent` as nlohmann's dump takes it: -1 for one line.
template <typename JsonType>
std::string json_text(const JsonType& value, int indent = -1) {
    return value.dump(indent, ' ', false, JsonType::error_handler_t::replace);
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
