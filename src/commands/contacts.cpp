/*
 * Answers the front end's address book calls, from listing and editing contacts to vCard files and
 * the desktop's own address books. Reads of the book go through with_snapshot and changes through
 * with_book, so a slow change does not hold up a listing or a search. What a page sends is parsed
 * before the book is touched, and a refusal names the argument. The desktop's contacts come over a
 * separate asynchronous read; get_system_contacts stores them in the cache in AppState that
 * search_contacts looks through.
 */
#include "commands/contacts.hpp"

#include "base/log.hpp"
#include "contacts/book.hpp"
#include "contacts/expand.hpp"
#include "contacts/search.hpp"
#include "contacts/vcard.hpp"
#include "desktop/file_dialog.hpp"
#include "files.hpp"
#include "app_state.hpp"
#include "system_contacts/eds.hpp"

namespace lw::commands::contacts {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::contacts";

namespace book = lw::contacts;

// Runs `change` on the provider under its lock, on the pool for blocking
// work (a change rewrites contacts.toml before the lock goes). `change`
// captures by reference only: the caller's frame outlives the wait, and
// g++ 12 may destroy an owning capture of a temporary in a co_await twice.
template <typename Change>
auto with_book(AppState& state, Change change) {
    // `state` is held by reference and `change` by copy, so the returned task must be awaited
    // while the caller's AppState and captured locals are still alive.
    return runtime::spawn_blocking([&state, change]() mutable {
        using R = std::invoke_result_t<Change&, book::AppContactProvider&>;
        // The lock is held by `provider` until this lambda returns, so the whole change runs under
        // it. When the lock cannot be had, `change` does not run and the error is wrapped in R,
        // the change's own result type, which both returns must share.
        auto provider = state.contacts.lock();
        if (!provider.ok()) return R(std::move(provider).error());
        return change(provider->get());
    });
}

// Runs `look` over the book as the last change left it, on the pool for
// blocking work (a whole book turned into JSON takes its time). It never
// waits for a change under way, such as an import rewriting the file.
template <typename Look>
auto with_snapshot(AppState& state, Look look) {
    return runtime::spawn_blocking([&state, look]() mutable {
        using R = std::invoke_result_t<Look&, const book::ContactBook&>;
        // `read` keeps the book alive only until the lambda returns. `look` must therefore answer
        // with values of its own and not with pointers or references into the book.
        auto read = state.contacts.read();
        if (!read.ok()) return R(std::move(read).error());
        return look(**read);
    });
}

}  // namespace

runtime::Task<Result<ContactsJson>> get_contacts(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await with_snapshot(*state, [](const book::ContactBook& book) {
        return Result<ContactsJson>(ContactsJson{book::contacts_json(book.contacts)});
    });
}

runtime::Task<Result<book::Contact>> add_contact(const ipc::Call& call, ContactArgs args) {
    auto read = book::contact_from_json(args.contact.value);
    // A refused contact ends the call here, before the lock is taken, so bad input leaves the book
    // as it was.
    if (!read.ok()) co_return call.argument_error("contact", read.error().full());
    LW_CO_TRY(auto state, call.state<AppState>());
    // Names the parsed contact so that the lambda can capture it by reference; it lives in this
    // coroutine's frame across the wait. The lambda moves from it, so only `added` may be read
    // afterwards.
    book::Contact& contact = *read;
    LW_CO_TRY(auto added, co_await with_book(*state, [&](book::AppContactProvider& provider) {
        return provider.add(std::move(contact));
    }));
    // The id is taken from the stored contact, since the one sent in may have been empty.
    LW_INFO("Added contact {}", added.id);
    co_return added;
}

runtime::Task<Result<book::Contact>> update_contact(const ipc::Call& call, ContactArgs args) {
    auto read = book::contact_from_json(args.contact.value);
    if (!read.ok()) co_return call.argument_error("contact", read.error().full());
    LW_CO_TRY(auto state, call.state<AppState>());
    book::Contact& contact = *read;
    // The provider's answer goes back unchanged, including its error for an id it does not find.
    co_return co_await with_book(*state, [&](book::AppContactProvider& provider) {
        return provider.update(std::move(contact));
    });
}

