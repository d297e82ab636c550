// The address book as the front end sees it: contacts, groups, recipient
// expansion, vCard files and the desktop's address books.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::contacts {

// get_contacts: every contact, in book order.
runtime::Task<Result<Json>> get_contacts(const ipc::Call& call);
// add_contact {contact}: stored with an id (a new one when empty) and the time stamps of now.
runtime::Task<Result<Json>> add_contact(const ipc::Call& call);
// update_contact {contact}: replaces the first contact with that id; "Contact not found: {id}".
runtime::Task<Result<Json>> update_contact(const ipc::Call& call);
// delete_contact {id}: removes every contact with that id; an unknown id is no error.
runtime::Task<Result<Json>> delete_contact(const ipc::Call& call);

// get_contact_groups: every group, in book order.
runtime::Task<Result<Json>> get_contact_groups(const ipc::Call& call);
// save_contact_groups {groups}: the whole group list, answered as stored.
runtime::Task<Result<Json>> save_contact_groups(const ipc::Call& call);
// expand_recipients {recipients}: group names and nicknames replaced by their recipients.
runtime::Task<Result<Json>> expand_recipients(const ipc::Call& call);

// export_contacts_vcard: every contact to a vCard file chosen in the save
// dialog; true when written, false when no file was chosen.
runtime::Task<Result<Json>> export_contacts_vcard(const ipc::Call& call);
// import_contacts_vcard: the cards of a file chosen in the open dialog
// appended to the book; answers {added, skippedCards, leftOut: [{property,
// count}]} (what the book has no field for), or null when no file was chosen.
runtime::Task<Result<Json>> import_contacts_vcard(const ipc::Call& call);

// get_contact_sources: the program's book and the desktop's, with whether
// the desktop's can be read now (a full read, up to five seconds).
runtime::Task<Result<Json>> get_contact_sources(const ipc::Call& call);
// get_system_contacts: the desktop's contacts read now (and cached for search).
runtime::Task<Result<Json>> get_system_contacts(const ipc::Call& call);
// import_system_contacts: the desktop's contacts the book does not know yet
// added to it, written once; answers how many.
runtime::Task<Result<Json>> import_system_contacts(const ipc::Call& call);
// search_contacts {query, limit?}: the book's matches, then the cached
// desktop matches whose addresses are new; with a limit only that many,
// those with a word of a name or an address starting with the query first.
// Never waits on the bus: an empty cache starts a background read and the
// answer holds the book's matches only.
runtime::Task<Result<Json>> search_contacts(const ipc::Call& call);

}  // namespace lw::commands::contacts
