// The record of messages filter runs moved or copied, read and matched by
// the pass of the mailbox they went to.
#include "base/log.hpp"
#include "filters/run.hpp"
#include "utf8.hpp"

namespace lw::filters {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::filters";

}  // namespace

std::optional<std::string> arrival_message_id(std::string_view value) {
    value = utf8::trim(value);
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>') value = utf8::trim(value.substr(1, value.size() - 2));
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

FilteredArrivals FilteredArrivals::read(storage::Database& database, std::string mailbox_id,
                                        std::optional<uint32_t> uid_validity) {
    FilteredArrivals out;
    auto records = database.filtered_arrivals(mailbox_id);
    if (!records.ok()) {
        LW_WARN("Could not read which messages filters put into {}: {}", mailbox_id, records.error().full());
    } else {
        out.records_ = std::move(*records);
    }
    out.mailbox_id_ = std::move(mailbox_id);
    out.uid_validity_ = uid_validity;
    out.taken_.assign(out.records_.size(), false);
    return out;
}

bool FilteredArrivals::take(int64_t uid, const std::optional<std::string>& message_id) {
    for (size_t i = 0; i < records_.size(); ++i) {
        const storage::FilteredArrival& r = records_[i];
        if (taken_[i] || !r.uid || *r.uid != uid) continue;
        if (r.uid_validity && uid_validity_ && *r.uid_validity != int64_t(*uid_validity_)) continue;
        taken_[i] = true;
        return true;
    }
    const std::optional<std::string> key = message_id ? arrival_message_id(*message_id) : std::nullopt;
    if (!key) return false;
    for (size_t i = 0; i < records_.size(); ++i) {
        if (taken_[i] || records_[i].message_id != key) continue;
        // A record whose UID is good names another message.
        const storage::FilteredArrival& r = records_[i];
        if (r.uid && (!r.uid_validity || !uid_validity_ || *r.uid_validity == int64_t(*uid_validity_))) continue;
        taken_[i] = true;
        return true;
    }
    return false;
}

void FilteredArrivals::forget(storage::Database& database) const {
    if (records_.empty()) return;
    if (auto dropped = database.forget_filtered_arrivals(mailbox_id_, records_.back().row); !dropped.ok())
        LW_WARN("Could not drop the record of messages filters put into {}: {}", mailbox_id_, dropped.error().full());
}

}  // namespace lw::filters
