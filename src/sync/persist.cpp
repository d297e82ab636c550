#include "sync/persist.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "runtime.hpp"
#include "search/index_doc.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <type_traits>

namespace lw::sync {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::sync::persist";

}  // namespace

std::optional<int64_t> message_uid(std::string_view message_id) {
    auto colon = message_id.rfind(':');
    std::string_view piece = colon == std::string_view::npos ? message_id : message_id.substr(colon + 1);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty() || piece == "-" || piece.front() == '+') return std::nullopt;
    int64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

namespace {

// The row of a header record, its texts copied from `h`, or moved out of it
// when it is an rvalue. The id is always copied: the caller still names the
// stored messages by it.
template <typename Header>
storage::MessageRecord record_of(Header&& h, std::string_view account_id, std::string_view mailbox_id) {
    constexpr bool kMove = !std::is_lvalue_reference_v<Header>;
    auto take = [](auto& member) -> decltype(auto) {
        if constexpr (kMove) return std::move(member);
        else return member;
    };
    storage::MessageRecord r;
    r.id = h.id;
    r.account_id = account_id;
    r.mailbox_id = mailbox_id;
    r.uid = message_uid(h.id);
    if (auto when = time::parse_rfc2822(h.date); when.ok()) r.date_timestamp = time::unix_seconds(*when);
    r.message_id = take(h.message_id);
    r.in_reply_to = take(h.in_reply_to);
    r.references_header = take(h.references);
    if (!h.from.empty()) {
        r.from_name = take(h.from.front().name);
        r.from_email = take(h.from.front().email);
    }
    r.to_addresses = email::types::write_address_list(h.to);
    r.cc_addresses = email::types::write_address_list(h.cc);
    r.subject = take(h.subject);
    r.date = take(h.date);
    if (h.size) r.size = *h.size;
    r.seen = h.seen;
    r.flagged = h.flagged;
    r.answered = h.answered;
    r.draft = h.draft;
    r.has_attachments = h.has_attachments;
    r.is_encrypted = h.is_encrypted;
    r.is_signed = h.is_signed;
    if (h.priority) r.priority = *h.priority;
    r.forwarded = h.forwarded;
    r.snippet = take(h.snippet);
    r.list_id = take(h.list_id);
    r.list_unsubscribe = take(h.list_unsubscribe);
    r.delivered_to = take(h.delivered_to);
    r.auth_results = take(h.authentication_results);
    r.return_path = take(h.return_path);
    return r;
}

}  // namespace

storage::MessageRecord header_record(const email::types::MessageHeader& h, std::string_view account_id,
                                     std::string_view mailbox_id) {
    return record_of(h, account_id, mailbox_id);
}

storage::MessageRecord header_record(email::types::MessageHeader&& h, std::string_view account_id,
                                     std::string_view mailbox_id) {
    return record_of(std::move(h), account_id, mailbox_id);
}

search::IndexDoc header_index_doc(const email::types::MessageHeader& h, const storage::MessageRecord& row) {
    return search::record_to_index_doc(row, std::string(), email::types::addrs_to_string(h.from),
                                       email::types::addrs_to_string(h.to), email::types::addrs_to_string(h.cc));
}

bool persist_batch(storage::Database& database, search::CatchUp::Mailbox* index, std::string_view account_id,
                   std::string_view mailbox_id, std::span<const email::types::MessageHeader> headers) {
    if (headers.empty()) return true;
    std::vector<storage::MessageRecord> records;
    records.reserve(headers.size());
    for (const auto& h : headers) records.push_back(header_record(h, account_id, mailbox_id));
    if (auto written = database.upsert_messages(records); !written.ok()) {
        LW_WARN("Failed to save a batch of {} messages: {}", headers.size(), written.error().full());
        return false;
    }
    if (index) {
        std::vector<std::string> ids;
        ids.reserve(records.size());
        for (auto& r : records) ids.push_back(std::move(r.id));
        index->add(std::move(ids));
    }
    return true;
}

bool persist_records(storage::Database& database, std::span<const storage::MessageRecord> records) {
    if (records.empty()) return true;
    if (auto written = database.upsert_messages(records); !written.ok()) {
        LW_WARN("Failed to save a batch of {} messages: {}", records.size(), written.error().full());
        return false;
    }
    return true;
}

struct BackgroundCheckpoints::Shared {
    explicit Shared(Open open) : open(std::move(open)) {}
    const Open open;
    mutable std::mutex mutex;
    mutable std::condition_variable settled;
    bool running = false;  // a copy is queued or running
    bool again = false;    // a batch was stored after the running copy began
};

namespace {

// Copies until no batch was stored since the last copy began; the
// connection is kept from one copy to the next.
void copy_log(const std::shared_ptr<BackgroundCheckpoints::Shared>& shared) {
    std::optional<storage::CachedDatabase> other;
    for (;;) {
        if (!other) {
            if (auto opened = shared->open(); opened.ok())
                other.emplace(std::move(*opened));
            else
                LW_WARN("Could not open the message database to copy its log back: {}", opened.error().full());
        }
        if (other)
            if (auto copied = other->checkpoint(); !copied.ok())
                LW_WARN("Could not copy the message database's log back: {}", copied.error().full());
        std::lock_guard lock(shared->mutex);
        if (!shared->again) {
            shared->running = false;
            shared->settled.notify_all();
            return;
        }
        shared->again = false;
    }
}

}  // namespace

BackgroundCheckpoints::BackgroundCheckpoints(storage::Database& writer, Open open)
    : writer_(writer), shared_(std::make_shared<Shared>(std::move(open))) {
    if (auto deferred = writer_.defer_checkpoints(true); deferred.ok())
        deferred_ = true;
    else
        LW_WARN("Batches will copy the message database's log back themselves: {}", deferred.error().full());
}

BackgroundCheckpoints::~BackgroundCheckpoints() { finish(); }

void BackgroundCheckpoints::finish() {
    if (!deferred_) return;
    if (auto restored = writer_.defer_checkpoints(false); !restored.ok())
        LW_WARN("Could not restore the message database's checkpoints: {}", restored.error().full());
    batch_stored();
    deferred_ = false;
}

void BackgroundCheckpoints::batch_stored() {
    if (!deferred_) return;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->running) {
            shared_->again = true;
            return;
        }
        shared_->running = true;
    }
    asio::post(runtime::blocking_pool(), [shared = shared_] { copy_log(shared); });
}

void BackgroundCheckpoints::wait_idle() const {
    std::unique_lock lock(shared_->mutex);
    shared_->settled.wait(lock, [&] { return !shared_->running; });
}

std::vector<email::types::MessageHeader> headers_not_in(std::span<const email::types::MessageHeader> headers,
                                                        std::span<const int64_t> uids) {
    std::vector<email::types::MessageHeader> out;
    for (const auto& h : headers) {
        auto uid = message_uid(h.id);
        if (uid && !std::binary_search(uids.begin(), uids.end(), *uid)) out.push_back(h);
    }
    return out;
}

bool unchanged_since(const storage::SyncState& last, const email::imap::MailboxStatus& now, size_t stored_uids) {
    auto same = [](const std::optional<int64_t>& stored, auto server) {
        return stored && server && *stored == int64_t(*server);
    };
    return same(last.uid_validity, now.uid_validity) && same(last.uid_next, now.uid_next) &&
           same(last.highest_mod_seq, now.highest_modseq) && last.message_count == int64_t(now.exists) &&
           stored_uids == now.exists;
}

}  // namespace lw::sync
