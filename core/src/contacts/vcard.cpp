#include "contacts/vcard.hpp"

#include "base/ascii.hpp"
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

// Parameter values in the caret form of RFC 6868: ^n a line feed, ^' a
// double quote, ^^ a caret.
std::string caret_encode(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '^') out += "^^";
        else if (c == '\n') out += "^n";
        else if (c == '"') out += "^'";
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

// Unfolds the text: lines split at line feeds (one CR before each dropped),
// a line starting with a space or tab continuing the one before it.
std::vector<std::string> logical_lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::string_view piece : split(text, '\n')) {
        if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
        if (!piece.empty() && (piece[0] == ' ' || piece[0] == '\t') && !lines.empty()) {
            lines.back().append(piece.substr(1));
            continue;
        }
        lines.emplace_back(piece);
    }
    return lines;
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

struct Reader {
    std::vector<Contact> out;
    std::optional<Contact> card;

    void line(std::string_view raw) {
        std::string_view line = utf8::trim(raw);
        if (line.empty()) return;
        if (equals_ascii_nocase(line, "BEGIN:VCARD")) {
            card = Contact{};
            return;
        }
        if (equals_ascii_nocase(line, "END:VCARD")) {
            if (!card) return;
            if (card->displayName.empty() && !card->emails.empty()) card->displayName = card->emails.front().address;
            if (!card->displayName.empty()) out.push_back(std::move(*card));
            card.reset();
            return;
        }
        if (!card) return;
        size_t colon = value_colon(line);
        if (colon == std::string_view::npos) return;
        std::string_view value = utf8::trim(line.substr(colon + 1));
        std::vector<std::string_view> head = split_unquoted(line.substr(0, colon), ';');
        std::string name = upper_ascii(head[0]);
        std::vector<std::string> parameters;
        std::optional<std::string> label;
        for (size_t i = 1; i < head.size(); ++i) {
            std::string_view parameter = head[i];
            if (parameter.size() > 8 && equals_ascii_nocase(parameter.substr(0, 8), "X-LABEL=")) {
                label = caret_decode(unquoted(parameter.substr(8)));
                continue;
            }
            parameters.push_back(upper_ascii(parameter));
        }
        property(name, parameters, label, value);
    }

    void property(const std::string& name, const std::vector<std::string>& parameters,
                  const std::optional<std::string>& label, std::string_view value) {
        Contact& c = *card;
        if (name == "FN") {
            c.displayName = unescape(value);
        } else if (name == "N") {
            if (!c.displayName.empty()) return;
            std::vector<std::string_view> parts = split(value, ';');
            std::string_view family = utf8::trim(parts[0]);
            std::string_view given = parts.size() > 1 ? utf8::trim(parts[1]) : std::string_view();
            std::string joined = std::string(given) + " " + std::string(family);
            std::string_view whole = utf8::trim(joined);
            if (!whole.empty()) c.displayName = unescape(whole);
        } else if (name == "UID") {
            c.id = unescape(value);
        } else if (name == "ORG") {
            if (!value.empty()) c.organization = unescape(value);
        } else if (name == "NOTE") {
            if (!value.empty()) c.notes = unescape(value);
        } else if (name == "EMAIL") {
            if (value.empty()) return;
            c.emails.push_back(ContactEmail{label ? *label : type_label(parameters), unescape(value),
                                            is_preferred(parameters)});
        } else if (name == "NICKNAME") {
            for (std::string_view part : split(value, ',')) {
                std::string nickname = unescape(utf8::trim(part));
                if (!nickname.empty()) c.nicknames.push_back(std::move(nickname));
            }
        } else if (name.starts_with("X-")) {
            if (value.empty()) return;
            c.fields.push_back(ContactField{field_name(name), unescape(value)});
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

    static bool is_preferred(const std::vector<std::string>& parameters) {
        for (const std::string& parameter : parameters)
            if (parameter.find("PREF") != std::string::npos) return true;
        return false;
    }
};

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
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case ',': out += "\\,"; break;
            case ';': out += "\\;"; break;
            default: out += c;
        }
    }
    return out;
}

std::vector<Contact> parse(std::string_view text) {
    Reader reader;
    for (const std::string& line : logical_lines(text)) reader.line(line);
    for (Contact& contact : reader.out) {
        bool any = false;
        for (const ContactEmail& email : contact.emails) any = any || email.primary;
        if (!any && !contact.emails.empty()) contact.emails.front().primary = true;
    }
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
