/*
 * Turns attachments and the encryption and signature outcome of a message into JSON objects with
 * camelCase keys. Each overload starts from a fresh object, and an absent optional becomes an
 * explicit null, so its key is still present.
 */
#include "email/opened.hpp"

namespace lw::email::types {
namespace {

// A string that is present but empty stays an empty string; only a missing one gives null.
Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

void to_json(Json& json, const Attachment& attachment) {
    json = Json::object();
    json["id"] = attachment.id;
    json["filename"] = attachment.filename;
    json["mimeType"] = attachment.mime_type;
    json["size"] = attachment.size;
    json["inline"] = attachment.is_inline;
    json["contentId"] = or_null(attachment.content_id);
    json["inlineData"] = or_null(attachment.inline_data);
}

void to_json(Json& json, const LockedKey& key) {
    json = Json::object();
    json["fingerprint"] = key.fingerprint;
    json["label"] = key.label;
}

void to_json(Json& json, const EncryptionInfo& info) {
    json = Json::object();
    json["encrypted"] = info.encrypted;
    json["decrypted"] = info.decrypted;
    json["error"] = or_null(info.error);
    // The list becomes an array whose elements go through the LockedKey overload above.
    json["lockedKeys"] = info.locked_keys;
}

void to_json(Json& json, const SignatureInfo& info) {
    json = Json::object();
    json["valid"] = info.valid;
    json["signerEmail"] = or_null(info.signer_email);
    json["signedAt"] = or_null(info.signed_at);
    json["error"] = or_null(info.error);
    json["unknownKey"] = info.unknown_key;
    json["partial"] = info.partial;
    json["notSender"] = info.not_sender;
}

}  // namespace lw::email::types
