/*
 * Turns values into header text: it folds long lines at allowed places, writes what is not
 * printable ASCII as UTF-8 encoded words, and refuses characters that would break an address or
 * add a line. Address lists take two steps: format_address_list checks the mailboxes and renders
 * each entry, then address_header joins the entries and folds between them. The formatting
 * functions do not check addresses or identifiers themselves, so the refusing checks have to run
 * before them.
 */
#include "email/smtp/headers.hpp"

#include "base/log.hpp"
#include "base64.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace lw::email::smtp {

namespace {

// Tabs, line breaks and DEL fail this test like non-ASCII bytes do, so a value holding one is
// encoded rather than written raw. An empty value passes.
bool is_printable_ascii(std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E) return false;
    }
    return true;
}

std::string escape_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// At most 36 bytes of text per word: 48 base64 characters, a word of 60,
// so that even after "Subject: " or "Resent-To: " a line holding a word
// stays within RFC 2047's 76 characters.
constexpr size_t kWordBytes = 36;

// The length of the last line of a text that may hold folds.
size_t last_line_length(std::string_view text) {
    size_t lf = text.rfind('\n');
    return lf == std::string_view::npos ? text.size() : text.size() - lf - 1;
}

size_t first_line_length(std::string_view text) {
    size_t cr = text.find('\r');
    return cr == std::string_view::npos ? text.size() : cr;
}

}  // namespace

std::string encoded_words(std::string_view value) {
    std::string out;
    while (!value.empty()) {
        // If a three-byte character starts at byte 35, a cut at 36 would split it; the loop below
        // steps back to 35 and the character opens the next word.
        size_t take = std::min(value.size(), kWordBytes);
        // Never split a character: step back over continuation bytes (at
        // most three, so bytes that are not UTF-8 still make progress).
        size_t cut = take;
        while (cut < value.size() && cut > take - 3 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
        // Still on a continuation byte after three steps means the input is not UTF-8, so the full
        // length is taken.
        if (cut < value.size() && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) cut = take;
        // Decoders drop white space between neighbouring encoded words, so this fold adds no space
        // to the text.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?";
        out += base64::encode(value.substr(0, cut));
        out += "?=";
        value.remove_prefix(cut);
    }
    return out;
}

// A printable value comes back unfolded whatever its length.
std::string encode_header_if_needed(std::string_view value) {
    if (is_printable_ascii(value)) return std::string(value);
    return encoded_words(value);
}

std::string unstructured_header(std::string_view name, std::string_view value) {
    std::string out;
    out.reserve(name.size() + value.size() + 16);
    out.append(name).append(": ");
    if (!is_printable_ascii(value)) return out.append(encoded_words(value)).append("\r\n");
    // Fold points: a space after text and before text, so that no line is
    // only white space; unfolding (dropping the CR LF) gives the value back.
    std::string folded;
    // Counts from the name and ": ", which share the first line with the value.
    size_t line = out.size();
    size_t start = 0;
    while (start < value.size()) {
        // A piece starts with the space before its word: "Hello big world" splits into "Hello", "
        // big" and " world". That leading space becomes the one a continuation line must begin
        // with. Runs of several spaces are not split.
        size_t next = start + 1;
        while (next < value.size() && !(value[next] == ' ' && value[next - 1] != ' ' && next + 1 < value.size() &&
                                         value[next + 1] != ' '))
            ++next;
        std::string_view piece = value.substr(start, next - start);
        if (start > 0 && line + piece.size() > kFoldAt) {
            folded += "\r\n";
            line = 0;
        }
        folded += piece;
        line += piece.size();
        // A piece this long has no place to fold, so the whole value is encoded instead. That
        // works because the folded text is kept apart and the output still holds nothing but the
        // name.
        if (line > kMaxLine) return out.append(encoded_words(value)).append("\r\n");
        start = next;
    }
    return out.append(folded).append("\r\n");
}

std::string address_header(std::string_view name, const std::vector<std::string>& texts) {
    std::string out;
    out.append(name).append(":");
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        // The comma stays on the old line and the space opens the new one. An entry may itself
        // contain folds, so only its first line counts towards the limit. The first entry stays
        // beside the name.
        if (i > 0 && last_line_length(out) + 1 + first_line_length(texts[i]) > kFoldAt) out += "\r\n";
        out += ' ';
        out += texts[i];
    }
    if (texts.empty()) out += ' ';
    out += "\r\n";
    return out;
}

