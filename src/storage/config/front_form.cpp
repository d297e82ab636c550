/*
 * Reads whole numbers out of front-end JSON and builds the texts of the errors that reading gives.
 * The 32-bit readers share one template that checks the JSON type first and the range second, so a
 * wrong type and a number out of range give different messages.
 */
#include "storage/config/front_form.hpp"

#include <fmt/format.h>

namespace lw::storage::config::front {
namespace {

const char* type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "a sequence";
        case Json::value_t::object: return "a map";
        case Json::value_t::number_float: return "a floating point number";
        default: return "an integer";
    }
}

template <typename T>
Result<T> read_integer(const Json& value) {
    constexpr const char* expected = std::is_signed_v<T> ? "i32" : "u32";
    if (!value.is_number_integer()) return type_error(value, "an integer");
    // A non-negative number from parsed text is held as unsigned, and must be compared as such:
    // 18446744073709551615 taken as int64_t would turn into -1 and pass as an i32.
    if (value.is_number_unsigned()) {
        auto number = value.get<uint64_t>();
        if (number > uint64_t(std::numeric_limits<T>::max()))
            return Error::format("invalid value: integer `{}`, expected {}", number, expected);
        return T(number);
    }
    auto number = value.get<int64_t>();
    // The comparison is done in 64 bits, before narrowing, so -1 is refused for a u32 instead of
    // becoming 4294967295.
    if (number < int64_t(std::numeric_limits<T>::min()) || number > int64_t(std::numeric_limits<T>::max()))
        return Error::format("invalid value: integer `{}`, expected {}", number, expected);
    return T(number);
}

}  // namespace

Error type_error(const Json& value, std::string_view expected) {
    return Error::format("invalid type: {}, expected {}", type_name(value), expected);
}

Error missing(std::string_view key) { return Error::format("missing field `{}`", key); }

Result<uint32_t> read_u32(const Json& value) { return read_integer<uint32_t>(value); }
Result<int32_t> read_i32(const Json& value) { return read_integer<int32_t>(value); }

}  // namespace lw::storage::config::front
