/*
 * Turns the composer's draft from JSON into a DraftInput, back into JSON, and into the form the
 * mail builder takes. Draft text is checked for repeated keys, parsed, has its positional lists
 * spread into objects, and then goes through read_draft, which hands each known key to a reader
 * for its type. Those readers carry a path such as `to[1].email` down with the value, so that a
 * type error can say where it arose. The first error ends the reading and no partly filled record
 * is returned. The functions share no mutable state, but the key tables, the branches of
 * read_draft and the field list in the header describe the same record and must agree.
 */
#include "messages/draft.hpp"

#include "storage/config/record_form.hpp"
#include "json_text.hpp"

#include "duplicate_keys.hpp"

#include <fmt/format.h>

#include <array>

namespace lw::messages {

namespace {

// What a value is, as the type errors name it.
std::string found_text(const Json& v) { return json_value_text(v); }

// An empty path stands for the whole value, so the error then ends without a place.
std::string at_text(std::string_view path) { return path.empty() ? std::string() : fmt::format(" at `{}`", path); }

Error type_error(const Json& found, std::string_view expected, std::string_view path) {
    return Error::format("invalid type: {}, expected {}{}", found_text(found), expected, at_text(path));
}

// Under `to[1]` the key `email` becomes `to[1].email`; with an empty parent the key stands alone,
// without a leading dot.
std::string child(std::string_view path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}
std::string element(std::string_view path, size_t index) { return fmt::format("{}[{}]", path, index); }

Result<std::string> read_text(const Json& v, std::string_view path) {
    if (!v.is_string()) return type_error(v, "a string", path);
    return v.get<std::string>();
}

// Null is a successful read of no text, so it ends up the same as leaving the key out. An empty
// string is kept as a present, empty text.
Result<std::optional<std::string>> read_optional_text(const Json& v, std::string_view path) {
    if (v.is_null()) return std::optional<std::string>();
    LW_TRY(auto text, read_text(v, path));
    return std::optional<std::string>(std::move(text));
}

Result<bool> read_bool(const Json& v, std::string_view path) {
    if (!v.is_boolean()) return type_error(v, "a boolean", path);
    return v.get<bool>();
}

// Null gives no priority, and a whole number outside one byte is told apart from a value of the
// wrong type. 300 fails both range tests and gives "invalid value", while 3.5 or "3" gives
// "invalid type".
Result<std::optional<std::uint8_t>> read_priority(const Json& v, std::string_view path) {
    if (v.is_null()) return std::optional<std::uint8_t>();
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return std::optional<std::uint8_t>(v.get<std::uint8_t>());
    // The JSON library keeps signed and unsigned integers as different kinds, and a number set
    // from a C++ int is signed. Both bounds are tested before the cast, which would otherwise wrap
    // -1 to 255.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255)
        return std::optional<std::uint8_t>(std::uint8_t(v.get<std::int64_t>()));
    // Only integers that failed the range tests above get here, negative ones included.
    if (v.is_number_integer())
        return Error::format("invalid value: {}, expected a whole number from 0 to 255{}", found_text(v), at_text(path));
    return type_error(v, "a whole number from 0 to 255", path);
}

// Returns a Result without a value so that readers of different types can all pass it on through
// LW_TRY_VOID. The message has the bare key and no path: an address without `email` is reported
// alike wherever it stands.
Result<void> missing(std::string_view key) { return Error::format("missing field `{}`", key); }

// Only `email` must be there; a missing or null `name` leaves the name unset, and other keys are
// skipped.
Result<Address> read_address(const Json& v, std::string_view path) {
    if (!v.is_object()) return type_error(v, "an address {name, email}", path);
    Address out;
    // Presence is tracked apart from the value because an empty `email` string is accepted, and
    // out.email alone could not tell it from a missing key.
    bool has_email = false;
    for (const auto& [key, value] : v.items()) {
        if (key == "name") {
            LW_TRY(out.name, read_optional_text(value, child(path, key)));
        } else if (key == "email") {
            LW_TRY(out.email, read_text(value, child(path, key)));
            has_email = true;
        }
    }
    if (!has_email) LW_TRY_VOID(missing("email"));
    return out;
}

// The first bad entry fails the whole list, with its zero-based index in the path. An empty list
// is accepted.
Result<std::vector<Address>> read_addresses(const Json& v, std::string_view path) {
    if (!v.is_array()) return type_error(v, "a list of addresses", path);
    std::vector<Address> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        LW_TRY(auto address, read_address(v[i], element(path, i)));
        out.push_back(std::move(address));
    }
    return out;
}

Result<AttachmentInput> read_attachment(const Json& v, std::string_view path) {
    if (!v.is_object()) return type_error(v, "an attachment {name, path, mimeType}", path);
    AttachmentInput out;
    bool has_name = false, has_path = false;
    for (const auto& [key, value] : v.items()) {
        if (key == "name") {
            LW_TRY(out.name, read_text(value, child(path, key)));
            has_name = true;
        } else if (key == "path") {
            LW_TRY(out.path, read_text(value, child(path, key)));
            has_path = true;
        } else if (key == "mimeType") {
            LW_TRY(out.mime_type, read_optional_text(value, child(path, key)));
        }
    }
    // These checks run after the loop, so a present key of the wrong type is reported before a
    // missing one, and `name` before `path` when both are missing.
    if (!has_name) LW_TRY_VOID(missing("name"));
    if (!has_path) LW_TRY_VOID(missing("path"));
    return out;
}

// Null and `[]` stay distinct in the record: the first gives no list, the second a list with no
// entries.
Result<std::optional<std::vector<AttachmentInput>>> read_attachments_at(const Json& v, std::string_view path) {
    using List = std::optional<std::vector<AttachmentInput>>;
    if (v.is_null()) return List();
    if (!v.is_array()) return type_error(v, "a list of attachments or null", path);
    std::vector<AttachmentInput> out;
    out.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        LW_TRY(auto attachment, read_attachment(v[i], element(path, i)));
        out.push_back(std::move(attachment));
    }
    return List(std::move(out));
}

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The required keys, in the record's order.
constexpr std::array<std::string_view, 9> kRequired = {"accountId", "to",          "cc",         "bcc",           "subject",
                                                       "body",      "bodyType",    "signMessage", "encryptMessage"};

}  // namespace

