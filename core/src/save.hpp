// Safe names for files the program writes from a message's data (saved
// attachments and messages).
#pragma once

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace lw::mail {

// An attachment's declared name as a file name that is safe in any folder:
// raw bytes that are not UTF-8 read as Latin-1, encoded words decoded, path separators, characters some file systems
// refuse and control characters replaced by "_", white space trimmed,
// reserved device names ("CON.txt") prefixed with "_". Never empty: a name
// of nothing but white space and full stops becomes "attachment".
std::string sanitize_filename(std::string_view name);

// Creates a new, empty file for `name` in `dir` and returns its path: `dir`
// joined with `name`, or with the first free numbered variant ("report.pdf",
// "report-2.pdf", "report-3.pdf"; ".profile-2"; "archive.tar-2.gz"). The
// file is created exclusively and a symbolic link in its place counts as
// taken, so two savers never get one path and no link is followed. Errors
// other than a taken name are the system's text.
Result<std::filesystem::path> unique_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace lw::mail

// Messages saved as text: the Date, From, To, Cc and Subject lines, an empty
// line, and the first plain-text body (else the HTML body's words).
namespace lw::save {

// The text of one message, ending in one LF. With `reflow`, the body's
// hard-wrapped lines are joined back into paragraphs (reflow_text). Bytes
// that do not parse as a message, or that the parser reads as headers only,
// are given back as they are (invalid UTF-8 replaced).
std::string message_to_text(std::string_view raw, bool reflow);

// Joins hard-wrapped lines: a line of more than 54 characters runs on into
// the next with one space, unless either is empty, quoted ('>'), or the
// next is indented or starts a list item ("- ", "* ", "• ", "1. ", "2) ").
// Runs of two or more spaces become a TAB, trailing spaces and CRs go.
std::string reflow_text(std::string_view text);

}  // namespace lw::save
