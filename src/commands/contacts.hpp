// The address book as the front end sees it: contacts, groups, recipient
// expansion, vCard files and the desktop's address books.
#pragma once

#include "contacts/book.hpp"
#include "ipc/command_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lw::commands::contacts {

// The contact and the groups a page sends are read by the book's own
// readers, whose refusals name the field ("missing field `displayName`").
struct ContactArgs {
    ipc::JsonOf<ipc::InputOf<lw::contacts::Contact>> contact;
};
struct ContactIdArgs {
    std::string id;
};
struct GroupsArgs {
    ipc::JsonOf<std::vector<ipc::InputOf<lw::contacts::ContactGroup>>> groups;
};
struct RecipientsArgs {
    std::vector<std::string> recipients;
};
struct SearchArgs {
    std::string query;
    std::optional<std::uint64_t> limit;
};

// Lists of the whole book are turned into JSON on the pool for blocking
// work, where they are read: a large book takes its time.
using ContactsJson = ipc::JsonOf<std::vector<lw::contacts::Contact>>;

// get_contacts: every contact, in book order.
runtime::Task<Result<ContactsJson>> get_contacts(const ipc::Call& call, ipc::NoArgs);
// add_contact {contact}: stored with an id (a new one when empty) and the time stamps of now.
runtime::Task<Result<lw::contacts::Contact>> add_contact(const ipc::Call& call, ContactArgs args);
// update_contact {contact}: replaces the first contact with that id; "Contact not found: {id}".
runtime::Task<Result<lw::contacts::Contact>> update_contact(const ipc::Call& call, ContactArgs args);
// delete_contact {id}: removes every contact with that id; an unknown id is no error.
runtime::Task<Result<std::nullptr_t>> delete_contact(const ipc::Call& call, ContactIdArgs args);

// get_contact_groups: every group, in book order.
runtime::Task<Result<ipc::JsonOf<std::vector<lw::contacts::ContactGroup>>>> get_contact_groups(const ipc::Call& call,
                                                                                            ipc::NoArgs);
// save_contact_groups {groups}: the whole group list, answered as stored.
runtime::Task<Result<std::vector<lw::contacts::ContactGroup>>> save_contact_groups(const ipc::Call& call,
                                                                                  GroupsArgs args);
// expand_recipients {recipients}: group names and nicknames replaced by their recipients.
runtime::Task<Result<ipc::JsonOf<std::vector<std::string>>>> expand_recipients(const ipc::Call& call,
                                                                            RecipientsArgs args);

// export_contacts_vcard: every contact to a vCard file chosen in the save
// dialog; true when written, false when no file was chosen.
runtime::Task<Result<bool>> export_contacts_vcard(const ipc::Call& call, ipc::NoArgs);
// import_contacts_vcard: the cards of a file chosen in the open dialog
// appended to the book; answers what was added and what the book has no
// field for, or null when no file was chosen.
runtime::Task<Result<std::optional<lw::contacts::VcardImport>>> import_contacts_vcard(const ipc::Call& call,
                                                                                    ipc::NoArgs);

// get_contact_sources: the program's book and the desktop's, with whether
// the desktop's can be read now (a full read, up to five seconds).
runtime::Task<Result<std::vector<lw::contacts::ContactSourceInfo>>> get_contact_sources(const ipc::Call& call,
                                                                                       ipc::NoArgs);
// get_system_contacts: the desktop's contacts read now (and cached for search).
runtime::Task<Result<std::vector<lw::contacts::Contact>>> get_system_contacts(const ipc::Call& call, ipc::NoArgs);
// import_system_contacts: the desktop's contacts the book does not know yet
// added to it, written once; answers how many.
runtime::Task<Result<size_t>> import_system_contacts(const ipc::Call& call, ipc::NoArgs);
// search_contacts {query, limit?}: the book's matches, then the cached
// desktop matches whose addresses are new; with a limit only that many,
// those with a word of a name or an address starting with the query first.
// Never waits on the bus: an empty cache starts a background read and the
// answer holds the book's matches only.
runtime::Task<Result<ContactsJson>> search_contacts(const ipc::Call& call, SearchArgs args);

}  // namespace lw::commands::contacts

namespace lw::storage::config {

namespace contact_commands = commands::contacts;

template <>
inline constexpr auto fields_of<contact_commands::ContactArgs> =
    record("ContactArgs", required("contact", &contact_commands::ContactArgs::contact));
template <>
inline constexpr auto fields_of<contact_commands::ContactIdArgs> =
    record("ContactIdArgs", required("id", &contact_commands::ContactIdArgs::id));
template <>
inline constexpr auto fields_of<contact_commands::GroupsArgs> =
    record("GroupsArgs", required("groups", &contact_commands::GroupsArgs::groups));
template <>
inline constexpr auto fields_of<contact_commands::RecipientsArgs> =
    record("RecipientsArgs", required("recipients", &contact_commands::RecipientsArgs::recipients));
template <>
inline constexpr auto fields_of<contact_commands::SearchArgs> = record("SearchArgs",
    required("query", &contact_commands::SearchArgs::query),
    optional("limit", &contact_commands::SearchArgs::limit));

}  // namespace lw::storage::config