// Passes the same path that read_draft uses for this key, so an error reads alike from both, for
// example at `attachments[0].path`.
Result<std::optional<std::vector<AttachmentInput>>> read_attachment_list(const Json& value) {
    return read_attachments_at(value, "attachments");
}

// A field whose key is absent keeps the default from the struct. Null is taken only by the readers
// that return an optional, so `requestReceipt` may be left out but a null there is a type error.
Result<DraftInput> read_draft(const Json& value) {
    if (!value.is_object()) return type_error(value, "struct DraftInput", "");
    DraftInput d;
    for (const auto& [key, v] : value.items()) {
        if (key == "id") {
            LW_TRY(d.id, read_optional_text(v, key));
        } else if (key == "accountId") {
            LW_TRY(d.account_id, read_text(v, key));
        } else if (key == "to") {
            LW_TRY(d.to, read_addresses(v, key));
        } else if (key == "cc") {
            LW_TRY(d.cc, read_addresses(v, key));
        } else if (key == "bcc") {
            LW_TRY(d.bcc, read_addresses(v, key));
        } else if (key == "subject") {
            LW_TRY(d.subject, read_text(v, key));
        } else if (key == "body") {
            LW_TRY(d.body, read_text(v, key));
        } else if (key == "bodyType") {
            LW_TRY(d.body_type, read_text(v, key));
        } else if (key == "attachments") {
            LW_TRY(d.attachments, read_attachments_at(v, key));
        } else if (key == "replyToMessageId") {
            LW_TRY(d.reply_to_message_id, read_optional_text(v, key));
        } else if (key == "forwardMessageId") {
            LW_TRY(d.forward_message_id, read_optional_text(v, key));
        } else if (key == "redirectMessageId") {
            LW_TRY(d.redirect_message_id, read_optional_text(v, key));
        } else if (key == "signMessage") {
            LW_TRY(d.sign_message, read_bool(v, key));
        } else if (key == "encryptMessage") {
            LW_TRY(d.encrypt_message, read_bool(v, key));
        } else if (key == "priority") {
            LW_TRY(d.priority, read_priority(v, key));
        } else if (key == "identityId") {
            LW_TRY(d.identity_id, read_optional_text(v, key));
        } else if (key == "requestReceipt") {
            LW_TRY(d.request_receipt, read_bool(v, key));
        } else if (key == "replacesMessageId") {
            LW_TRY(d.replaces_message_id, read_optional_text(v, key));
        }
    }
    // Testing for presence is enough here, since a required key holding null was already refused
    // in the loop. A draft with only `accountId` and `subject` fails on `to`, the first gap in
    // this order.
    for (std::string_view key : kRequired)
        if (!value.contains(key)) LW_TRY_VOID(missing(key));
    return d;
}

