// The interface through which the message builder signs and encrypts. The
// OpenPGP subsystem implements it; the builder only frames what it returns.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace lw::email::smtp {

class PgpSealer {
public:
    virtual ~PgpSealer() = default;
    // An ASCII-armoured detached signature over exactly these bytes.
    virtual Result<std::string> sign(std::string_view entity) = 0;
    // The data as an ASCII-armoured OpenPGP message to the sealer's recipients.
    virtual Result<std::string> encrypt(std::string_view data) = 0;
    // The "micalg" parameter matching the signature's hash, "pgp-sha512".
    virtual std::string micalg() const = 0;
};

// What to do to one message. Absent when the user asked for neither.
struct PgpRequest {
    PgpSealer* sealer = nullptr;  // never null
    bool sign = false;
    bool encrypt = false;
};

}  // namespace lw::email::smtp
