// The records of the program's address book (contacts.toml), as plain values
// shared by its reader, the vCard code and the contact commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lw::contacts {

struct ContactEmail {
    std::string label;
    std::string address;
    bool primary = false;

    friend bool operator==(const ContactEmail&, const ContactEmail&) = default;
};

// A custom field ("X-" properties in vCard).
struct ContactField {
    std::string name;
    std::string value;

    friend bool operator==(const ContactField&, const ContactField&) = default;
};

struct Contact {
    std::string id;
    std::string displayName;
    std::vector<ContactEmail> emails;
    std::optional<std::string> organization;
    std::optional<std::string> notes;
    std::vector<std::string> nicknames;
    std::vector<ContactField> fields;
    bool favorite = false;
    std::string createdAt;
    std::string updatedAt;

    friend bool operator==(const Contact&, const Contact&) = default;
};

// Members are texts as typed: group names, nicknames or addresses.
struct ContactGroup {
    std::string id;
    std::string name;
    std::vector<std::string> members;
    std::optional<std::string> notes;
    std::string createdAt;
    std::string updatedAt;

    friend bool operator==(const ContactGroup&, const ContactGroup&) = default;
};

struct ContactBook {
    std::vector<Contact> contacts;
    std::vector<ContactGroup> groups;

    friend bool operator==(const ContactBook&, const ContactBook&) = default;
};

}  // namespace lw::contacts
