// What the reader shows of an opened message besides its bodies: its
// attachments and the outcome of opening it for OpenPGP.
#pragma once

#include "app_handle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw::email::types {

struct Attachment {
    std::string id;  // position among the message's attachment parts, from 0
    std::string filename;
    std::string mime_type;
    std::uint64_t size = 0;
    bool is_inline = false;
    std::optional<std::string> content_id;
    std::optional<std::string> inline_data;  // standard Base64, inline images only

    friend bool operator==(const Attachment&, const Attachment&) = default;
};

// A stored secret key the message is encrypted to whose passphrase is not stored.
struct LockedKey {
    std::string fingerprint;
    std::string label;

    friend bool operator==(const LockedKey&, const LockedKey&) = default;
};

struct EncryptionInfo {
    bool encrypted = false;
    bool decrypted = false;
    std::optional<std::string> error;
    std::vector<LockedKey> locked_keys;

    friend bool operator==(const EncryptionInfo&, const EncryptionInfo&) = default;
};

struct SignatureInfo {
    bool valid = false;
    std::optional<std::string> signer_email;
    std::optional<std::string> signed_at;  // RFC 3339
    std::optional<std::string> error;
    bool unknown_key = false;
    // A good signature that does not count for this message (never `valid`):
    // it covers only part of what the message shows, or its signer's key
    // does not carry every From address.
    bool partial = false;
    bool not_sender = false;

    friend bool operator==(const SignatureInfo&, const SignatureInfo&) = default;
};

void to_json(Json& json, const Attachment& attachment);
void to_json(Json& json, const LockedKey& key);
void to_json(Json& json, const EncryptionInfo& info);
void to_json(Json& json, const SignatureInfo& info);

}  // namespace lw::email::types
