// The record of messages the program itself put into a mailbox, written
// where it puts them and read and matched by the pass of that mailbox.
#include "base/log.hpp"
#include "filters/run.hpp"
#include "utf8.hpp"

#include <charconv>

namespace lw::filters {
namespace {

// Shared by the warnings below.
constexpr std::string_view log_target = "larkwhistle_lib::filters";

// The one UID of a COPYUID's target set; nothing for a range or a list.
std::optional<int64_t> single_uid(std::string_view set) {
    int64_t uid = 0;
    // The whole text must be one number: "57" gives 57, while "57:59" stops at the colon and
    // "57,60" at the comma, so nothing is returned. Zero and negative numbers are refused too.
    auto [end, ec] = std::from_chars(set.data(), set.data() + set.size(), uid);
    if (ec != std::errc() || end != set.data() + set.size() || uid <= 0) return std::nullopt;
    return uid;
}

}  // namespace

std::optional<std::string> arrival_message_id(std::string_view value) {
    value = utf8::trim(value);
    // Brackets go only as a pair, together with the space inside them: "< a@b >" gives "a@b",
    // while "<>" becomes empty and so yields nothing.
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') value = utf8::trim(value.substr(1, value.size() - 2));
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

Result<void> record_arrival(storage::Database& database, std::string mailbox_id,
                            const std::optional<email::imap::CopyUid>& copied,
                            const std::optional<std::string>& message_id, std::optional<int64_t> size, bool new_mail) {
    storage::FilteredArrival arrival;
    arrival.mailbox_id = std::move(mailbox_id);
    if (copied) {
        if (auto uid = single_uid(copied->target_uids)) {
            arrival.uid = uid;
            // A UID means something only under its UIDVALIDITY, so the two are stored together or
            // not at all.
            arrival.uid_validity = int64_t(copied->uid_validity);
        }
    }
    if (message_id) arrival.message_id = arrival_message_id(*message_id);
    // With neither key take() could not find the record again, so none is written and the call
    // still succeeds.
    if (!arrival.uid && !arrival.message_id) return {};
    arrival.size = size;
    arrival.new_mail = new_mail;
    return database.record_filtered_arrival(arrival);
}

FilteredArrivals FilteredArrivals::read(storage::Database& database, std::string mailbox_id,
                                        std::optional<uint32_t> uid_validity) {
    FilteredArrivals out;
    auto records = database.filtered_arrivals(mailbox_id);
    // A failed read leaves the list empty: the pass goes on without matches and both row marks
    // become 0.
    if (!records.ok()) {
        LW_WARN("Could not read which messages were put into {}: {}", mailbox_id, records.error().full());
    } else {
        out.records_ = std::move(*records);
    }
    out.mailbox_id_ = std::move(mailbox_id);
    out.uid_validity_ = uid_validity;
    out.taken_.assign(out.records_.size(), false);
    // Takes the last record's row as the highest, so the rows must come in rising order. This mark
    // stays put, while held_through_ moves on with catch_up().
    out.read_through_ = out.records_.empty() ? 0 : out.records_.back().row;
    out.held_through_ = out.read_through_;
    return out;
}

void FilteredArrivals::catch_up(storage::Database& database) {
    auto later = database.filtered_arrivals(mailbox_id_, held_through_);
    if (!later.ok()) {
        LW_WARN("Could not read which messages were put into {}: {}", mailbox_id_, later.error().full());
        // held_through_ has not moved, so the next call asks for the same rows again.
        return;
    }
    if (later->empty()) return;
    held_through_ = later->back().row;
    // Growing the vector can move its records, so a pointer returned by take() must not be used
    // after this.
    for (auto& record : *later) records_.push_back(std::move(record));
    taken_.resize(records_.size(), false);
}

const storage::FilteredArrival* FilteredArrivals::take(int64_t uid, const std::optional<std::string>& message_id,
                                                       std::optional<int64_t> size) {
    for (size_t i = 0; i < records_.size(); ++i) {
        const storage::FilteredArrival& r = records_[i];
        if (taken_[i] || !r.uid || *r.uid != uid) continue;
        // Validity rules out a match only when both sides know it and differ.
        if (r.uid_validity && uid_validity_ && *r.uid_validity != int64_t(*uid_validity_)) continue;
        taken_[i] = true;
        return &r;
    }
    // Cleaned the same way as in record_arrival(), so bracketed and bare forms compare equal.
    const std::optional<std::string> key = message_id ? arrival_message_id(*message_id) : std::nullopt;
    if (!key) return nullptr;
    for (size_t i = 0; i < records_.size(); ++i) {
        const storage::FilteredArrival& r = records_[i];
        if (taken_[i] || r.message_id != key) continue;
        // A record whose UID is good names another message.
        if (r.uid && (!r.uid_validity || !uid_validity_ || *r.uid_validity == int64_t(*uid_validity_))) continue;
        // Another message of the same Message-ID: a list's copy of what
        // the user also had, delivered beside the one put here.
        if (r.size && size && *r.size != *size) continue;
        taken_[i] = true;
        return &r;
    }
    return nullptr;
}

void FilteredArrivals::forget(storage::Database& database) const {
    // Rows up to read_through_ are dropped whether taken or not; later rows only when taken. With
    // read_through_ 7, rows 8 and 9 caught up and 9 taken, the call passes 7 and {9} and does not
    // name 8.
    std::vector<int64_t> late;
    for (size_t i = 0; i < records_.size(); ++i)
        if (taken_[i] && records_[i].row > read_through_) late.push_back(records_[i].row);
    if (read_through_ == 0 && late.empty()) return;
    if (auto dropped = database.forget_filtered_arrivals(mailbox_id_, read_through_, late); !dropped.ok())
        LW_WARN("Could not drop the record of messages put into {}: {}", mailbox_id_, dropped.error().full());
}

}  // namespace lw::filters