namespace {

// The position gives the meaning of a value in a list-form draft: index 0 is `id` and index 13 is
// `encryptMessage`, the last one needed. Inserting or moving a key before the end would make lists
// already stored read into the wrong fields.
constexpr std::array<std::string_view, 18> kDraftKeys = {
    "id",          "accountId",        "to",                "cc",                "bcc",
    "subject",     "body",             "bodyType",          "attachments",       "replyToMessageId",
    "forwardMessageId", "redirectMessageId", "signMessage", "encryptMessage",    "priority",
    "identityId",  "requestReceipt",   "replacesMessageId"};
constexpr std::array<std::string_view, 2> kAddressKeys = {"name", "email"};
constexpr std::array<std::string_view, 3> kAttachmentKeys = {"name", "path", "mimeType"};

// A record written as the list of its values in key order, as an object;
// the values after `required` may be left out.
template <size_t N>
Result<Json> object_of_values(const Json& values, const std::array<std::string_view, N>& keys, size_t required,
                              std::string_view record, std::string_view path) {
    // The upper bound also keeps the index into `keys` below in range. An attachment list of one
    // value gives "invalid length 1, expected struct AttachmentInput with 2 to 3 elements at
    // `attachments[0]`".
    if (values.size() < required || values.size() > N)
        return Error::format("invalid length {}, expected struct {} with {} to {} elements{}", values.size(), record,
                             required, N, at_text(path));
    Json out = Json::object();
    // A value left off the end gets no key at all, not a null, so the reader applies its rule for
    // absent keys. A draft of 14 values has no `requestReceipt` and reads as false.
    for (size_t i = 0; i < values.size(); ++i) out[std::string(keys[i])] = values[i];
    return out;
}

// The stored draft with its addresses and attachments as objects.
Result<Json> spread_draft(const Json& value) {
    Json draft = value;
    if (value.is_array()) {
        LW_TRY(draft, object_of_values(value, kDraftKeys, 14, "DraftInput", ""));
    }
    if (!draft.is_object()) return draft;  // refused by the reader with its type
    for (const char* list : {"to", "cc", "bcc"}) {
        // The key is tested first because indexing a mutable object with an unknown key would
        // insert it as null. Lists that are missing or of another type are left for read_draft to
        // report.
        if (!draft.contains(list) || !draft[list].is_array()) continue;
        for (size_t i = 0; i < draft[list].size(); ++i) {
            Json& address = draft[list][i];
            // Each entry is judged by itself, so one list may mix objects and [name, email] pairs.
            if (address.is_array()) {
                LW_TRY(address, object_of_values(address, kAddressKeys, 2, "Address", element(list, i)));
            }
        }
    }
    if (draft.contains("attachments") && draft["attachments"].is_array()) {
        Json& files = draft["attachments"];
        for (size_t i = 0; i < files.size(); ++i) {
            if (files[i].is_array()) {
                LW_TRY(files[i], object_of_values(files[i], kAttachmentKeys, 2, "AttachmentInput", element("attachments", i)));
            }
        }
    }
    return draft;
}

}  // namespace

