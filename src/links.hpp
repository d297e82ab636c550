// Links the program hands to the desktop's browser: web pages only.
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"

#include <string_view>

namespace lw::links {

// An http or https address with something after the scheme and no white
// space, once surrounding white space is removed.
bool link_may_be_opened(std::string_view url);

// Opens `url` as given with the desktop's default browser, or says why not.
Result<void> open_link(AppHandle& app, std::string_view url);

}  // namespace lw::links
