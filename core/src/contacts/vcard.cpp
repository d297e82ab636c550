#include "contacts/vcard.hpp"

#include "base/ascii.hpp"
#include "rfc2047.hpp"
#include "utf8.hpp"

#include <optional>

namespace lw::contacts::vcard {
namespace {

std::string upper_ascii(std::string_view text) { return ascii::upper(text); }
bool equals_ascii_nocase(std::string_view a, std::string_view b) { return ascii::iequals(a, b); }

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == at) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// The same, except where a backslash escapes the separator ("Bob\,by" is
// one part): the parts keep their escapes.
std::vector<std::string_view> split_escaped(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i + 1 < text.size() && text[i] == '\\') {
            ++i;
            continue;
        }
        if (i == text.size() || text[i] == at) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// The same, except inside double quotes (a quoted parameter value may hold
// the separator).
std::vector<std::string_view> split_unquoted(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"') quoted = !quoted;
        if (i == text.size() || (text[i] == at && !quoted)) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Where the value starts: the first colon outside double quotes.
size_t value_colon(std::string_view line) {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') quoted = !quoted;
        else if (line[i] == ':' && !quoted) return i;
    }
    return std::string_view::npos;
}

// Parameter values in the caret form of RFC 6868: ^n a line break (CR LF,
// a lone CR or LF), ^' a double quote, ^^ a caret.
std::string caret_encode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '^') out += "^^";
        else if (c == '\n') out += "^n";
        else if (c == '\r') {
            out += "^n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '"') out += "^'";
        else out += c;
    }
    return out;
}

std::string caret_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '^' && i + 1 < text.size()) {
            char next = text[i + 1];
            if (next == 'n' || next == 'N') {
                out += '\n';
                ++i;
                continue;
            }
            if (next == '\'') {
                out += '"';
                ++i;
                continue;
            }
            if (next == '^') {
                out += '^';
                ++i;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string_view unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') return value.substr(1, value.size() - 2);
    return value;
}

bool is_card_boundary(std::string_view piece) {
    std::string_view line = utf8::trim(piece);
    return equals_ascii_nocase(line, "BEGIN:VCARD") || equals_ascii_nocase(line, "END:VCARD");
}

bool is_quoted_printable(std::string_view parameter) {
    std::string_view value = parameter;
    if (value.size() > 9 && equals_ascii_nocase(value.substr(0, 9), "ENCODING=")) value.remove_prefix(9);
    return equals_ascii_nocase(unquoted(value), "QUOTED-PRINTABLE");
}

// A quoted-printable value whose line ends in "=" goes on in the next line
// (vCard 2.1 soft line breaks), whatever that line starts with.
bool ends_in_soft_break(std::string_view line) {
    if (line.empty() || line.back() != '=') return false;
    size_t colon = value_colon(line);
    if (colon == std::string_view::npos) return false;
    std::vector<std::string_view> head = split_unquoted(line.substr(0, colon), ';');
    for (size_t i = 1; i < head.size(); ++i)
        if (is_quoted_printable(head[i])) return true;
    return false;
}

// Unfolds the text: lines split at line feeds (one CR before each dropped),
// a line starting with a space or tab continuing the one before it, and a
// soft-broken quoted-printable line taking the next one whole (unless it
// opens or closes a card: a broken writer's last "=" loses no card).
std::vector<std::string> logical_lines(std::string_view text) {
    std::vector<std::string> lines;
    bool soft_break = false;
    for (std::string_view piece : split(text, '\n')) {
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (soft_break && !is_card_boundary(piece)) {
            lines.back().pop_back();
            lines.back().append(piece);
        } else if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t') && !lines.empty()) {
            lines.back().append(piece.substr(1));
        } else {
            lines.emplace_back(piece);
        }
        soft_break = ends_in_soft_break(lines.back());
    }
    return lines;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "=XX" gives the byte XX; any other "=" stays, but one at the very end
// (a soft break with nothing after it) goes.
std::string quoted_printable_decode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '=') {
            if (i + 1 == value.size()) break;
            int high = i + 2 < value.size() ? hex_digit(value[i + 1]) : -1;
            int low = high >= 0 ? hex_digit(value[i + 2]) : -1;
            if (low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += value[i];
    }
    return out;
}

