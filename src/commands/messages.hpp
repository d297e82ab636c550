// The licence texts and opening a web link, as the front end asks for them.
#pragma once

#include "lib/command_table.hpp"

namespace lw::commands::messages {

// read_license: {notice, license}, the two texts installed with the program.
runtime::Task<Result<Json>> read_license(const ipc::Call& call);
// open_third_party_notices: opens the notices file with the desktop's viewer.
runtime::Task<Result<Json>> open_third_party_notices(const ipc::Call& call);
// open_link {url}: an http or https address in the desktop's browser.
runtime::Task<Result<Json>> open_link(const ipc::Call& call);

}  // namespace lw::commands::messages
