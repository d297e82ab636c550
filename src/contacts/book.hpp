// The program's address book: contacts.toml in the data folder, held in
// memory by one AppContactProvider behind the application state's lock.
#pragma once

#include "base/error.hpp"
#include "contacts/contact.hpp"
#include "storage/config/fields.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::contacts {

// What a vCard import brought into the book, and what of the file the book
// has no field for (a property and how many contacts had it).
struct LeftOutProperty {
    std::string property;
    size_t count = 0;
};
struct VcardImport {
    size_t added = 0;
    size_t skipped_cards = 0;
    std::vector<LeftOutProperty> left_out;
};

// The address books the front end can show: the program's own, which it
// writes, and the desktop's, read only.
enum class ContactSource { App, System };
struct ContactSourceInfo {
    ContactSource source = ContactSource::App;
    std::string display_name;
    bool available = false;
    bool read = false;
    bool write = false;
};

}  // namespace lw::contacts

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<contacts::LeftOutProperty> = record("LeftOutProperty",
    required("property", &contacts::LeftOutProperty::property),
    required("count", &contacts::LeftOutProperty::count));
template <>
inline constexpr auto fields_of<contacts::VcardImport> = record("VcardImport",
    required("added", &contacts::VcardImport::added),
    required("skippedCards", &contacts::VcardImport::skipped_cards),
    required("leftOut", &contacts::VcardImport::left_out));
template <>
inline constexpr EnumNames<contacts::ContactSource, 2> names_of<contacts::ContactSource>{
    "ContactSource", {{{contacts::ContactSource::App, "app"}, {contacts::ContactSource::System, "system"}}}};
template <>
inline constexpr auto fields_of<contacts::ContactSourceInfo> = record("ProviderCapabilities",
    required("source", &contacts::ContactSourceInfo::source),
    required("displayName", &contacts::ContactSourceInfo::display_name),
    required("available", &contacts::ContactSourceInfo::available),
    required("read", &contacts::ContactSourceInfo::read),
    required("write", &contacts::ContactSourceInfo::write));

// The keys of contacts.toml and of the front end's contact records: one
// table per record, in the order they are written.
template <>
inline constexpr auto fields_of<contacts::ContactEmail> = record("ContactEmail",
    defaulted("label", &contacts::ContactEmail::label),
    required("address", &contacts::ContactEmail::address),
    defaulted("primary", &contacts::ContactEmail::primary));

template <>
inline constexpr auto fields_of<contacts::ContactField> = record("ContactField",
    required("name", &contacts::ContactField::name),
    required("value", &contacts::ContactField::value));

template <>
inline constexpr auto fields_of<contacts::Contact> = record("Contact",
    required("id", &contacts::Contact::id),
    required("displayName", &contacts::Contact::displayName),
    defaulted("emails", &contacts::Contact::emails),
    optional("organization", &contacts::Contact::organization),
    optional("notes", &contacts::Contact::notes),
    defaulted("nicknames", &contacts::Contact::nicknames),
    defaulted("fields", &contacts::Contact::fields),
    defaulted("favorite", &contacts::Contact::favorite),
    defaulted("createdAt", &contacts::Contact::createdAt),
    defaulted("updatedAt", &contacts::Contact::updatedAt));

template <>
inline constexpr auto fields_of<contacts::ContactGroup> = record("ContactGroup",
    required("id", &contacts::ContactGroup::id),
    required("name", &contacts::ContactGroup::name),
    defaulted("members", &contacts::ContactGroup::members),
    optional("notes", &contacts::ContactGroup::notes),
    defaulted("createdAt", &contacts::ContactGroup::createdAt),
    defaulted("updatedAt", &contacts::ContactGroup::updatedAt));

template <>
inline constexpr auto fields_of<contacts::ContactBook> = record("ContactBook",
    defaulted("contacts", &contacts::ContactBook::contacts),
    defaulted("groups", &contacts::ContactBook::groups));

}  // namespace lw::storage::config

namespace lw::contacts {

using Json = nlohmann::ordered_json;

// Reads a contact book from TOML. Unknown keys are skipped; a missing
// required key or a value of the wrong type refuses the whole text.
Result<ContactBook> parse_contact_book(std::string_view toml);
// The text contacts.toml holds for `book`.
Result<std::string> write_contact_book(const ContactBook& book);

// The front end's forms: every key present, unset texts as null.
Json contact_json(const Contact& contact);
Json contacts_json(const std::vector<Contact>& contacts);
Json groups_json(const std::vector<ContactGroup>& groups);
// The records the front end sends; errors name what was wrong ("missing
// field `displayName`").
Result<Contact> contact_from_json(const Json& value);
Result<std::vector<ContactGroup>> groups_from_json(const Json& value);

// The time stamps the book sets: UTC, "+00:00", the fraction only as long
// as it needs to be.
std::string timestamp_now();

// The folded form that addresses and search texts are compared in: full
// Unicode lower case.
std::string fold(std::string_view text);

// The address book kept in memory, with the file it is written to. Every
// change is made in memory first and then written whole (`persist`); a
// failed write leaves the change in memory for the next one to write.
struct AppContactProvider {
    std::filesystem::path path;
    ContactBook book;
    // When the file found at start could not be read: what was wrong and
    // where the file was moved, for the user to be told.
    std::optional<std::string> set_aside;

    // Reads `path`. A missing file gives an empty book and creates nothing.
    // A file that cannot be read or parsed is moved aside to a name of its
    // own ("contacts.toml.unreadable-<time>") and the book starts empty, so
    // that the next change never writes over it; when it cannot even be
    // moved, loading fails and the file stays as it is.
    static Result<AppContactProvider> load(std::filesystem::path path);

    std::vector<Contact> list() const { return book.contacts; }
    std::vector<ContactGroup> list_groups() const { return book.groups; }

    // Stores a new contact: an empty id becomes a fresh UUID, both time
    // stamps become now, and it goes at the end of the book.
    Result<Contact> add(Contact contact);

    // Replaces the first contact with the same id in place, keeping its
    // creation time when it has one: "Contact not found: {id}" otherwise.
    Result<Contact> update(Contact contact);

    // Removes every contact with this id; nothing is written when none was.
    Result<void> remove(std::string_view id);

    // Makes `groups` the whole group list: fresh ids for empty ones, members
    // trimmed (blank ones dropped), a missing creation time taken from the
    // stored group of the same id or set to now, every update time now.
    Result<std::vector<ContactGroup>> save_groups(std::vector<ContactGroup> groups);

    // Appends contacts read from outside (vCard, the desktop's books) and
    // writes the book once: an empty id, or one the book already holds,
    // becomes a fresh UUID, an empty
    // creation time becomes now, the update time always now. Nothing is
    // written when `contacts` is empty. Answers how many were appended.
    Result<size_t> append(std::vector<Contact> contacts);

    // Group names and nicknames replaced by their recipients (expand.hpp).
    std::vector<std::string> expand_recipients(const std::vector<std::string>& recipients) const;

    // Writes contacts.toml from the book in memory, atomically, through the
    // symbolic links at the end of its path, keeping the file's mode (a new
    // one is owner-only).
    Result<void> persist() const;
};

}  // namespace lw::contacts
