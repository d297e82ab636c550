// How filter actions are turned into what they ask of the front end and
// where a move or copy goes.
#pragma once

#include "filters/run.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::filters {

// The mailbox path of a "move" or "copy" value "<accountId>:<path>": the
// text after the first colon, when the account is the run's and the path is
// neither empty nor the run's own mailbox.
std::optional<std::string> filter_target_path(std::string_view value, std::string_view account_id,
                                              std::string_view mailbox_path);

// Appends the effect unless kEffectLimit are queued.
void queue_effect(std::vector<FilterEffect>& effects, FilterEffect effect);
// The same, and only when no equal effect is queued.
void queue_unique_effect(std::vector<FilterEffect>& effects, FilterEffect effect);

// The spoken text: the template with "%sender%" and "%subject%" (any case)
// filled in, or "Mail from <sender>" for an empty template.
std::string speech_text(std::string_view template_text, std::string_view sender, std::string_view subject);

// A sound file of a known audio type and at most 2 MiB as a data URL;
// nothing (logged) otherwise.
std::optional<std::string> sound_data_url(std::string_view path);

}  // namespace lw::filters
