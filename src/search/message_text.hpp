// What the index reads of a whole message beyond the header fields its row
// keeps: the words of its text and the names of its attached files. Every
// path that holds a message's bytes (the body download, a POP3 check, a
// message opened from the server, the re-index of stored bodies) reads
// them here, so that each makes the same document of the same message.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace lw::search {

// A message's text beyond this many bytes is not indexed.
inline constexpr std::size_t kMaxBodyText = 1 << 20;

struct MessageText {
    // The text/plain parts that are not attachments, and the words of the
    // text/html ones, tags left out; of the alternatives of one
    // multipart/alternative only the plain text when there is one. Parts
    // are joined by a line break; at most kMaxBodyText bytes, cut at a
    // character.
    std::string body;
    // The file names of the other parts, in the message's order, joined by
    // one space; forwarded messages are not looked into.
    std::string attachments;

    friend bool operator==(const MessageText&, const MessageText&) = default;
};

// Empty when the bytes do not parse as a message.
MessageText message_text(std::string_view raw);
MessageText message_text(GMimeMessage* message);

// A text part of the message that its caller has read already, in the
// UTF-8 GMime gives of it (mail::part_text saying so), valid UTF-8.
struct ReadPart {
    GMimeObject* part = nullptr;
    std::string_view text;
};
// The same, each of the parts read already taken as it is instead of being
// decoded again: what the message's reader reads for its row and its index.
MessageText message_text(GMimeMessage* message, std::span<const ReadPart> read);

}  // namespace lw::search
