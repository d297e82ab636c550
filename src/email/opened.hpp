// What the reader shows of an opened message besides its bodies: its
// attachments and the outcome of opening it for OpenPGP, sent to the page
// by their field tables.
#pragma once

#include "storage/config/fields.hpp"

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
    // Parts beside the ciphertext, which nothing encrypted; the reader lists
    // them as attachments.
    std::uint32_t unencrypted_parts = 0;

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

}  // namespace lw::email::types

namespace lw::storage::config {

namespace opened = email::types;

template <>
inline constexpr auto fields_of<opened::Attachment> = record("Attachment",
    required("id", &opened::Attachment::id),
    required("filename", &opened::Attachment::filename),
    required("mimeType", &opened::Attachment::mime_type),
    required("size", &opened::Attachment::size),
    required("inline", &opened::Attachment::is_inline),
    optional("contentId", &opened::Attachment::content_id),
    optional("inlineData", &opened::Attachment::inline_data));

template <>
inline constexpr auto fields_of<opened::LockedKey> = record("LockedKey",
    required("fingerprint", &opened::LockedKey::fingerprint),
    required("label", &opened::LockedKey::label));

template <>
inline constexpr auto fields_of<opened::EncryptionInfo> = record("EncryptionInfo",
    required("encrypted", &opened::EncryptionInfo::encrypted),
    required("decrypted", &opened::EncryptionInfo::decrypted),
    optional("error", &opened::EncryptionInfo::error),
    required("lockedKeys", &opened::EncryptionInfo::locked_keys),
    required("unencryptedParts", &opened::EncryptionInfo::unencrypted_parts));

template <>
inline constexpr auto fields_of<opened::SignatureInfo> = record("SignatureInfo",
    required("valid", &opened::SignatureInfo::valid),
    optional("signerEmail", &opened::SignatureInfo::signer_email),
    optional("signedAt", &opened::SignatureInfo::signed_at),
    optional("error", &opened::SignatureInfo::error),
    required("unknownKey", &opened::SignatureInfo::unknown_key),
    required("partial", &opened::SignatureInfo::partial),
    required("notSender", &opened::SignatureInfo::not_sender));

}  // namespace lw::storage::config
