#include "crypto/gpg.hpp"

#include "base/log.hpp"

#include <openssl/provider.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace lw::crypto::gpg {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::crypto::gpg";

}  // namespace

void enable_legacy_algorithms() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Loading any provider explicitly stops OpenSSL from loading the
        // default one by itself, so both are loaded, legacy first.
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
        if (legacy != nullptr && standard != nullptr)
            LW_INFO("OpenSSL legacy provider loaded; CAST5 and IDEA are available");
        else
            LW_WARN("Could not load OpenSSL's {} provider; keys protected with CAST5 or IDEA cannot be unlocked",
                    legacy == nullptr ? "legacy" : "default");
    });
}

void restrict_to_owner(const std::filesystem::path& path, mode_t mode) {
    int result = 0;
    do {
        result = ::chmod(path.c_str(), mode);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        LW_WARN("Could not restrict {} to its owner: {}. Anyone with an account on this machine may be able to read it.",
                path.string(), std::strerror(errno));
}

}  // namespace lw::crypto::gpg