// A draft already in object form passes through the spreading step unchanged, so both forms end in
// the same checks of read_draft.
Result<DraftInput> read_stored_draft(const Json& value) {
    LW_TRY(Json draft, spread_draft(value));
    return read_draft(draft);
}

Result<DraftInput> read_draft_text(std::string_view text) {
    // This has to look at the text itself: once parsed, an object holds one value per key and the
    // repetition can no longer be seen.
    if (auto twice = ipc::first_duplicate_key(text)) return Error::format("duplicate field `{}`", twice->back());
    // With exceptions turned off, the parser marks bad input as discarded, which becomes one fixed
    // error on the next line.
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return Error("The stored draft is not valid JSON");
    return read_stored_draft(parsed);
}

Json addresses_json(const std::vector<Address>& list) {
    Json out = Json::array();
    for (const Address& a : list) out.push_back(Json{{"name", or_null(a.name)}, {"email", a.email}});
    return out;
}

Json attachments_json(const std::vector<AttachmentInput>& attachments) {
    Json out = Json::array();
    for (const auto& a : attachments)
        out.push_back(Json{{"name", a.name}, {"path", a.path}, {"mimeType", or_null(a.mime_type)}});
    return out;
}

// The key is written even when there is no priority, replacing any earlier value and leaving the
// object's other keys alone.
void write_priority(Json& object, const std::optional<std::uint8_t>& priority) {
    object["priority"] = priority ? Json(*priority) : Json(nullptr);
}

// The record writer does the conversion without the key tables above, so a new field has to be
// added to them and to read_draft as well as to the header's field list.
Json draft_json(const DraftInput& d) { return storage::config::json_with_nulls(d); }

// The comparison is case-sensitive: "HTML" counts as plain text.
BodyKind body_kind_of(std::string_view body_type) {
    if (body_type == "markdown") return BodyKind::Markdown;
    if (body_type == "html") return BodyKind::Html;
    return BodyKind::Text;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a kind is added; until then such a kind is named "text".
std::string_view body_kind_name(BodyKind kind) {
    switch (kind) {
        case BodyKind::Markdown: return "markdown";
        case BodyKind::Html: return "html";
        case BodyKind::Text: break;
    }
    return "text";
}

// The text comes from `body` and draft.body is not read, so a caller can pass an altered form of
// it. The draft's id, account, identity and the ids of related messages are not carried over; the
// caller has to deal with them.
email::smtp::MessageDraft builder_draft(const DraftInput& draft, std::string body) {
    email::smtp::MessageDraft out;
    out.to = draft.to;
    out.cc = draft.cc;
    out.bcc = draft.bcc;
    out.subject = draft.subject;
    out.body = std::move(body);
    out.body_kind = body_kind_of(draft.body_type);
    out.attachments = builder_attachments(draft.attachments);
    // Without a priority the builder's own default stays in place.
    if (draft.priority) out.priority = *draft.priority;
    out.request_receipt = draft.request_receipt;
    out.sign = draft.sign_message;
    out.encrypt = draft.encrypt_message;
    return out;
}

// No list and an empty list give the same result here. Names and paths are copied as they are, and
// no file is opened.
std::vector<email::smtp::DraftAttachment> builder_attachments(const std::optional<std::vector<AttachmentInput>>& list) {
    std::vector<email::smtp::DraftAttachment> out;
    if (!list) return out;
    out.reserve(list->size());
    for (const auto& a : *list) out.push_back(email::smtp::DraftAttachment{a.name, a.path, a.mime_type});
    return out;
}

}  // namespace lw::messages
