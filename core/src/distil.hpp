// Recognising the parts of a reply that are not the writer's own words.
#pragma once

#include <string_view>

namespace lw::distil {

// Whether one line of a reply introduces quoted text: an attribution
// ("On Monday, Ann wrote:", "Ann schrieb:", "Ann a écrit :") or a header
// line of a quoted message ("Subject: Re: lunch", "CC: team").
bool is_soft_attribution(std::string_view line);

}  // namespace lw::distil
