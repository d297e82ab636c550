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
