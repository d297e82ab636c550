// JSON readers keep the last of two equal keys in one object. The IPC
// layer refuses such arguments instead, as it refuses any argument it
// cannot read, so a call never means something other than what it says.
#pragma once

#include "base/error.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::ipc {

// The first key of `text` (JSON) that occurs twice in one object, after the
// keys of the objects around it; nothing when there is none or the text is
// no JSON.
std::optional<std::vector<std::string>> first_duplicate_key(std::string_view text);

// For a call's JSON text: "invalid args `{argument}` for command `{command}`:
// duplicate field `{key}`" when an argument holds a key twice. `args_at` is
// the number of keys from the text's top to the argument object (1 for a
// message {"cmd", "args": {...}}, 0 for the argument object itself).
std::optional<Error> duplicate_argument_field(std::string_view command, std::string_view text, size_t args_at);

}  // namespace lw::ipc
