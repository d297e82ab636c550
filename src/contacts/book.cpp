#include "contacts/book.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "contacts/expand.hpp"
#include "files.hpp"
#include "storage/config/record_form.hpp"
#include "storage/config/record_reader.hpp"
#include "storage/config/toml_writer.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace lw::contacts {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::contacts";

// Moves an unreadable book to a name no file has yet, so that nothing
// written later replaces it. Answers the new path.
Result<std::filesystem::path> move_aside(const std::filesystem::path& path) {
    std::string stamp = time::rfc3339(time::now());
    for (char& c : stamp)
        if (c == ':') c = '-';
    std::filesystem::path base = path;
    base += ".unreadable-" + stamp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path target = base;
        if (attempt > 0) target += fmt::format(".{}", attempt);
        // link() refuses an existing target, where rename() would replace it.
        if (::link(path.c_str(), target.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0) {
                int error = errno;
                ::unlink(target.c_str());
                return Error(std::strerror(error));
            }
            files::sync_folder(path.parent_path());
            return target;
        }
        if (errno != EEXIST) return Error(std::strerror(errno));
    }
    return Error("no free name to keep it under");
}

Result<ContactBook> read_book_file(const std::filesystem::path& path) {
    LW_TRY(std::string text, files::read_file(path));
    if (utf8::lossy(text) != text) return Error("stream did not contain valid UTF-8");
    return parse_contact_book(text);
}

}  // namespace

Result<ContactBook> parse_contact_book(std::string_view toml) { return storage::config::read_toml<ContactBook>(toml); }

Result<std::string> write_contact_book(const ContactBook& book) {
    return storage::config::write_toml(storage::config::form_of(book));
}

Json contact_json(const Contact& contact) { return storage::config::json_with_nulls(contact); }
Json contacts_json(const std::vector<Contact>& contacts) { return storage::config::json_with_nulls(contacts); }
Json groups_json(const std::vector<ContactGroup>& groups) { return storage::config::json_with_nulls(groups); }

Result<Contact> contact_from_json(const Json& value) { return storage::config::read_json<Contact>(value); }
Result<std::vector<ContactGroup>> groups_from_json(const Json& value) {
    return storage::config::read_json<std::vector<ContactGroup>>(value);
}

std::string timestamp_now() { return time::rfc3339_exact(time::now()); }

std::string fold(std::string_view text) { return utf8::to_lower_full(text); }

Result<AppContactProvider> AppContactProvider::load(std::filesystem::path path) {
    AppContactProvider provider{std::move(path), {}, std::nullopt};
    struct stat info {};
    if (::stat(provider.path.c_str(), &info) != 0) {
        // Only a file known to be missing is an empty book: any other failure
        // may hide a real book that the first save would then replace.
        if (errno == ENOENT || errno == ENOTDIR) return provider;
        return Error(std::strerror(errno));
    }
    auto read = read_book_file(provider.path);
    if (read.ok()) {
        provider.book = std::move(read).value();
        return provider;
    }
    auto kept = move_aside(provider.path);
    if (!kept.ok())
        return Error::format("{} (it could not be moved aside either: {})", read.error().full(), kept.error().full());
    provider.set_aside = fmt::format("The address book {} could not be read ({}). It was kept as {}, and the program "
                                     "starts with an empty address book.",
                                     provider.path.string(), read.error().full(), kept->string());
    LW_WARN("{}", *provider.set_aside);
    return provider;
}

Result<Contact> AppContactProvider::add(Contact contact) {
    std::string now = timestamp_now();
    if (contact.id.empty()) contact.id = new_uuid_v4();
    contact.createdAt = now;
    contact.updatedAt = now;
    book.contacts.push_back(contact);
    LW_TRY_VOID(persist());
    return contact;
}

Result<Contact> AppContactProvider::update(Contact contact) {
    contact.updatedAt = timestamp_now();
    for (Contact& stored : book.contacts) {
        if (stored.id != contact.id) continue;
        if (!stored.createdAt.empty()) contact.createdAt = stored.createdAt;
        stored = contact;
        LW_TRY_VOID(persist());
        return contact;
    }
    return Error::format("Contact not found: {}", contact.id);
}

Result<void> AppContactProvider::remove(std::string_view id) {
    size_t before = book.contacts.size();
    std::erase_if(book.contacts, [&](const Contact& contact) { return contact.id == id; });
    if (book.contacts.size() == before) return {};
    return persist();
}

Result<std::vector<ContactGroup>> AppContactProvider::save_groups(std::vector<ContactGroup> groups) {
    std::string now = timestamp_now();
    std::vector<ContactGroup> stored = std::move(book.groups);
    for (ContactGroup& group : groups) {
        if (group.id.empty()) group.id = new_uuid_v4();
        std::vector<std::string> members;
        members.reserve(group.members.size());
        for (const std::string& member : group.members) {
            std::string_view trimmed = utf8::trim(member);
            if (!trimmed.empty()) members.emplace_back(trimmed);
        }
        group.members = std::move(members);
        if (group.createdAt.empty()) {
            group.createdAt = now;
            for (const ContactGroup& old : stored) {
                if (old.id != group.id) continue;
                if (!old.createdAt.empty()) group.createdAt = old.createdAt;
                break;
            }
        }
        group.updatedAt = now;
    }
    book.groups = std::move(groups);
    LW_TRY_VOID(persist());
    return book.groups;
}

Result<size_t> AppContactProvider::append(std::vector<Contact> contacts) {
    if (contacts.empty()) return size_t{0};
    std::string now = timestamp_now();
    std::unordered_set<std::string> ids;
    for (const Contact& stored : book.contacts) ids.insert(stored.id);
    for (Contact& contact : contacts) {
        // A card's own id is kept unless the book holds it already (a file
        // exported from this book, read back): two contacts of one id would
        // be changed and deleted together.
        if (contact.id.empty() || !ids.insert(contact.id).second) {
            contact.id = new_uuid_v4();
            ids.insert(contact.id);
        }
        if (contact.createdAt.empty()) contact.createdAt = now;
        contact.updatedAt = now;
        book.contacts.push_back(std::move(contact));
    }
    LW_TRY_VOID(persist());
    return contacts.size();
}

std::vector<std::string> AppContactProvider::expand_recipients(const std::vector<std::string>& recipients) const {
    return contacts::expand_recipients(book, recipients);
}

Result<void> AppContactProvider::persist() const {
    LW_TRY(std::string text, write_contact_book(book));
    // A book the user keeps elsewhere behind a link, or readable by others,
    // stays so.
    LW_TRY(std::filesystem::path target, files::follow_links(path));
    return files::write_atomic(target, text, files::ReplacedMode::Kept);
}

}  // namespace lw::contacts
