// Records shared by the mail code.
#pragma once

#include "base/error.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lw::email::types {

// A display name and an address, the element of every address list.
struct Address {
    std::optional<std::string> name;
    std::string email;

    friend bool operator==(const Address&, const Address&) = default;
};

// The stored form of an address list (the address columns of the message
// database): a compact JSON array of {"name":<text or null>,"email":<text>}
// objects, no white space between tokens; an empty list is "[]". Bytes that
// are not UTF-8 are written as U+FFFD.
std::string write_address_list(std::span<const Address> addresses);

// Reads the stored form back. A missing or null "name" is no name; keys
// other than "name" and "email" are ignored.
Result<std::vector<Address>> read_address_list(std::string_view json);

// A display name as people mean it: white space trimmed and, when the name
// is wrapped in double quotes, the quotes and backslash escapes removed
// (a backslash at the very end stays), then trimmed again.
std::string tidy_display_name(std::string_view name);

// Removes one level of backslash escaping: each backslash is dropped and
// the character after it taken literally; a backslash at the very end stays.
std::string unescape_backslashes(std::string_view text);

// `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace lw::email::types
