/*
 * Turns typed recipients into a flat list of header-ready texts without repeats. Each call builds
 * one Expansion over the book, feeds it the recipients in order and takes the list at the end. An
 * entry is looked up by its folded form first among groups, whose members go through the same
 * steps recursively, then among nicknames, and otherwise kept as typed. Results pass through one
 * set of folded texts, so the first spelling produced wins.
 */
#include "contacts/expand.hpp"

#include "utf8.hpp"

#include <unordered_map>
#include <unordered_set>

namespace lw::contacts {
namespace {

std::string fold(std::string_view text) { return utf8::to_lower_full(utf8::trim(text)); }

// One call's view of the book: the first group and the first contact for
// every folded name, so that each entry is one lookup however large the
// book is.
class Expansion {
public:
    explicit Expansion(const ContactBook& book) : book_(book) {
        // emplace leaves an existing key alone, which is what makes the first group of a name win.
        for (const ContactGroup& group : book.groups) groups_.emplace(fold(group.name), &group);
    }

    void entry(std::string_view typed) {
        std::string_view trimmed = utf8::trim(typed);
        if (trimmed.empty()) return;
        std::string key = utf8::to_lower_full(trimmed);
        if (auto group = groups_.find(key); group != groups_.end()) {
            if (open_.contains(key)) return;  // the group is being expanded further up
            open_.insert(key);
            for (const std::string& member : group->second->members) entry(member);
            // Only the groups on the current path stay open. A group named twice side by side is
            // walked twice, and seen_ drops the repeats.
            open_.erase(key);
            return;
        }
        if (const Contact* contact = by_nickname(key)) {
            const ContactEmail* email = chosen_email(*contact);
            std::string_view address = email != nullptr ? utf8::trim(email->address) : std::string_view();
            if (!address.empty()) {
                std::string text = name_and_address(utf8::trim(contact->displayName), address);
                std::string folded = utf8::to_lower_full(text);
                add(std::move(folded), std::move(text));
                return;
            }
        }
        // Also reached by a nickname whose contact has no usable address.
        add(std::move(key), std::string(trimmed));
    }

    std::vector<std::string> take() { return std::move(result_); }

private:
    void add(std::string key, std::string text) {
        if (seen_.insert(std::move(key)).second) result_.push_back(std::move(text));
    }

    // Nicknames are folded only when the first entry that names no group
    // needs them.
    const Contact* by_nickname(const std::string& key) {
        if (!nicknames_ready_) {
            for (const Contact& contact : book_.contacts)
                for (const std::string& nickname : contact.nicknames) nicknames_.emplace(fold(nickname), &contact);
            nicknames_ready_ = true;
        }
        auto found = nicknames_.find(key);
        return found == nicknames_.end() ? nullptr : found->second;
    }

    // The maps point into the book, which must outlive this object unchanged.
    const ContactBook& book_;
    std::unordered_map<std::string, const ContactGroup*> groups_;
    std::unordered_map<std::string, const Contact*> nicknames_;
    bool nicknames_ready_ = false;
    std::unordered_set<std::string> open_;
    std::unordered_set<std::string> seen_;
    std::vector<std::string> result_;
};

bool needs_quotes(std::string_view name) {
    return name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> expand_recipients(const ContactBook& book, const std::vector<std::string>& recipients) {
    Expansion expansion(book);
    for (const std::string& recipient : recipients) expansion.entry(recipient);
    return expansion.take();
}

const ContactEmail* chosen_email(const Contact& contact) {
    for (const ContactEmail& email : contact.emails)
        if (email.primary) return &email;
    return contact.emails.empty() ? nullptr : &contact.emails.front();
}

std::string name_and_address(std::string_view name, std::string_view address) {
    if (name.empty()) return std::string(address);
    std::string out;
    // Five covers the space, the angle brackets and two quotes; escapes may grow the string
    // further.
    out.reserve(name.size() + address.size() + 5);
    if (needs_quotes(name)) {
        out += '"';
        for (char c : name) {
            // Inside quotes these two need a backslash: Al "Bo" becomes "Al \"Bo\"".
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    } else {
        out += name;
    }
    out += " <";
    out += address;
    out += '>';
    return out;
}

}  // namespace lw::contacts
