/*
 * Turns a Markdown text into an HTML fragment, refusing an oversized one before any work is handed
 * to the blocking pool.
 */
#include "commands/markdown.hpp"

#include "email/smtp/body.hpp"

namespace lw::commands::markdown {

runtime::Task<Result<std::string>> render_markdown(const ipc::Call&, MarkdownArgs args) {
    std::string markdown = std::move(args.markdown);
    // This counts bytes, not characters: exactly 2097152 bytes still pass, and one more is
    // refused.
    if (markdown.size() > kMaxPreviewBytes) {
        co_return Error::format("The text is too long to preview: the preview shows at most {} MB of Markdown",
                                kMaxPreviewBytes / (1024 * 1024));
    }
    // Named: g++ 12 destroys a lambda temporary of a co_await expression twice.
    auto render = [text = std::move(markdown)] { return email::smtp::markdown_to_html_fragment(text); };
    co_return co_await runtime::spawn_blocking(std::move(render));
}

}  // namespace lw::commands::markdown
