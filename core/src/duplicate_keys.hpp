// JSON readers keep the last of two equal keys in one object. The IPC
// layer refuses such arguments instead, as it refuses any argument it
// cannot read, so a call never means something other than what it says.
// It refuses as well a call nested deeper than any page call needs, whose
// value would only ever be walked by recursion (copies, comparisons) deep
// enough to overflow a worker thread's stack.
#pragma once

#include "base/error.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::ipc {

// The deepest a call's text may nest (objects and arrays, counting the
// call's own object).
inline constexpr int kMaxCallDepth = 32;

// Whether a call's argument value, already read, nests deeper than the
// text of a call may (the argument object one level below the call's own).
// Walked without recursion.
bool nested_too_deep(const nlohmann::ordered_json& args);

// A call's JSON text, read in one pass.
struct CallText {
    // Keys in the order the text gives them; null when too deep or no JSON.
    nlohmann::ordered_json value;
    // The first key that occurs twice in one object, after the keys of the
    // objects around it.
    std::optional<std::vector<std::string>> duplicate;
    bool too_deep = false;
};
CallText read_call(std::string_view text);

// The first key of `text` (JSON) that occurs twice in one object, after the
// keys of the objects around it; nothing when there is none or the text is
// no JSON.
std::optional<std::vector<std::string>> first_duplicate_key(std::string_view text);

// For a call's JSON text: "invalid args `{argument}` for command `{command}`:
// duplicate field `{key}`" when an argument holds a key twice. `args_at` is
// the number of keys from the text's top to the argument object (1 for a
// message {"cmd", "args": {...}}, 0 for the argument object itself).
std::optional<Error> duplicate_argument_field(std::string_view command, std::string_view text, size_t args_at);
// The same for a duplicate already found by read_call.
std::optional<Error> duplicate_argument_field(std::string_view command,
                                              const std::optional<std::vector<std::string>>& duplicate, size_t args_at);

}  // namespace lw::ipc
