#include "crypto/open.hpp"

namespace lw::crypto::pgp {

Opened open(const gpg::GpgKeyManager&, std::string raw) { return Opened{std::move(raw), std::nullopt, std::nullopt}; }

}  // namespace lw::crypto::pgp
