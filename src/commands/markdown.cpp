#include "commands/markdown.hpp"

#include "email/smtp/body.hpp"

namespace lw::commands::markdown {

Result<Json> render_markdown(const ipc::Call& call) {
    LW_TRY(std::string markdown, call.arg<std::string>("markdown"));
    return Json(email::smtp::markdown_to_html_fragment(markdown));
}

}  // namespace lw::commands::markdown
