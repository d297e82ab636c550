// Stationery, signatures and the link history: the lists the front end edits.
#pragma once

#include "lib/command_table.hpp"

namespace lw::commands::saved_lists {

// Told to every window once a list is saved: a window that holds a list it
// read earlier (a compose window made ahead of time) reads it again. The
// signatures' event names the account.
inline constexpr std::string_view kStationeryChanged = "stationery-changed";
inline constexpr std::string_view kSignaturesChanged = "signatures-changed";

runtime::Task<Result<Json>> get_stationery(const ipc::Call& call);
runtime::Task<Result<Json>> save_stationery(const ipc::Call& call);
runtime::Task<Result<Json>> get_signatures(const ipc::Call& call);
runtime::Task<Result<Json>> save_signatures(const ipc::Call& call);
runtime::Task<Result<Json>> record_link_visit(const ipc::Call& call);
runtime::Task<Result<Json>> get_link_history(const ipc::Call& call);
runtime::Task<Result<Json>> clear_link_history(const ipc::Call& call);

}  // namespace lw::commands::saved_lists
