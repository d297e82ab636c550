// Special folders a server does not have yet. A fresh account on many
// servers holds no Trash, Sent or Drafts until a client makes one, so the
// program makes the folder where it first files a message for the role:
// marked with the role's special-use attribute where the server lets a
// CREATE say it, and recorded in the account's mailbox list as serving the
// role, so that everything that asks for the folder finds it before the
// next sync lists it.
#pragma once

#include "base/error.hpp"
#include "email/imap/session.hpp"
#include "email/types.hpp"
#include "mailboxes/special.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"
#include "storage/mod.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace lw::mailboxes {

// Where the role's messages go among the listed mailboxes: the one that
// serves the role, else the role's default name in the server's namespace:
// after `prefix` (the personal namespace's, "INBOX."), or where the list
// shows every mailbox living ("INBOX.Trash" when all are under "INBOX.").
std::string special_folder_target(const storage::config::AccountConfig& account, SpecialFolder role,
                                  const std::vector<email::types::Mailbox>& listed, std::string_view prefix);
// The same, the prefix asked of the server only when no mailbox serves.
runtime::Task<std::string> special_folder_target(email::imap::ImapSession& session,
                                                 const storage::config::AccountConfig& account, SpecialFolder role,
                                                 const std::vector<email::types::Mailbox>& listed);

// Whether `path` is one of the listed mailboxes.
bool is_listed(std::string_view path, const std::vector<email::types::Mailbox>& listed);

// The special-use attribute of the role ("\\Trash") and the type its
// mailbox list entry has ("trash").
std::string_view special_use_of(SpecialFolder role);
std::string_view list_type_of(SpecialFolder role);

// Creates `path` on the server for the role and records it in the account's
// mailbox list (an entry of the role's type, unless one for the path is
// there; nothing is written for an account never synchronised). A mailbox
// that exists already counts as made. `listed` gives the delimiter. Error:
// "Could not create {path}: {the server's answer}".
runtime::Task<Result<void>> create_special_folder(const storage::StorageManager& storage,
                                                  const storage::config::AccountConfig& account,
                                                  email::imap::ImapSession& session, SpecialFolder role,
                                                  std::string path, const std::vector<email::types::Mailbox>& listed);

}  // namespace lw::mailboxes
