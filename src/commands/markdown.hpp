// The compose window's preview of a Markdown body.
#pragma once

#include "lib/command_table.hpp"

namespace lw::commands::markdown {

// render_markdown {markdown}: the HTML fragment, at once on the GUI thread.
Result<Json> render_markdown(const ipc::Call& call);

}  // namespace lw::commands::markdown
