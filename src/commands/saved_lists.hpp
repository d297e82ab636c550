// Stationery, signatures and the link history: the lists the front end edits.
#pragma once

#include "ipc/command_table.hpp"

namespace lw::commands::saved_lists {

// Saving a list sends no event: the window that saved it tells the others
// (a compose window made ahead of time reads the list again then).

runtime::Task<Result<Json>> get_stationery(const ipc::Call& call);
runtime::Task<Result<Json>> save_stationery(const ipc::Call& call);
runtime::Task<Result<Json>> get_signatures(const ipc::Call& call);
runtime::Task<Result<Json>> save_signatures(const ipc::Call& call);
runtime::Task<Result<Json>> record_link_visit(const ipc::Call& call);
runtime::Task<Result<Json>> get_link_history(const ipc::Call& call);
runtime::Task<Result<Json>> clear_link_history(const ipc::Call& call);

}  // namespace lw::commands::saved_lists
