// Records shared by the mail code.
#pragma once

#include <optional>
#include <string>

namespace lw::email::types {

// A display name and an address, the element of every address list.
struct Address {
    std::optional<std::string> name;
    std::string email;

    friend bool operator==(const Address&, const Address&) = default;
};

}  // namespace lw::email::types