// The text of a label Apple writes as "_$!<Home>!$_" for its own names:
// home, work and other as the book has them, any other name as written.
std::string apple_label(std::string_view value) {
    if (value.starts_with("_$!<") && value.ends_with(">!$_") && value.size() >= 8)
        value = value.substr(4, value.size() - 8);
    for (std::string_view known : {"home", "work", "other"})
        if (equals_ascii_nocase(value, known)) return std::string(known);
    return std::string(value);
}

// "X-SPOUSE-NAME" gives "Spouse Name".
std::string field_name(std::string_view property) {
    while (property.starts_with("X-")) property.remove_prefix(2);
    std::string spaced(property);
    for (char& c : spaced)
        if (c == '-') c = ' ';
    std::string out;
    std::string_view rest = spaced;
    size_t pos = 0;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        size_t first = 0;
        char32_t c = utf8::next(word, first);
        std::string head;
        utf8::append(head, c);
        // Full Unicode case conversion: upper case for the first letter, lower for the rest.
        out += utf8::to_upper_full(head);
        out += utf8::to_lower_full(std::string_view(word).substr(first));
        word.clear();
    };
    while (pos < rest.size()) {
        size_t start = pos;
        char32_t c = utf8::next(rest, pos);
        if (utf8::is_white_space(c)) flush();
        else word.append(rest.substr(start, pos - start));
    }
    flush();
    return out;
}

