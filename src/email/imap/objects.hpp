// The typed records of IMAP server responses, as the parser produces them.
// Plain values: nothing here talks to a socket.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lw::email::imap {

enum class Status { Ok, No, Bad, PreAuth, Bye };

// An optional value kept on the heap: the large parts of a FETCH record
// (ENVELOPE, BODYSTRUCTURE) stay out of the record itself, so handing a
// record along moves a pointer, not a kilobyte. Reads like std::optional;
// copies and compares by value.
template <typename T>
class Boxed {
public:
    Boxed() = default;
    Boxed(std::nullopt_t) {}  // NOLINT: like optional
    Boxed(T value) : ptr_(std::make_unique<T>(std::move(value))) {}  // NOLINT
    Boxed(const Boxed& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
    Boxed(Boxed&&) noexcept = default;
    Boxed& operator=(const Boxed& other) {
        if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
        return *this;
    }
    Boxed& operator=(Boxed&&) noexcept = default;

    bool has_value() const { return ptr_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *ptr_; }
    const T& operator*() const { return *ptr_; }
    T* operator->() { return ptr_.get(); }
    const T* operator->() const { return ptr_.get(); }
    void reset() { ptr_.reset(); }

    friend bool operator==(const Boxed& a, const Boxed& b) {
        if (!a.ptr_ || !b.ptr_) return a.ptr_ == b.ptr_;
        return *a.ptr_ == *b.ptr_;
    }

private:
    std::unique_ptr<T> ptr_;
};

std::string_view status_name(Status status);

// A parameter list of a body part: (name value name value ...).
using Params = std::vector<std::pair<std::string, std::string>>;

struct AppendUid {
    uint32_t uid_validity = 0;
    std::string uids;  // a UID set, usually one number

    friend bool operator==(const AppendUid&, const AppendUid&) = default;
};

struct CopyUid {
    uint32_t uid_validity = 0;
    std::string source_uids;
    std::string target_uids;

    friend bool operator==(const CopyUid&, const CopyUid&) = default;
};

// The bracketed code of a status response, "[UIDNEXT 4392]". `name` is upper
// case; `raw` is what stood between the brackets, kept for error texts. The
// typed members are filled for the codes that carry data.
struct ResponseCode {
    std::string name;
    std::string raw;
    std::optional<uint64_t> number;         // UIDVALIDITY, UIDNEXT, UNSEEN, HIGHESTMODSEQ
    std::vector<std::string> list;          // CAPABILITY, PERMANENTFLAGS, BADCHARSET
    std::optional<AppendUid> append_uid;
    std::optional<CopyUid> copy_uid;
    // The code stood after the first word of the text ("NO LOGIN [...] failed")
    // and is still part of the text.
    bool in_text = false;

    friend bool operator==(const ResponseCode&, const ResponseCode&) = default;
};

// A tagged completion: "A7 NO [TRYCREATE] No such mailbox".
struct Tagged {
    std::string tag;
    Status status = Status::Ok;
    std::optional<ResponseCode> code;
    std::string text;

    friend bool operator==(const Tagged&, const Tagged&) = default;
};

// "+ text": the server waits for more of the command.
struct Continuation {
    std::string text;

    friend bool operator==(const Continuation&, const Continuation&) = default;
};

// An untagged status response: "* OK [UIDVALIDITY 3857529045] UIDs valid", "* BYE".
struct Condition {
    Status status = Status::Ok;
    std::optional<ResponseCode> code;
    std::string text;

    friend bool operator==(const Condition&, const Condition&) = default;
};

struct Capabilities {
    std::vector<std::string> names;

    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// "* LIST (\HasNoChildren \Sent) "/" Sent". `delimiter` is empty for NIL.
struct ListEntry {
    std::vector<std::string> attributes;
    std::string delimiter;
    std::string name;  // exactly as listed (modified UTF-7 is not decoded)
    bool lsub = false;

    bool has_attribute(std::string_view attribute) const;
    friend bool operator==(const ListEntry&, const ListEntry&) = default;
};

// "* STATUS INBOX (MESSAGES 12 UIDNEXT 40)".
struct MailboxStatusData {
    std::string mailbox;
    std::optional<uint32_t> messages;
    std::optional<uint32_t> recent;
    std::optional<uint32_t> uid_next;
    std::optional<uint32_t> uid_validity;
    std::optional<uint32_t> unseen;
    std::optional<uint64_t> highest_modseq;

    friend bool operator==(const MailboxStatusData&, const MailboxStatusData&) = default;
};

// "* SEARCH 2 84 882 (MODSEQ 917162500)".
struct SearchResult {
    std::vector<uint32_t> numbers;
    std::optional<uint64_t> modseq;

    friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

struct FlagsList {
    std::vector<std::string> flags;

