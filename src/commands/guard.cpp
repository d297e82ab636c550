#include "commands/guard.hpp"

#include "lib/app_state.hpp"

#include <limits>

namespace lw::commands::guard {
namespace {

// Counts never wrap around.
void bump(uint32_t& count) {
    if (count < std::numeric_limits<uint32_t>::max()) ++count;
}

}  // namespace

runtime::Task<Result<Json>> scan_links(const ipc::Call& call) {
    LW_CO_TRY(auto links, call.arg<std::vector<lw::guard::LinkPair>>("links"));
    co_return Json(lw::guard::scan_links(links));
}

runtime::Task<Result<Json>> check_mood(const ipc::Call& call) {
    LW_CO_TRY(auto text, call.arg<std::string>("text"));
    co_return Json(lw::guard::check_mood(text));
}

runtime::Task<Result<Json>> train_spam(const ipc::Call& call) {
    LW_CO_TRY(auto text, call.arg<std::string>("text"));
    LW_CO_TRY(auto is_spam, call.arg<bool>("isSpam"));
    LW_CO_TRY(auto state, call.state<AppState>());
    LW_CO_TRY(auto learned, train_spam_model(state->storage.config, text, is_spam));
    co_return Json(learned);
}

Result<uint32_t> train_spam_model(ConfigLock& config, std::string_view text, bool is_spam) {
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
