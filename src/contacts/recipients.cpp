#include "contacts/recipients.hpp"

#include "lib/app_state.hpp"

namespace lw::contacts {

Result<std::vector<std::string>> expand_recipients(AppState& state, const std::vector<std::string>& recipients) {
    LW_TRY(auto provider, state.contacts.lock());
    return provider->expand_recipients(recipients);
}

}  // namespace lw::contacts