    friend bool operator==(const FlagsList&, const FlagsList&) = default;
};

struct Exists {
    uint32_t count = 0;
    friend bool operator==(const Exists&, const Exists&) = default;
};
struct Recent {
    uint32_t count = 0;
    friend bool operator==(const Recent&, const Recent&) = default;
};
struct Expunge {
    uint32_t sequence = 0;
    friend bool operator==(const Expunge&, const Expunge&) = default;
};

struct Enabled {
    std::vector<std::string> names;
    friend bool operator==(const Enabled&, const Enabled&) = default;
};

// One address of an ENVELOPE. A group start has a NIL host; a group end has
// NIL mailbox and host.
struct EnvelopeAddress {
    std::optional<std::string> name;
    std::optional<std::string> route;
    std::optional<std::string> mailbox;
    std::optional<std::string> host;

    friend bool operator==(const EnvelopeAddress&, const EnvelopeAddress&) = default;
};

struct Envelope {
    std::optional<std::string> date;
    std::optional<std::string> subject;
    // Sender, reply-to and bcc are checked but not kept: nothing reads them.
    std::vector<EnvelopeAddress> from;
    std::vector<EnvelopeAddress> to;
    std::vector<EnvelopeAddress> cc;
    std::optional<std::string> in_reply_to;
    std::optional<std::string> message_id;

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct Disposition {
    std::string type;
    Params params;

    friend bool operator==(const Disposition&, const Disposition&) = default;
};

// A BODYSTRUCTURE node. A multipart has `parts` and a subtype; a
// message/rfc822 part has its `envelope` and its own body as the one entry
// of `parts`; every other part is a leaf. Type and subtype are upper case.
struct BodyStructure {
    std::string type;
    std::string subtype;
    Params params;
    std::optional<std::string> id;
    std::optional<std::string> description;
    std::string encoding;
    uint64_t size = 0;
    std::optional<uint64_t> lines;
    Boxed<Envelope> envelope;
    std::vector<BodyStructure> parts;
    // Extension data, when the server sent it.
    std::optional<std::string> md5;
    std::optional<Disposition> disposition;
    std::vector<std::string> language;
    std::optional<std::string> location;

    bool is_multipart() const { return type == "MULTIPART"; }
    bool is_message() const { return envelope.has_value(); }
    friend bool operator==(const BodyStructure&, const BodyStructure&) = default;
};

// BODY[section]<origin> and BINARY[section]. `section` is the text between the
// brackets as the server sent it: "" for the whole message, "HEADER",
// "HEADER.FIELDS (LIST-ID REFERENCES)", "1.2.TEXT".
// Bytes of a response left where they were received: a view into the
// connection's receive buffer and a hold on it, so the buffer is neither
// reused nor freed while the view lives. Also a plain string's bytes, held
// the same way (`take`).
struct HeldBytes {
    std::shared_ptr<const void> owner;
    std::string_view bytes;

    static HeldBytes take(std::string text);
    friend bool operator==(const HeldBytes& a, const HeldBytes& b) { return a.bytes == b.bytes; }
};

struct BodySection {
    std::string section;
    std::optional<uint32_t> origin;
    std::optional<std::string> data;  // empty for NIL
    bool binary = false;
    // Instead of `data`, when the parser was asked to leave section data in
    // its buffer (Parser::hold_sections).
    std::optional<HeldBytes> held;

    bool is_header_fields() const;  // HEADER.FIELDS (not .NOT) of the message itself
    friend bool operator==(const BodySection&, const BodySection&) = default;
};

// "* 12 FETCH (UID 40 FLAGS (\Seen) ...)". Items the server did not send stay empty.
struct Fetch {
    uint32_t sequence = 0;
    std::optional<uint32_t> uid;
    std::optional<std::vector<std::string>> flags;
    std::optional<std::string> internal_date;
    std::optional<uint64_t> rfc822_size;
    Boxed<Envelope> envelope;
    Boxed<BodyStructure> body_structure;
    std::optional<uint64_t> modseq;
    std::vector<BodySection> sections;
    std::optional<std::string> rfc822;
    std::optional<std::string> rfc822_header;
    std::optional<std::string> rfc822_text;

    bool has_flag(std::string_view flag) const;  // ASCII case ignored
    // The data of BODY[] (or RFC822), the whole message.
    const std::string* whole_message() const;
    const BodySection* header_fields() const;
    friend bool operator==(const Fetch&, const Fetch&) = default;
};

// An untagged response of a kind this layer has no record for (NAMESPACE, ID,
// VANISHED...): its name and the rest of the response as sent.
struct Other {
    std::string name;
    std::string raw;
    friend bool operator==(const Other&, const Other&) = default;
};

// One response the parser could frame but not read. The stream is intact:
// later responses parse normally. `tag` is the tag when one could be read
// ("*" for untagged, "+" for a continuation), so a command whose own
// completion was unreadable still ends.
struct Malformed {
    std::string tag;
    Error error;
    // For an unreadable "* N FETCH (UID U ...": U, when it could be found.
    std::optional<uint32_t> fetch_uid;
    friend bool operator==(const Malformed&, const Malformed&) = default;
};

using Response = std::variant<Tagged, Continuation, Condition, Capabilities, ListEntry, MailboxStatusData,
                              SearchResult, FlagsList, Exists, Recent, Expunge, Fetch, Enabled, Other, Malformed>;

// "[CODE args] text" the way the server sent it, for error texts and logs.
std::string describe(const std::optional<ResponseCode>& code, const std::string& text);

}  // namespace lw::email::imap
