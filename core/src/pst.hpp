// Outlook personal-folders (PST) and offline-folders (OST) files, turned
// into RFC 822 messages one item at a time.
//
// The store itself is read through libpff (pst_libpff.cpp); everything
// after that, which properties of an item are read, which lines of its own
// header block survive, what is added and how the body is laid out, is
// here, over a small view of the store (`Folder`, `Item`) that tests can
// fill with property values of the store's own types.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::pst {

// Property ids read from each item.
inline constexpr uint32_t kTransportMessageHeaders = 0x007D;
inline constexpr uint32_t kSenderName = 0x0C1A;
inline constexpr uint32_t kSenderEmailAddress = 0x0C1F;
inline constexpr uint32_t kDisplayTo = 0x0E04;
inline constexpr uint32_t kDisplayCc = 0x0E03;
inline constexpr uint32_t kSubject = 0x0037;
inline constexpr uint32_t kMessageDeliveryTime = 0x0E06;
inline constexpr uint32_t kBody = 0x1000;
inline constexpr uint32_t kBodyHtml = 0x1013;
// The store's pointer to the top of its personal folders.
inline constexpr uint32_t kIpmSubTreeEntryId = 0x35E0;

// Property value types.
inline constexpr uint32_t kTypeString8 = 0x001E;
inline constexpr uint32_t kTypeUnicode = 0x001F;
inline constexpr uint32_t kTypeSysTime = 0x0040;
inline constexpr uint32_t kTypeBinary = 0x0102;

// One property as the store holds it: its value type and its bytes.
struct PropertyValue {
    uint32_t type = 0;
    std::string data;
};

// An item of a folder (a message, or any other kind of item).
class Item {
public:
    virtual ~Item() = default;
    // Nothing when the item has no such property.
    virtual Result<std::optional<PropertyValue>> property(uint32_t id) const = 0;
};

class Folder {
public:
    virtual ~Folder() = default;
    virtual Result<int> subfolder_count() = 0;
    virtual Result<std::unique_ptr<Folder>> subfolder(int index) = 0;
    virtual Result<int> item_count() = 0;
    virtual Result<std::unique_ptr<Item>> item(int index) = 0;
};

// The values of one item that the message is made from.
struct PstMessageParts {
    std::optional<std::string> transport_headers{};
    std::optional<std::string> sender_name{};
    std::optional<std::string> sender_email{};
    std::optional<std::string> display_to{};
    std::optional<std::string> display_cc{};
    std::optional<std::string> subject{};
    // 100-nanosecond units since 1601-01-01 UTC.
    std::optional<int64_t> delivery_time{};
    std::optional<std::string> body{};
    std::optional<std::string> html_body{};
};

// A text property as UTF-8: 8-bit strings as ISO-8859-1, Unicode strings
// from UTF-16 (unpaired surrogates replaced), binary values from UTF-8
// (invalid sequences replaced); any other type counts as absent.
std::optional<std::string> text_of(const std::optional<PropertyValue>& value);
Result<PstMessageParts> parts_of(const Item& item);

// CR and LF become spaces, other control characters (tab and DEL aside)
// are removed, and the result is trimmed.
std::string single_line(std::string_view text);
// Whether some line, lower-cased, begins with `name` and a colon.
bool has_header(const std::vector<std::string>& lines, std::string_view name);
// "Content-Type: {type}; charset=utf-8", base64 transfer encoding, the body.
void push_body_part(std::string& out, std::string_view content_type, std::string_view body);
// Base64 in lines of 76 characters, each ended by CRLF; nothing for nothing.
void push_base64(std::string& out, std::string_view bytes);

// The RFC 822 message of one item.
std::string to_message(const PstMessageParts& parts);

// The mail folders of a store, converted item by item, depth first: a
// folder's subfolders are found before its own items are converted, and
// the last subfolder found is visited next. A folder or item that cannot
// be opened is skipped with a warning.
class PstReader {
public:
    // Opens a PST or OST file with libpff and finds the top of its
    // personal folders. Errors: "Could not open {path}: {reason}", "Could
    // not find the mail folders: {reason}", "Could not open the mail
    // folders: {reason}".
    static Result<PstReader> open(const std::filesystem::path& path);
    // Over any store; `label` names it in log lines.
    PstReader(std::unique_ptr<Folder> top, std::string label, std::shared_ptr<void> keep_alive = nullptr);

    PstReader(PstReader&&) noexcept = default;
    PstReader& operator=(PstReader&&) noexcept = default;

    // The next converted message, or nothing once every folder is done.
    Result<std::optional<std::string>> next();

    const std::string& label() const { return label_; }
    size_t converted() const { return converted_; }

private:
    // The open store outlives every folder taken from it.
    std::shared_ptr<void> keep_alive_;
    std::string label_;
    std::vector<std::unique_ptr<Folder>> stack_;
    std::unique_ptr<Folder> current_;
    int next_item_ = 0;
    int item_count_ = 0;
    size_t converted_ = 0;
};

// The node id named by an entry identifier of 0x35E0: four zero flag
// bytes, a 16-byte provider id, a little-endian node id. Errors name what
// is wrong.
Result<uint32_t> node_of_entry_id(std::string_view entry_id);

}  // namespace lw::pst
