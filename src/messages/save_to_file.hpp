// Saving selected messages to one file the reader chooses: one message as
// its raw source, or any number as text, optionally reflowed.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "mail_services.hpp"
#include "runtime.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lw::messages {

// The file's content for the messages' raw bytes in `format` ("raw",
// "text" or "text-reflowed"). Errors: "A raw message file holds one
// message; save a selection as text", "Unknown save format: {}".
Result<std::string> saved_messages_content(const std::vector<std::string>& raws, const std::string& format);

// Reads every message, builds the content, asks where to put it and writes
// it there. Nothing when the reader cancelled. Errors: "Nothing selected to
// save", raw_message_bytes's, saved_messages_content's, "Could not write {}: {}".
runtime::Task<Result<std::optional<std::filesystem::path>>> save_messages_to_file(AppHandle& app, MailServices& state,
                                                                                  std::vector<std::string> message_ids,
                                                                                  std::string suggested_name,
                                                                                  std::string format);

}  // namespace lw::messages
