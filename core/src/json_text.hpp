// JSON written as text without ever throwing: bytes of a string that are
// not UTF-8 (a server's raw mailbox name, a damaged header stored as it
// came) become U+FFFD instead of an exception halfway through a write.
// Every dump of the program goes through here.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace lw {

// `indent` as nlohmann's dump takes it: -1 for one line.
template <typename JsonType>
std::string json_text(const JsonType& value, int indent = -1) {
    return value.dump(indent, ' ', false, JsonType::error_handler_t::replace);
}

}  // namespace lw
