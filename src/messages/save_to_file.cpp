/*
 * Gathers the bytes of the selected messages, turns them into one text or raw source, and writes
 * that to a chosen path. Everything is read and built in memory before a path is asked for, so a
 * failed read or a bad format ends the call with nothing written.
 */
#include "messages/save_to_file.hpp"

#include "base/log.hpp"
#include "crypto/open.hpp"
#include "messages/attachment_folder.hpp"
#include "messages/attachments.hpp"
#include "messages/reader.hpp"
#include "save.hpp"

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::messages {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::messages::save";

const std::string kSeparator = "\n\n" + std::string(58, '-') + "\n\n";

}  // namespace

Result<std::string> saved_messages_content(const std::vector<std::string>& raws, const std::string& format) {
    if (format == "raw") {
        // An empty list is refused here too, which keeps front() valid.
        if (raws.size() != 1) return Error("A raw message file holds one message; save a selection as text");
        return raws.front();
    }
    // Checked before the loop, so an unknown format fails even with no messages, and the loop's
    // comparison only has to decide on reflowing.
    if (format != "text" && format != "text-reflowed") return Error::format("Unknown save format: {}", format);
    std::string content;
    for (size_t i = 0; i < raws.size(); ++i) {
        // Three messages get two separators; a single one gets none.
        if (i > 0) content += kSeparator;
        content += save::message_to_text(raws[i], format == "text-reflowed");
    }
    return content;
}

runtime::Task<Result<std::optional<std::filesystem::path>>> save_messages_to_file(AppHandle& app, MailServices& state,
                                                                                  std::vector<std::string> message_ids,
                                                                                  std::string suggested_name,
                                                                                  std::string format) {
    if (message_ids.empty()) co_return Error("Nothing selected to save");
    std::vector<std::string> raws;
    raws.reserve(message_ids.size());
    for (const std::string& id : message_ids) {
        // One message that cannot be read ends the whole save.
        LW_CO_TRY(std::string raw, co_await raw_message_bytes(state, id));
        // The text of an encrypted message is its clear text; a raw file
        // keeps the message exactly as it is stored, encrypted.
        if (format != "raw") raw = open_for_display(state, std::move(raw)).bytes;
        raws.push_back(std::move(raw));
    }
    LW_CO_TRY(std::string content, saved_messages_content(raws, format));
    // The content is complete by now, so the raw bytes need not be held while the coroutine waits
    // for a path.
    raws.clear();
    auto path = co_await pick_save_path(app, state.storage, std::move(suggested_name));
    // A success with an empty optional: callers must check the value as well as the error.
    if (!path) co_return std::optional<std::filesystem::path>();
    LW_CO_TRY_VOID(write_chosen_file(*path, content));
    LW_INFO("Saved {} message(s)", message_ids.size());
    co_return path;
}

}  // namespace lw::messages