// "Spouse Name" gives "SPOUSE-NAME"; "Café Name" gives "CAF--NAME".
std::string property_name(std::string_view name) {
    std::string out;
    std::string_view trimmed = utf8::trim(name);
    size_t pos = 0;
    while (pos < trimmed.size()) {
        char32_t c = utf8::next(trimmed, pos);
        if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
        else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += static_cast<char>(c);
        else out += '-';
    }
    size_t first = out.find_first_not_of('-');
    if (first == std::string::npos) return {};
    size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

bool is_plain_word(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// A property's value as it stands in the line, with what its parameters
// say about its bytes.
class Value {
public:
    // `western`: bytes that are not UTF-8 and that no CHARSET accounts for
    // are windows-1252 (the file as a whole is not UTF-8).
    Value(std::string_view raw, const std::vector<std::string>& parameters, bool western)
        : raw_(raw), western_(western) {
        for (const std::string& parameter : parameters) {
            if (is_quoted_printable(parameter)) quoted_printable_ = true;
            else if (parameter.starts_with("CHARSET=")) charset_ = std::string_view(parameter).substr(8);
        }
    }

    bool empty() const { return raw_.empty(); }

    // Whether the bytes in the file can be read as text: UTF-8, or in
    // their CHARSET. Bytes that quoted-printable decoding gives and no
    // charset accounts for are read as far as they are UTF-8, the rest as
    // U+FFFD: the file itself holds only ASCII there.
    bool readable() const { return !charset_.empty() || utf8::valid(raw_); }

    // The value as UTF-8: decoded, and read in its charset unless it is
    // UTF-8 already (the declared charset of an exporter is not always true
    // to its bytes, and UTF-8 is never the accident of another charset).
    std::string text() const {
        std::string bytes = quoted_printable_ ? quoted_printable_decode(raw_) : std::string(raw_);
        if (utf8::valid(bytes)) return bytes;
        if (!charset_.empty()) return rfc2047::charset_to_utf8(charset_, bytes);
        return western_ ? utf8::or_windows_1252(bytes) : utf8::lossy(bytes);
    }

private:
    std::string_view raw_;
    bool western_ = false;
    bool quoted_printable_ = false;
    std::string_view charset_;
};

// The properties that say nothing of the person: not counted as left out.
bool describes_the_card(std::string_view name) { return name == "VERSION" || name == "PRODID" || name == "REV"; }

struct Reader {
    Reading out;
    std::optional<Contact> card;
    // Bytes outside a value (or of a value without a charset) that are not
    // UTF-8; checked only when the text as a whole is not.
    bool check_text = false;
    bool unreadable = false;
    // Such bytes are windows-1252 instead: a file that is not UTF-8 and
    // does not say it is, as Western programs write them.
    bool western = false;

    // What each group of the open card gave, for its Apple label.
    struct Group {
        std::optional<size_t> email;
        std::optional<size_t> field;
        std::optional<std::string> label;
    };
    std::vector<std::pair<std::string, Group>> groups;
    std::vector<std::pair<std::string, size_t>> left_out;

    void open() {
        if (card) ++out.skipped_cards;
        card = Contact{};
        groups.clear();
        left_out.clear();
    }

    void close() {
        if (!card) return;
        if (card->displayName.empty() && !card->emails.empty()) card->displayName = card->emails.front().address;
        if (card->displayName.empty()) {
            ++out.skipped_cards;
        } else {
            out.contacts.push_back(std::move(*card));
            for (auto& [name, count] : left_out) add_left_out(out.left_out, name, count);
        }
        card.reset();
    }

    static void add_left_out(std::vector<std::pair<std::string, size_t>>& list, std::string_view name, size_t count) {
        for (auto& entry : list) {
            if (entry.first != name) continue;
            entry.second += count;
            return;
        }
        list.emplace_back(std::string(name), count);
    }

    void finish() {
        if (card) ++out.skipped_cards;
        card.reset();
    }

    void line(std::string_view raw) {
        std::string_view line = utf8::trim(raw);
        if (line.empty()) return;
        if (equals_ascii_nocase(line, "BEGIN:VCARD")) return open();
        if (equals_ascii_nocase(line, "END:VCARD")) return close();
        size_t colon = value_colon(line);
        if (!card || colon == std::string_view::npos) {
            if (check_text && !utf8::valid(line)) unreadable = true;
            return;
        }
        std::string_view head_text = line.substr(0, colon);
        if (check_text && !utf8::valid(head_text)) unreadable = true;
        // A label or property name in such bytes comes out as text.
        std::string western_head;
        if (western && !utf8::valid(head_text)) {
            western_head = utf8::or_windows_1252(head_text);
            head_text = western_head;
        }
        std::vector<std::string_view> head = split_unquoted(head_text, ';');
        std::string name = upper_ascii(head[0]);
        std::string group;
        if (size_t dot = name.rfind('.'); dot != std::string::npos) {
            group = name.substr(0, dot);
            name.erase(0, dot + 1);
        }
        std::vector<std::string> parameters;
        std::optional<std::string> label;
        for (size_t i = 1; i < head.size(); ++i) {
            std::string_view parameter = head[i];
            if (parameter.size() > 8 && equals_ascii_nocase(parameter.substr(0, 8), "X-LABEL=")) {
                label = caret_decode(unquoted(parameter.substr(8)));
                continue;
            }
            // TYPE="home,internet" (vCard 4.0) reads as TYPE=home,internet.
            std::string upper = upper_ascii(parameter);
            if (size_t equals = upper.find('='); equals != std::string::npos)
                upper = upper.substr(0, equals + 1) + std::string(unquoted(std::string_view(upper).substr(equals + 1)));
            parameters.push_back(std::move(upper));
        }
        Value value(utf8::trim(line.substr(colon + 1)), parameters, western);
        if (check_text && !value.readable()) unreadable = true;
        property(name, group, parameters, label, value);
    }

    Group& group_of(const std::string& name) {
        for (auto& [key, group] : groups)
            if (key == name) return group;
        return groups.emplace_back(name, Group{}).second;
    }

    // A group's label names its address or its custom field, whichever
    // line comes first.
    void labelled(const std::string& group_name) {
        Group& group = group_of(group_name);
        if (!group.label) return;
        if (group.email) card->emails[*group.email].label = *group.label;
        if (group.field) card->fields[*group.field].name = *group.label;
    }

    void property(const std::string& name, const std::string& group, const std::vector<std::string>& parameters,
                  const std::optional<std::string>& label, const Value& value) {
        Contact& c = *card;
        if (name == "FN") {
            c.displayName = unescape(value.text());
        } else if (name == "N") {
            if (!c.displayName.empty()) return;
            std::string text = value.text();
            std::vector<std::string_view> parts = split_escaped(text, ';');
            std::string_view family = utf8::trim(parts[0]);
            std::string_view given = parts.size() > 1 ? utf8::trim(parts[1]) : std::string_view();
            std::string joined = std::string(given) + " " + std::string(family);
            std::string_view whole = utf8::trim(joined);
            if (!whole.empty()) c.displayName = unescape(whole);
        } else if (name == "UID") {
            c.id = unescape(value.text());
        } else if (name == "ORG") {
            if (!value.empty()) c.organization = unescape(value.text());
        } else if (name == "NOTE") {
            if (!value.empty()) c.notes = unescape(value.text());
        } else if (name == "EMAIL") {
            if (value.empty()) return;
            c.emails.push_back(ContactEmail{label ? *label : type_label(parameters), unescape(value.text()),
                                            is_preferred(parameters)});
            if (group.empty()) return;
            group_of(group).email = c.emails.size() - 1;
            labelled(group);
        } else if (name == "NICKNAME") {
            std::string text = value.text();
            for (std::string_view part : split_escaped(text, ',')) {
                std::string nickname = unescape(utf8::trim(part));
                if (!nickname.empty()) c.nicknames.push_back(std::move(nickname));
            }
        } else if (name == "TEL") {
            // A phone number is one of the card's details, as the contact
            // dialog shows and edits them.
            std::string number = unescape(value.text());
            if (number.size() > 4 && equals_ascii_nocase(std::string_view(number).substr(0, 4), "tel:")) number.erase(0, 4);
            std::string_view trimmed = utf8::trim(number);
            if (trimmed.empty()) return;
            c.fields.push_back(ContactField{label ? *label : phone_label(parameters), std::string(trimmed)});
            if (group.empty()) return;
            group_of(group).field = c.fields.size() - 1;
            labelled(group);
        } else if (name == "X-ABLABEL" && !group.empty()) {
            std::string text = unescape(value.text());
            if (text.empty()) return;
            group_of(group).label = apple_label(text);
            labelled(group);
        } else if (name.starts_with("X-")) {
            if (value.empty()) return;
            c.fields.push_back(ContactField{field_name(name), unescape(value.text())});
            if (group.empty()) return;
            group_of(group).field = c.fields.size() - 1;
            labelled(group);
        } else if (!value.empty() && !describes_the_card(name)) {
            add_left_out(left_out, name, 1);
        }
    }

    static std::string type_label(const std::vector<std::string>& parameters) {
        for (const std::string& parameter : parameters) {
            std::string_view types = parameter;
            if (types.starts_with("TYPE=")) types.remove_prefix(5);
            for (std::string_view type : split(types, ',')) {
                if (type == "HOME") return "home";
                if (type == "WORK") return "work";
            }
        }
        return "other";
    }

    // A phone's detail name by its TYPE: "Mobile", "Fax", "Pager", "Work
    // phone", "Home phone", else "Phone".
    static std::string phone_label(const std::vector<std::string>& parameters) {
        bool home = false;
        bool work = false;
        for (const std::string& parameter : parameters) {
            std::string_view types = parameter;
            if (types.starts_with("TYPE=")) types.remove_prefix(5);
            else if (types.find('=') != std::string_view::npos) continue;
            for (std::string_view type : split(types, ',')) {
                if (type == "CELL") return "Mobile";
                if (type == "FAX") return "Fax";
                if (type == "PAGER") return "Pager";
                home = home || type == "HOME";
                work = work || type == "WORK";
            }
        }
        return work ? "Work phone" : home ? "Home phone" : "Phone";
    }

    static bool is_preferred(const std::vector<std::string>& parameters) {
        for (const std::string& parameter : parameters)
            if (parameter.find("PREF") != std::string::npos) return true;
        return false;
    }
};

Reader read_lines(std::string_view text, bool western = false) {
    Reader reader;
    reader.western = western;
    reader.check_text = !western && !utf8::valid(text);
    for (const std::string& line : logical_lines(utf8::without_byte_order_mark(text))) reader.line(line);
    reader.finish();
    for (Contact& contact : reader.out.contacts) {
        bool any = false;
        for (const ContactEmail& email : contact.emails) any = any || email.primary;
        if (!any && !contact.emails.empty()) contact.emails.front().primary = true;
    }
    return reader;
}

// The bytes as UTF-8 when they are UTF-16: by their byte-order mark, or by
// a first character of ASCII with its zero byte (a text of cards starts
// with one).
std::optional<std::string> from_utf16(std::string_view bytes) {
    if (bytes.size() < 2) return std::nullopt;
    auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (at(0) == 0xFF && at(1) == 0xFE) return rfc2047::charset_to_utf8("UTF-16LE", bytes.substr(2));
    if (at(0) == 0xFE && at(1) == 0xFF) return rfc2047::charset_to_utf8("UTF-16BE", bytes.substr(2));
    if (at(0) != 0 && at(0) < 0x80 && at(1) == 0) return rfc2047::charset_to_utf8("UTF-16LE", bytes);
    if (at(0) == 0 && at(1) != 0 && at(1) < 0x80) return rfc2047::charset_to_utf8("UTF-16BE", bytes);
    return std::nullopt;
}

}  // namespace

std::string unescape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        if (++i == value.size()) break;
        out += value[i] == 'n' || value[i] == 'N' ? '\n' : value[i];
    }
    return out;
}

