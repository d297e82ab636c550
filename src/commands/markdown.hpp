// The compose window's preview of a Markdown body.
#pragma once

#include "ipc/command_table.hpp"

#include <cstddef>
#include <string>

namespace lw::commands::markdown {

// The longest text the preview renders; a compose body is far shorter.
inline constexpr std::size_t kMaxPreviewBytes = 2 * 1024 * 1024;

// render_markdown {markdown}: the HTML fragment. It renders on the blocking
// pool, never on the thread that takes in the windows' calls, so a long text
// holds up no other command.
struct MarkdownArgs {
    std::string markdown;
};
runtime::Task<Result<std::string>> render_markdown(const ipc::Call& call, MarkdownArgs args);

}  // namespace lw::commands::markdown

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<commands::markdown::MarkdownArgs> =
    record("MarkdownArgs", required("markdown", &commands::markdown::MarkdownArgs::markdown));

}  // namespace lw::storage::config
