/*
 * Checks links and tone for the front end and trains the spam word model kept in the
 * configuration. The two checks work on their arguments alone, while training changes shared
 * counts under the configuration lock.
 */
#include "commands/guard.hpp"

#include "app_state.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace lw::commands::guard {
namespace {

// Counts never wrap around.
void bump(uint32_t& count) {
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

// Drops the rarest tokens until at most `limit` remain.
void keep_commonest(std::map<std::string, uint32_t>& counts, size_t limit) {
    // Beyond saving work, this return ensures that `excess` is at least 1 below, which keeps the
    // nth_element position inside `order`.
    if (counts.size() <= limit) return;
    std::vector<std::map<std::string, uint32_t>::iterator> order;
    order.reserve(counts.size());
    for (auto it = counts.begin(); it != counts.end(); ++it) order.push_back(it);
    size_t excess = counts.size() - limit;
    // The first `excess` after this are the ones to drop.
    std::nth_element(order.begin(), order.begin() + ptrdiff_t(excess) - 1, order.end(), [](auto a, auto b) {
        // Rarer tokens sort first, and equal counts put the later name first. With a:1, b:1, c:5
        // and a limit of 2, `excess` is 1 and b is dropped.
        return a->second != b->second ? a->second < b->second : a->first > b->first;
    });
    // Erasing from a std::map leaves its other iterators valid, so the rest of `order` can still
    // be used.
    for (size_t i = 0; i < excess; ++i) counts.erase(order[i]);
}

}  // namespace

runtime::Task<Result<std::vector<lw::guard::SuspiciousLink>>> scan_links(const ipc::Call& call, LinksArgs args) {
    auto links = ipc::read_argument<std::vector<lw::guard::LinkPair>>(args.links.value);
    if (!links.ok()) co_return call.argument_error("links", links.error().full());
    co_return lw::guard::scan_links(*links);
}

runtime::Task<Result<lw::guard::ToneReport>> check_mood(const ipc::Call&, TextArgs args) {
    co_return lw::guard::check_mood(args.text);
}

runtime::Task<Result<uint32_t>> train_spam(const ipc::Call& call, TrainArgs args) {
    LW_CO_TRY(auto state, call.state<AppState>());
    co_return train_spam_model(state->storage.config, args.text, args.is_spam);
}

Result<uint32_t> train_spam_model(ConfigLock& config, std::string_view text, bool is_spam) {
    // Splitting the text needs no shared data, so it is done before the lock is taken.
    std::vector<std::string> tokens = lw::guard::spam_tokens(text, kMaxTokensPerMessage);
    LW_TRY(auto locked, config.lock());
    uint64_t learned = 0;
    LW_TRY_VOID(locked->update([&](storage::config::AppConfig& next) -> Result<void> {
        storage::config::SpamModel& model = next.spam_model;
        auto& counts = is_spam ? model.spam_counts : model.ham_counts;
        for (const std::string& token : tokens) bump(counts[token]);
        // Trimming follows the counting, so a full table may drop a token that was added just now.
        keep_commonest(counts, kMaxModelTokens);
        bump(is_spam ? model.spam_messages : model.ham_messages);
        // Summed in 64 bits because two full 32-bit counts would overflow; the return below caps
        // the result.
        learned = uint64_t(model.spam_messages) + model.ham_messages;
        return {};
    }));
    return uint32_t(std::min<uint64_t>(learned, std::numeric_limits<uint32_t>::max()));
}

}  // namespace lw::commands::guard