runtime::Task<Result<std::nullptr_t>> delete_contact(const ipc::Call& call, ContactIdArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // `args` was taken by value and sits in the coroutine frame, which is why the lambda may refer
    // to `args.id` from the pool's thread.
    LW_CO_TRY_VOID(co_await with_book(*state, [&](book::AppContactProvider& provider) { return provider.remove(args.id); }));
    co_return nullptr;
}

runtime::Task<Result<ipc::JsonOf<std::vector<book::ContactGroup>>>> get_contact_groups(const ipc::Call& call, ipc::NoArgs) {
    using Answer = ipc::JsonOf<std::vector<book::ContactGroup>>;
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return co_await with_snapshot(
        *state, [](const book::ContactBook& book) { return Result<Answer>(Answer{book::groups_json(book.groups)}); });
}

runtime::Task<Result<std::vector<book::ContactGroup>>> save_contact_groups(const ipc::Call& call, GroupsArgs args) {
    auto read = book::groups_from_json(args.groups.value);
    // The list replaces the stored one as a whole, so it has to parse before anything is saved; a
    // refusal leaves the stored groups alone.
    if (!read.ok()) co_return call.argument_error("groups", read.error().full());
    LW_CO_TRY(auto state, call.state<AppState>());
    std::vector<book::ContactGroup>& groups = *read;
    co_return co_await with_book(*state, [&](book::AppContactProvider& provider) {
        return provider.save_groups(std::move(groups));
    });
}

runtime::Task<Result<ipc::JsonOf<std::vector<std::string>>>> expand_recipients(const ipc::Call& call, RecipientsArgs args) {
    using Answer = ipc::JsonOf<std::vector<std::string>>;
    LW_CO_TRY(auto state, call.state<AppState>());
    // The whole recipient list is expanded against one snapshot, so a group and the contacts it
    // refers to come from the same state of the book.
    co_return co_await with_snapshot(*state, [&](const book::ContactBook& book) {
        return Result<Answer>(Answer{Json(book::expand_recipients(book, args.recipients))});
    });
}

runtime::Task<Result<bool>> export_contacts_vcard(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The text is made before the dialog opens. The file thus holds the book as it was when the
    // export was asked for, without changes made while the dialog is up.
    LW_CO_TRY(std::string text, co_await with_snapshot(*state, [](const book::ContactBook& book) {
        return Result<std::string>(book::vcard::write(book.contacts));
    }));
    AppHandle& app = call.app();
    SaveDialogOptions options;
    options.title = "Export contacts to vCard";
    options.default_path = std::filesystem::path("contacts.vcf");
    options.filters = {FileFilter{"vCard", {"*.vcf"}}};
    options.parent = call.window_label();
    // The dialog call holds its thread until the user answers, so it runs on the pool. `app` and
    // `options` are captured by reference and must outlive the wait.
    auto chosen = co_await runtime::spawn_blocking([&app, &options] { return app.save_dialog(options); });
    // No answer and an empty path both count as cancelled, which is reported as false and not as
    // an error.
    if (!chosen || chosen->empty()) co_return false;
    const std::filesystem::path& path = *chosen;
    // Where the user chose: through a link, keeping the file's mode, and
    // into a folder that exists.
    auto written = co_await runtime::spawn_blocking([&] { return files::write_in_place(path, text); });
    if (!written.ok()) co_return Error::format("Failed to write vCard file: {}", written.error().full());
    LW_INFO("Exported the address book to a vCard file");
    co_return true;
}

runtime::Task<Result<std::optional<book::VcardImport>>> import_contacts_vcard(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    AppHandle& app = call.app();
    OpenDialogOptions options;
    options.title = "Import contacts from vCard";
    options.filters = {desktop::extension_filter("vCard", {"vcf", "vcard"})};
    options.parent = call.window_label();
    auto picked = co_await desktop::pick_open_file(app, std::move(options));
    // An empty optional means cancelled; a file that yields nothing new still answers with a
    // VcardImport whose `added` is 0.
    if (!picked) co_return std::optional<book::VcardImport>();
    const std::filesystem::path& path = *picked;
    // Reading and parsing share one pool job, and a failure of either gets the same prefix below.
    // The book's lock is not held yet, so a slow disk or a large file delays no other change.
    auto read = co_await runtime::spawn_blocking([&]() -> Result<book::vcard::Reading> {
        LW_TRY(std::string bytes, files::read_file(path));
        return book::vcard::read_file(bytes);
    });
    if (!read.ok()) co_return Error::format("Failed to read vCard file: {}", read.error().full());
    book::vcard::Reading& reading = *read;
    // All cards are appended under one hold of the lock. Only `contacts` is moved out of
    // `reading`; its other fields are still needed for the answer.
    LW_CO_TRY(size_t added, co_await with_book(*state, [&](book::AppContactProvider& provider) {
        return provider.append(std::move(reading.contacts));
    }));
    LW_INFO("Imported {} contacts from a vCard file", added);
    book::VcardImport out;
    out.added = added;
    out.skipped_cards = reading.skipped_cards;
    for (auto& [property, count] : reading.left_out) out.left_out.push_back({std::move(property), count});
    co_return std::optional<book::VcardImport>(std::move(out));
}