std::string escape(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 8);
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r':
                // A CR LF or a lone CR is one line break: a CR left in the
                // line ends it for other readers.
                out += "\\n";
                if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
                break;
            case ',': out += "\\,"; break;
            case ';': out += "\\;"; break;
            default: out += c;
        }
    }
    return out;
}

Reading read(std::string_view text) { return std::move(read_lines(text).out); }

std::vector<Contact> parse(std::string_view text) { return std::move(read_lines(text).out.contacts); }

Result<Reading> read_file(std::string_view bytes) {
    if (std::optional<std::string> text = from_utf16(bytes)) return read(*text);
    // Not UTF-8 and no mark that says it is: a Western program's own
    // charset, as mail without a charset label is read.
    const bool western = !bytes.starts_with(utf8::kByteOrderMark) && !utf8::valid(bytes);
    Reader reader = read_lines(bytes, western);
    if (reader.unreadable) return Error("stream did not contain valid UTF-8");
    return std::move(reader.out);
}

std::string write(const std::vector<Contact>& contacts) {
    std::string out;
    auto line = [&out](std::string_view a, std::string_view b = {}) {
        out += a;
        out += b;
        out += "\r\n";
    };
    for (const Contact& contact : contacts) {
        line("BEGIN:VCARD");
        line("VERSION:3.0");
        if (!contact.id.empty()) line("UID:", escape(contact.id));
        std::string name = escape(contact.displayName);
        line("FN:", name);
        line("N:", name + ";;;;");
        for (const ContactEmail& email : contact.emails) {
            std::string head = "EMAIL;TYPE=INTERNET";
            if (is_plain_word(email.label)) head += "," + upper_ascii(email.label);
            if (email.primary) head += ",PREF";
            std::string folded = upper_ascii(email.label);
            if (!email.label.empty() && folded != "HOME" && folded != "WORK")
                head += ";X-LABEL=\"" + caret_encode(email.label) + "\"";
            line(head + ":", escape(email.address));
        }
        if (contact.organization) line("ORG:", escape(*contact.organization));
        if (contact.notes) line("NOTE:", escape(*contact.notes));
        if (!contact.nicknames.empty()) {
            std::string joined;
            for (const std::string& nickname : contact.nicknames) {
                if (!joined.empty()) joined += ',';
                joined += escape(nickname);
            }
            line("NICKNAME:", joined);
        }
        for (const ContactField& field : contact.fields) {
            std::string property = property_name(field.name);
            if (property.empty()) continue;
            line("X-" + property + ":", escape(field.value));
        }
        line("END:VCARD");
    }
    return out;
}

}  // namespace lw::contacts::vcard
