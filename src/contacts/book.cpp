#include "contacts/book.hpp"

#include "files.hpp"
#include "storage/config/node.hpp"
#include "utf8.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace lw::contacts {
namespace {

using storage::config::Fields;
using storage::config::list_of;
using storage::config::Node;
using storage::config::Path;
using storage::config::read_bool;
using storage::config::read_string;

Result<ContactEmail> read_email(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct ContactEmail"));
    ContactEmail out;
    LW_TRY(out.label, f.or_default("label", 0, read_string, std::string()));
    LW_TRY(out.address, f.required("address", 1, read_string));
    LW_TRY(out.primary, f.or_default("primary", 2, read_bool, false));
    return out;
}

Result<ContactField> read_field(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct ContactField"));
    ContactField out;
    LW_TRY(out.name, f.required("name", 0, read_string));
    LW_TRY(out.value, f.required("value", 1, read_string));
    return out;
}

Result<Contact> read_contact(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct Contact"));
    Contact out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.displayName, f.required("displayName", 1, read_string));
    LW_TRY(out.emails, f.or_default("emails", 2, list_of<ContactEmail>(read_email), std::vector<ContactEmail>()));
    LW_TRY(out.organization, f.optional("organization", 3, read_string));
    LW_TRY(out.notes, f.optional("notes", 4, read_string));
    LW_TRY(out.nicknames, f.or_default("nicknames", 5, list_of<std::string>(read_string), std::vector<std::string>()));
    LW_TRY(out.fields, f.or_default("fields", 6, list_of<ContactField>(read_field), std::vector<ContactField>()));
    LW_TRY(out.favorite, f.or_default("favorite", 7, read_bool, false));
    LW_TRY(out.createdAt, f.or_default("createdAt", 8, read_string, std::string()));
    LW_TRY(out.updatedAt, f.or_default("updatedAt", 9, read_string, std::string()));
    return out;
}

Result<ContactGroup> read_group(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct ContactGroup"));
    ContactGroup out;
    LW_TRY(out.id, f.required("id", 0, read_string));
    LW_TRY(out.name, f.required("name", 1, read_string));
    LW_TRY(out.members, f.or_default("members", 2, list_of<std::string>(read_string), std::vector<std::string>()));
    LW_TRY(out.notes, f.optional("notes", 3, read_string));
    LW_TRY(out.createdAt, f.or_default("createdAt", 4, read_string, std::string()));
    LW_TRY(out.updatedAt, f.or_default("updatedAt", 5, read_string, std::string()));
    return out;
}

Result<ContactBook> read_book(const Node& node, const Path& path) {
    LW_TRY(Fields f, Fields::open(node, path, "struct ContactBook"));
    ContactBook out;
    LW_TRY(out.contacts, f.or_default("contacts", 0, list_of<Contact>(read_contact), std::vector<Contact>()));
    LW_TRY(out.groups, f.or_default("groups", 1, list_of<ContactGroup>(read_group), std::vector<ContactGroup>()));
    return out;
}

}  // namespace

Result<ContactBook> parse_contact_book(std::string_view toml) {
    LW_TRY(toml::table document, storage::config::parse_toml(toml));
    Path root;
    return read_book(Node(document), root);
}

Result<AppContactProvider> AppContactProvider::load(std::filesystem::path path) {
    AppContactProvider provider{std::move(path), {}};
    struct stat info {};
    if (::stat(provider.path.c_str(), &info) != 0) {
        // Only a file known to be missing is an empty book: any other failure
        // may hide a real book that the first save would then replace.
        if (errno == ENOENT || errno == ENOTDIR) return provider;
        return Error(std::strerror(errno));
    }
    LW_TRY(std::string text, files::read_file(provider.path));
    if (utf8::lossy(text) != text) return Error("stream did not contain valid UTF-8");
    LW_TRY(provider.book, parse_contact_book(text));
    return provider;
}

}  // namespace lw::contacts
