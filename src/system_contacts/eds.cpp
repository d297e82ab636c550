/*
 * Reads the desktop's address books over D-Bus and hands their vCards to the parser as one text. A
 * blocking conversation asks the source registry for the enabled books, opens each through a
 * factory name and collects its contacts, going on to the next name only when the current one gave
 * no book at all. It runs on a thread for blocking work while a timer on the coroutine side
 * cancels its calls at the deadline. Both sides hold a bare pointer to the conversation, which
 * list_contacts keeps alive until the race between them is over.
 */
#include "system_contacts/eds.hpp"

#include "base/ascii.hpp"
#include "contacts/vcard.hpp"
#include "utf8.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>

namespace lw::system_contacts::eds {
namespace {

constexpr const char* kSources = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kSourceManager = "/org/gnome/evolution/dataserver/SourceManager";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kSourceInterface = "org.gnome.evolution.dataserver.Source";
// Tried in this order; fetch_vcards stops at the first name under which at least one book could be
// read.
constexpr const char* kFactories[] = {"org.gnome.evolution.dataserver.AddressBook10",
                                      "org.gnome.evolution.dataserver.AddressBook9",
                                      "org.gnome.evolution.dataserver.AddressBook8"};
constexpr const char* kFactoryPath = "/org/gnome/evolution/dataserver/AddressBookFactory";
constexpr const char* kFactoryInterface = "org.gnome.evolution.dataserver.AddressBookFactory";
constexpr const char* kBookInterface = "org.gnome.evolution.dataserver.AddressBook";
constexpr const char* kEveryContact = "(contains \"x-evolution-any-field\" \"\")";

using Clock = std::chrono::steady_clock;

// Releases one reference, so a Variant may only wrap a value whose reference the caller owns, as
// the replies, children and lookups here are.
struct VariantFree {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

// The D-Bus client's own text for a failure, without the remote error's name.
Error take_error(GError* error) {
    if (error == nullptr) return Error("unknown D-Bus failure");
    g_dbus_error_strip_remote_error(error);
    Error out(error->message);
    // The caller's pointer is dead from here on, so each caller returns straight after handing it
    // over.
    g_error_free(error);
    return out;
}

// One conversation with the service: its connection, and the cancellable
// that ends whatever call is waiting when the deadline passes.
class Conversation {
public:
    // The cancellable exists from the start, so a cancel that comes before connect() has run is
    // not lost.
    Conversation(std::optional<std::string> address, Clock::time_point deadline)
        : address_(std::move(address)), deadline_(deadline), cancellable_(g_cancellable_new()) {}
    ~Conversation() {
        close();
        g_object_unref(cancellable_);
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    // Called from the timer's side while another thread may be inside a call, which GCancellable
    // allows. It stays cancelled, so the calls that would follow fail at once as well.
    void cancel() { g_cancellable_cancel(cancellable_); }

    Result<void> connect() {
        GError* error = nullptr;
        std::string address;
        if (address_) {
            address = *address_;
        } else {
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable_, &error);
            if (found == nullptr) return take_error(error);
            address = found;
            g_free(found);
        }
        // A connection of its own, not the process-wide one that g_bus_get_sync shares, so close()
        // can shut it without cutting off other users. The message-bus flag makes GDBus register
        // with the bus by its Hello call, which a bus expects first.
        connection_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable_, &error);
        if (connection_ == nullptr) return take_error(error);
        return {};
    }

