// gpg as a test peer: a throw-away GNUPGHOME in a temporary folder, keys
// made by gpg (also at a faked time), exported for the key store to import,
// and gpg's own view of what the program wrote. The agent is stopped when
// the object goes.
#pragma once

#include "temp_dir.hpp"

#include <string>

namespace lw::test {

class GpgPeer {
public:
    GpgPeer();
    ~GpgPeer();
    GpgPeer(const GpgPeer&) = delete;
    GpgPeer& operator=(const GpgPeer&) = delete;

    struct Run {
        int status = -1;
        std::string out;  // standard output; standard error goes to the log below
    };
    // gpg with this home, in batch mode, passphrases given on the command line.
    Run gpg(const std::string& arguments) const;
    // Fails the test (throws) when gpg fails.
    std::string must(const std::string& arguments) const;

    // `--quick-gen-key`; `faked` is a time such as "20150601T000000" or empty.
    // Answers the new primary fingerprint.
    std::string generate(const std::string& user_id, const std::string& algorithm, const std::string& usage,
                         const std::string& expiry, const std::string& faked = "", const std::string& extra = "");
    void add_subkey(const std::string& fingerprint, const std::string& algorithm, const std::string& usage,
                    const std::string& expiry, const std::string& faked = "", const std::string& extra = "");
    // Marks the key revoked with the revocation certificate gpg made for it.
    void revoke(const std::string& fingerprint);

    std::string public_key(const std::string& fingerprint, bool armor = false) const;
    std::string secret_key(const std::string& fingerprint, bool armor = false) const;
    std::string secret_subkeys(const std::string& fingerprint) const;

    // tests/peers/pgp_packets.py on a binary certificate.
    std::string packets(const std::string& command, const std::string& certificate,
                        const std::string& arguments = "") const;

    const std::string& passphrase() const { return passphrase_; }
    std::filesystem::path home() const { return dir_ / "gnupg"; }
    std::filesystem::path file(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
    std::string passphrase_ = "gpg-peer-pass";
};

std::string shell_quote(const std::string& s);

}  // namespace lw::test