// Works as address_header does, but with spaces alone between the identifiers.
std::string id_list_header(std::string_view name, const std::vector<std::string>& ids) {
    std::string out;
    out.append(name).append(":");
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0 && last_line_length(out) + 1 + ids[i].size() > kFoldAt) out += "\r\n";
        out += ' ';
        out += ids[i];
    }
    if (ids.empty()) out += ' ';
    out += "\r\n";
    return out;
}

std::vector<std::string> kept_references(std::vector<std::string> ids) {
    if (ids.size() <= kKeptReferences) return ids;
    std::vector<std::string> kept;
    kept.reserve(kKeptReferences);
    kept.push_back(std::move(ids.front()));
    // Keeps the start of the thread and its newest identifiers. With a limit of 5 and 8
    // identifiers, positions 0, 4, 5, 6 and 7 remain; the early return above ensures that the
    // first is not taken twice.
    for (size_t i = ids.size() - (kKeptReferences - 1); i < ids.size(); ++i) kept.push_back(std::move(ids[i]));
    return kept;
}

std::string header_display_name(std::string_view name) {
    // A name this long could not stand on one line: encoded words can be folded.
    constexpr size_t kLongestPlainName = 512;
    // Tested before quoting, because encoded words are not recognised inside a quoted string.
    if (!is_printable_ascii(name) || name.size() > kLongestPlainName) return encoded_words(name);
    if (name.empty()) return {};
    // These characters have a meaning in address syntax: unquoted, the comma in "Sales, Europe"
    // would split the entry in two.
    if (name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos) return "\"" + escape_quoted(name) + "\"";
    return std::string(name);
}

Result<void> refuse_controls(std::string_view what, std::string_view value) {
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so UTF-8 text is accepted; a tab is refused.
        if (u < 0x20 || u == 0x7F)
            return Error::format("{} \"{}\" contains a line break or another control character", what,
                                 log::escape_controls(value));
    }
    return ok();
}

MailboxFault mailbox_fault(std::string_view address) {
    MailboxFault fault = MailboxFault::None;
    for (char c : address) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return MailboxFault::Control;
        // Only remembered, not returned, so a control character later in the address still takes
        // precedence.
        if (c == ' ' || c == ',' || c == '<' || c == '>') fault = MailboxFault::Special;
    }
    return fault;
}

Result<void> refuse_bad_mailbox(std::string_view what, std::string_view address) {
    switch (mailbox_fault(address)) {
        case MailboxFault::None: return ok();
        // Relies on refuse_controls testing for the same characters as mailbox_fault; if the two
        // drifted apart, a faulty address could come back as ok.
        case MailboxFault::Control: return refuse_controls(what, address);
        case MailboxFault::Special:
            return Error::format("{} \"{}\" contains a space, a comma or an angle bracket", what, address);
    }
    return ok();
}

Result<std::vector<std::string>> format_address_list(const std::vector<types::Address>& addresses) {
    std::vector<std::string> out;
    out.reserve(addresses.size());
    for (const auto& address : addresses) {
        // One bad address fails the whole list, so no recipient is dropped silently.
        LW_TRY_VOID(refuse_bad_mailbox("The address", address.email));
        if (address.name) out.push_back(fmt::format("{} <{}>", header_display_name(*address.name), address.email));
        else out.push_back(address.email);
    }
    return out;
}

std::string message_id_domain(std::string_view address) {
    size_t at = address.rfind('@');
    if (at == std::string_view::npos) return std::string(kLocalDomain);
    std::string_view domain = utf8::trim(address.substr(at + 1));
    // A domain without a dot, such as "localhost", is replaced by the fixed local one.
    if (domain.find('.') == std::string_view::npos) return std::string(kLocalDomain);
    for (size_t pos = 0; pos < domain.size();)
        if (utf8::is_white_space(utf8::next(domain, pos))) return std::string(kLocalDomain);
    // Control characters are white space or refused: nothing here reaches a header unchecked.
    for (char c : domain)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::string(kLocalDomain);
    return std::string(domain);
}

std::string quoted_parameter(std::string_view value) {
    std::string encoded = encode_header_if_needed(value);
    // A changed value means encoded words, which contain neither quotes nor backslashes and need
    // no escaping. The caller puts the surrounding quotes.
    if (encoded != value) return encoded;
    return escape_quoted(value);
}

}  // namespace lw::email::smtp
