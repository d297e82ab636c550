#include "search/message_text.hpp"

#include "base/ascii.hpp"
#include "gmime_init.hpp"
#include "html_text.hpp"
#include "mail.hpp"
#include "part_name.hpp"
#include "utf8.hpp"

#include <gmime/gmime.h>

#include <algorithm>
#include <optional>

namespace lw::search {
namespace {

// An HTML part is cut to this much before its tags are taken out: its
// words past it would not fit in the text anyway.
constexpr std::size_t kMaxHtml = 4 * kMaxBodyText;

bool is_type(GMimeObject* part, const char* type, const char* subtype) {
    GMimeContentType* content = g_mime_object_get_content_type(part);
    return content != nullptr && g_mime_content_type_is_type(content, type, subtype);
}

// The length of the longest start of `text` of at most `limit` bytes that
// ends between two characters.
std::size_t whole_characters(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t at = limit;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

class Reader {
public:
    explicit Reader(std::span<const ReadPart> read = {}) : read_(read) {}

    MessageText take() { return std::move(out_); }

    void walk(GMimeObject* part, unsigned depth) {
        if (part == nullptr || depth > mail::kMaxDepth) return;
        if (GMIME_IS_MULTIPART(part)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(part);
            const int count = g_mime_multipart_get_count(multipart);
            if (is_type(part, "multipart", "alternative"))
                for (int i = 0; i < count; ++i) {
                    GMimeObject* child = g_mime_multipart_get_part(multipart, i);
                    if (GMIME_IS_TEXT_PART(child) && is_type(child, "text", "plain") &&
                        !g_mime_part_is_attachment(GMIME_PART(child))) {
                        // The plain text stands for all the alternatives.
                        walk(child, depth + 1);
                        return;
                    }
                }
            // Beside the ciphertext of an encrypted message, a part nothing
            // encrypted is shown as an attachment, and known so here.
            const int shown = is_type(part, "multipart", "encrypted") ? std::min(count, 2) : count;
            for (int i = 0; i < shown; ++i) walk(g_mime_multipart_get_part(multipart, i), depth + 1);
            for (int i = shown; i < count; ++i) add_name(g_mime_multipart_get_part(multipart, i));
            return;
        }
        if (is_type(part, "application", "pgp-signature") || is_type(part, "application", "pgp-encrypted")) return;
        const bool attached = GMIME_IS_PART(part) && g_mime_part_is_attachment(GMIME_PART(part));
        const bool plain = is_type(part, "text", "plain");
        const bool html = is_type(part, "text", "html");
        if (!attached && GMIME_IS_TEXT_PART(part) && (plain || html)) {
            add_text(GMIME_TEXT_PART(part), html);
            return;
        }
        // Another leaf, or a forwarded message, known by its file name.
        add_name(part);
    }

private:
    void add_name(GMimeObject* part) {
        if (auto name = mail::part_file_name(part)) {
            if (!out_.attachments.empty()) out_.attachments += ' ';
            out_.attachments += *name;
        }
    }

    void add_text(GMimeTextPart* part, bool html) {
        if (out_.body.size() >= kMaxBodyText) return;
        auto known = std::find_if(read_.begin(), read_.end(),
                                  [&](const ReadPart& r) { return r.part == GMIME_OBJECT(part); });
        char* raw = known == read_.end() ? g_mime_text_part_get_text(part) : nullptr;
        if (known == read_.end() && raw == nullptr) return;
        // GMime's text ends at its first NUL, as a C string does.
        std::string_view got = raw != nullptr ? std::string_view(raw) : known->text.substr(0, known->text.find('\0'));
        std::string text = html                 ? mail::strip_html_tags(got.substr(0, whole_characters(got, kMaxHtml)))
                           : raw != nullptr     ? utf8::lossy(got)
                                                : std::string(got);
        g_free(raw);
        if (!out_.body.empty()) out_.body += '\n';
        const std::size_t room = kMaxBodyText - std::min(kMaxBodyText, out_.body.size());
        out_.body.append(text, 0, whole_characters(text, room));
    }

    std::span<const ReadPart> read_;
    MessageText out_;
};

}  // namespace

MessageText message_text(GMimeMessage* message) { return message_text(message, {}); }

MessageText message_text(GMimeMessage* message, std::span<const ReadPart> read) {
    if (message == nullptr) return {};
    Reader reader(read);
    reader.walk(g_mime_message_get_mime_part(message), 0);
    return reader.take();
}

MessageText message_text(std::string_view raw) {
    // The contents of images and documents are no text: the parser is
    // spared them.
    const std::optional<std::string> lighter = mail::without_binary_bodies(raw);
    gmime::Ref<GMimeMessage> parsed = mail::parse_message(lighter ? std::string_view(*lighter) : raw);
    return message_text(parsed.get());
}

}  // namespace lw::search
