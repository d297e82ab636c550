/*
 * Small helpers over the parsed response records: case-blind lookups of attributes and flags,
 * finding a body section in a FETCH record, and putting a status response back into text.
 */
#include "email/imap/objects.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace lw::email::imap {

std::string_view status_name(Status status) {
    switch (status) {
        case Status::Ok: return "OK";
        case Status::No: return "NO";
        case Status::Bad: return "BAD";
        case Status::PreAuth: return "PREAUTH";
        case Status::Bye: return "BYE";
    }
    return "?";
}

bool ListEntry::has_attribute(std::string_view attribute) const {
    return std::any_of(attributes.begin(), attributes.end(), [&](const std::string& a) { return ascii::iequals(a, attribute); });
}

HeldBytes HeldBytes::take(std::string text) {
    // The view must point into the shared string, not into `text`; moving the pointer afterwards
    // leaves the characters where they are.
    auto owned = std::make_shared<const std::string>(std::move(text));
    std::string_view bytes = *owned;
    return HeldBytes{std::move(owned), bytes};
}

bool BodySection::is_header_fields() const {
    std::string_view s = section;
    constexpr std::string_view kName = "HEADER.FIELDS";
    if (s.size() < kName.size() || !ascii::iequals(s.substr(0, kName.size()), kName)) return false;
    s.remove_prefix(kName.size());
    // What follows the name decides: HEADER.FIELDS.NOT goes on with '.', so it is refused here.
    return s.empty() || s.front() == ' ' || s.front() == '(';
}

bool Fetch::has_flag(std::string_view flag) const {
    if (!flags) return false;
    return std::any_of(flags->begin(), flags->end(), [&](const std::string& f) { return ascii::iequals(f, flag); });
}

const std::string* Fetch::whole_message() const {
    for (const BodySection& s : sections) {
        // A section with an origin is only a slice of the message, and one kept in `held` has no
        // `data`; both are passed over.
        if (s.section.empty() && !s.origin && s.data) return &*s.data;
    }
    if (rfc822) return &*rfc822;
    return nullptr;
}

const BodySection* Fetch::header_fields() const {
    for (const BodySection& s : sections) {
        if (s.is_header_fields()) return &s;
    }
    return nullptr;
}

std::string describe(const std::optional<ResponseCode>& code, const std::string& text) {
    // With `in_text` the text already holds the brackets, so adding them would print the code
    // twice.
    if (!code || code->in_text) return text;
    if (text.empty()) return "[" + code->raw + "]";
    return "[" + code->raw + "] " + text;
}

}  // namespace lw::email::imap