    void close() {
        if (connection_ == nullptr) return;
        // No cancellable is passed, because the conversation's own may already be cancelled and
        // could make the close fail at once.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }

    // One call, waiting no longer than the conversation has left.
    Result<Variant> call(const char* bus_name, const char* path, const char* interface, const char* method,
                         GVariant* arguments, const GVariantType* reply_type) {
        // The time left becomes the call's own timeout, at least 1 ms. A deadline passed 3 ms ago
        // gives -3, which GDBus does not accept, and -1 would mean its default timeout; both are
        // raised to 1.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        GError* error = nullptr;
        // A reply of another type than `reply_type` comes back as an error, so callers unpack
        // theirs without checking; a null type accepts any reply. Floating arguments, as
        // g_variant_new makes them, are consumed by the call and not freed here.
        GVariant* reply = g_dbus_connection_call_sync(connection_, bus_name, path, interface, method, arguments,
                                                      reply_type, G_DBUS_CALL_FLAGS_NONE,
                                                      static_cast<int>(std::max<int64_t>(left, 1)), cancellable_, &error);
        if (reply == nullptr) return take_error(error);
        return Variant(reply);
    }

    // The enabled address books the registry names, in byte order.
    Result<std::vector<std::string>> address_book_uids() {
        LW_TRY(Variant reply, call(kSources, kSourceManager, kObjectManager, "GetManagedObjects", nullptr,
                                   G_VARIANT_TYPE("(a{oa{sa{sv}}})")));
        std::vector<std::string> uids;
        Variant objects(g_variant_get_child_value(reply.get(), 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, objects.get());
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            // The path is only borrowed from the container, but the "@" in the format hands out a
            // new reference to the interfaces. It is wrapped before any `continue` could leak it.
            Variant owned(interfaces);
            Variant properties(g_variant_lookup_value(interfaces, kSourceInterface, G_VARIANT_TYPE("a{sv}")));
            if (!properties) continue;
            // A lookup gives null for a missing key and also for a value that is not a string, so
            // one test below covers both and skips the source.
            Variant uid(g_variant_lookup_value(properties.get(), "UID", G_VARIANT_TYPE_STRING));
            Variant data(g_variant_lookup_value(properties.get(), "Data", G_VARIANT_TYPE_STRING));
            if (!uid || !data) continue;
            if (is_enabled_address_book(g_variant_get_string(data.get(), nullptr)))
                uids.emplace_back(g_variant_get_string(uid.get(), nullptr));
        }
        std::stable_sort(uids.begin(), uids.end());
        return uids;
    }

    // Where an opened book answers: the object path and bus name from the factory's reply. Later
    // calls go to that name, not to the factory's.
    struct Book {
        std::string path;
        std::string bus_name;
    };

    Result<Book> open_book(const char* factory, const std::string& uid) {
        auto reply = call(factory, kFactoryPath, kFactoryInterface, "OpenAddressBook",
                          g_variant_new("(s)", uid.c_str()), G_VARIANT_TYPE("(ss)"));
        if (!reply.ok()) return Error::format("could not open the address book {}: {}", uid, reply.error().full());
        const gchar* path = nullptr;
        const gchar* bus_name = nullptr;
        // Both strings are borrowed from the reply, so they are copied into the Book while the
        // reply is still alive.
        g_variant_get(reply->get(), "(&s&s)", &path, &bus_name);
        return Book{path, bus_name};
    }

    Result<std::vector<std::string>> book_vcards(const Book& book, const std::string& uid) {
        // Both come from the service's reply. GDBus treats a malformed name or path in a call as a
        // programming error and sets no GError, so they are checked here, where a useful text can
        // be given.
        if (!g_variant_is_object_path(book.path.c_str()) || !g_dbus_is_name(book.bus_name.c_str()))
            return Error::format("could not read the address book {}: the service named no valid book", uid);
        // Whether Open succeeds does not matter: the list is asked for all the same.
        (void)call(book.bus_name.c_str(), book.path.c_str(), kBookInterface, "Open", nullptr, nullptr);
        auto reply = call(book.bus_name.c_str(), book.path.c_str(), kBookInterface, "GetContactList",
                          g_variant_new("(s)", kEveryContact), G_VARIANT_TYPE("(as)"));
        if (!reply.ok()) return Error::format("could not read the address book {}: {}", uid, reply.error().full());
        std::vector<std::string> texts;
        Variant list(g_variant_get_child_value(reply->get(), 0));
        GVariantIter iter;
        g_variant_iter_init(&iter, list.get());
        const gchar* text = nullptr;
        while (g_variant_iter_next(&iter, "&s", &text)) texts.emplace_back(text);
        return texts;
    }

    // The conversation: the books to read, then each of them under the
    // first factory name that serves one.
    Result<std::vector<std::string>> fetch_vcards() {
        LW_TRY_VOID(connect());
        auto listed = address_book_uids();
        std::vector<std::string> uids;
        if (listed.ok()) uids = std::move(listed).value();
        // A registry that cannot be read is treated like one that lists no enabled book: the
        // system address book alone is tried.
        if (uids.empty()) uids = {std::string(kSystemAddressBook)};
        std::optional<Error> last;
        for (const char* factory : kFactories) {
            std::vector<std::string> texts;
            // Tells an empty book from an unreadable one: a book without contacts still counts as
            // read, so the result is an empty list, not an error, and no further factory name is
            // tried.
            bool read = false;
            for (const std::string& uid : uids) {
                auto book = open_book(factory, uid);
                if (!book.ok()) {
                    // Kept, not returned, so that one bad book does not cost the others. It is
                    // reported only when no book could be read under any name, and then the latest
                    // error wins.
                    last = std::move(book).error();
                    continue;
                }
                auto vcards = book_vcards(*book, uid);
                if (!vcards.ok()) {
                    last = std::move(vcards).error();
                    continue;
                }
                for (std::string& text : *vcards) texts.push_back(std::move(text));
                read = true;
            }
            if (read) return texts;
        }
        return last ? *std::move(last) : Error("no address book could be read");
    }

private:
    std::optional<std::string> address_;
    // One deadline for the whole conversation: a call gets only the time that the calls before it
    // left.
    Clock::time_point deadline_;
    GCancellable* cancellable_;
    // Used by the blocking side alone while the race runs; the timer's side touches only the
    // cancellable.
    GDBusConnection* connection_ = nullptr;
};

// Cancels the conversation's waiting call when the deadline passes; ends
// quietly when it is itself cancelled first.
runtime::Task<void> cancel_at(Conversation* conversation, Clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [error] = co_await timer.async_wait(runtime::use_tuple);
    if (!error) conversation->cancel();
}

runtime::Task<std::optional<Result<std::vector<std::string>>>> converse(Conversation* conversation) {
    auto texts = co_await runtime::spawn_blocking([conversation] {
        auto out = conversation->fetch_vcards();
        // Closing can block too, so it is done on this thread; the destructor, which runs on the
        // coroutine's side, then finds nothing left to close.
        conversation->close();
        return out;
    });
    co_return std::optional(std::move(texts));
}

}  // namespace

runtime::Task<Result<std::vector<contacts::Contact>>> list_contacts(std::optional<std::string> bus_address) {
    using namespace asio::experimental::awaitable_operators;
    const Clock::time_point deadline = Clock::now() + kDeadline;
    Conversation conversation(std::move(bus_address), deadline);
    // The timer cancels the calls; the blocking side then ends at once, and
    // the race is over only when both sides are.
    auto outcome = co_await (converse(&conversation) || cancel_at(&conversation, deadline));
    // The clock is checked as well as the winner. Cancelled calls make the blocking side return
    // with an error of its own, and if that side finished first the caller would get a
    // cancellation text instead of kDidNotAnswer. An answer that is complete but late is dropped
    // too.
    if (outcome.index() == 1 || Clock::now() >= deadline) co_return Error(std::string(kDidNotAnswer));
    Result<std::vector<std::string>> texts = std::move(*std::get<0>(outcome));
    if (!texts.ok()) co_return std::move(texts).error();
    std::string joined;
    for (const std::string& text : *texts) {
        // A vCard text need not end in a line break; without one here, the END line of one card
        // and the BEGIN line of the next would run together.
        if (!joined.empty()) joined += "\r\n";
        joined += text;
    }
    co_return contacts::vcard::parse(joined);
}

// Reads the source's key file line by line. It must have an [Address Book] group, and Enabled
// counts only inside [Data Source]. Without an Enabled line the book is taken as enabled; with
// several, the last one decides.
bool is_enabled_address_book(std::string_view data) {
    bool address_book = false;
    bool data_source = false;
    bool enabled = true;
    size_t start = 0;
    // "<=" still ends: after the last line `start` becomes size + 1. For the two characters "ab",
    // `end` is 2 and `start` becomes 3. Empty data takes one turn with an empty line and gives
    // false.
    while (start <= data.size()) {
        size_t end = data.find('\n', start);
        if (end == std::string_view::npos) end = data.size();
        std::string_view line = data.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = utf8::trim(line);
        if (line.empty()) continue;
        if (line.front() == '[') {
            // Set anew at each group header, so an Enabled key in a later group is ignored, while
            // `address_book` stays true once its group was seen.
            data_source = ascii::iequals(line, "[Data Source]");
            if (ascii::iequals(line, "[Address Book]")) address_book = true;
            continue;
        }
        if (!data_source || !line.starts_with("Enabled=")) continue;
        // 8 is the length of "Enabled=". "Enabled= False" leaves "False" after trimming and turns
        // the book off; a value other than false, even an empty one, leaves it on.
        enabled = !ascii::iequals(utf8::trim(line.substr(8)), "false");
    }
    return address_book && enabled;
}

}  // namespace lw::system_contacts::eds
