// The texts of messages opened from the server, kept for the search index.
#include "storage/database/database.hpp"

namespace lw::storage {

using sqlite::RowReader;

Result<void> Database::keep_opened_text(std::string_view message_id, const OpenedText& text) {
    // A row deleted before the text came is not given one back.
    LW_TRY(auto s, connection_.prepare_cached("INSERT OR REPLACE INTO opened_texts (message_id, body, attachments) "
                                              "SELECT id, ?2, ?3 FROM messages WHERE id = ?1"));
    s.bind_all(message_id, text.body, text.attachments);
    LW_TRY_VOID(s.run());
    return {};
}

Result<std::optional<OpenedText>> Database::opened_text(std::string_view message_id) {
    LW_TRY(auto s, connection_.prepare_cached("SELECT body, attachments FROM opened_texts WHERE message_id = ?1"));
    s.bind_all(message_id);
    LW_TRY(bool row, s.step());
    if (!row) return std::optional<OpenedText>();
    RowReader r(s);
    OpenedText text;
    text.body = r.next<std::string>();
    text.attachments = r.next<std::string>();
    LW_TRY_VOID(r.finish());
    return std::optional<OpenedText>(std::move(text));
}

}  // namespace lw::storage
