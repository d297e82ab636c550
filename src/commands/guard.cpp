#include "commands/guard.hpp"

#include <limits>

namespace lw::commands::guard {
namespace {

// Counts never wrap around.
void bump(uint32_t& count) {
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

}  // namespace

std::vector<lw::guard::SuspiciousLink> scan_links(const std::vector<lw::guard::LinkPair>& links) {
    return lw::guard::scan_links(links);
}

lw::guard::ToneReport check_mood(std::string_view text) { return lw::guard::check_mood(text); }

Result<uint32_t> train_spam(ConfigLock& config, std::string_view text, bool is_spam) {
    LW_TRY(auto locked, config.lock());
    storage::config::SpamModel model = locked->config.spam_model;
    auto& counts = is_spam ? model.spam_counts : model.ham_counts;
    for (std::string& token : lw::guard::spam_tokens(text)) bump(counts[std::move(token)]);
    bump(is_spam ? model.spam_messages : model.ham_messages);
    uint64_t learned = uint64_t(model.spam_messages) + model.ham_messages;
    locked->config.spam_model = std::move(model);
    LW_TRY_VOID(locked->save());
    return uint32_t(std::min<uint64_t>(learned, std::numeric_limits<uint32_t>::max()));
}

}  // namespace lw::commands::guard