runtime::Task<Result<std::vector<book::ContactSourceInfo>>> get_contact_sources(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The book's entry is fixed; the read only tells that the book is usable.
    LW_CO_TRY_VOID(state->contacts.read());
    // Only success or failure is kept: the contacts are dropped without filling the search cache,
    // and a failed read marks the source unavailable instead of failing the command.
    bool readable = (co_await system_contacts::eds::list_contacts(std::nullopt)).ok();
    // `available` fills two fields of the record. With `readable` false the desktop's entry gets
    // false for both, and its write flag is false in either case.
    auto entry = [](book::ContactSource source, std::string name, bool available, bool write) {
        return book::ContactSourceInfo{source, std::move(name), available, available, write};
    };
    std::vector<book::ContactSourceInfo> sources;
    sources.push_back(entry(book::ContactSource::App, "App Address Book", true, true));
    sources.push_back(entry(book::ContactSource::System, "System (Evolution Data Server)", readable, false));
    co_return sources;
}

runtime::Task<Result<std::vector<book::Contact>>> get_system_contacts(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto read, co_await system_contacts::eds::list_contacts(std::nullopt));
    // Reached only after a successful read, so a failure leaves the cached list in place. `read`
    // is not moved, because it is also the answer.
    state->system_contacts->store(read);
    co_return read;
}

runtime::Task<Result<size_t>> import_system_contacts(const ipc::Call& call, ipc::NoArgs) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // Fetched before the book's lock is taken, so waiting for the desktop blocks no other change.
    LW_CO_TRY(auto desktop, co_await system_contacts::eds::list_contacts(std::nullopt));
    LW_CO_TRY(size_t added, co_await with_book(*state, [&](book::AppContactProvider& provider) {
        // The comparison with the book and the append happen under the same lock. Split in two,
        // another change could add the same contact in between and leave a duplicate.
        return provider.append(book::new_to_book(provider.book, std::move(desktop)));
    }));
    LW_INFO("Imported {} contacts from the desktop's address books", added);
    co_return added;
}

runtime::Task<Result<ContactsJson>> search_contacts(const ipc::Call& call, SearchArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    // The list it points to stays as it is while this search reads it.
    std::shared_ptr<const std::vector<book::Contact>> desktop = state->system_contacts->snapshot();
    std::optional<size_t> most;
    // Clamped before narrowing: where size_t has 32 bits, a limit of 4294967296 would otherwise
    // wrap to 0. No limit leaves `most` empty.
    if (args.limit) most = size_t(std::min<std::uint64_t>(*args.limit, SIZE_MAX));
    LW_CO_TRY(ContactsJson out, co_await with_snapshot(*state, [&](const book::ContactBook& book) {
        // The matches point into the book's snapshot and the desktop list, so they are turned into
        // JSON here, while both are alive. `desktop.get()` is null when nothing has been cached.
        std::vector<const book::Contact*> found = book::search(book.contacts, desktop.get(), args.query, most);
        Json answer = Json::array();
        answer.get_ref<Json::array_t&>().reserve(found.size());
        for (const book::Contact* contact : found) answer.push_back(book::contact_json(*contact));
        return Result<ContactsJson>(ContactsJson{std::move(answer)});
    }));
    // Tests the pointer and not the length, so a cached list with no contacts starts no new read.
    // A later search picks up what the background read brings.
    if (!desktop) state->system_contacts->fill_in_background();
    co_return out;
}

}  // namespace lw::commands::contacts
