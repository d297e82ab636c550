// The "serverOptions" rules of a POP3 check: decided on a new message's
// headers before it is downloaded (fetch it, leave it on the server, or
// delete it from the server unread).
#pragma once

#include "filters/evaluate.hpp"
#include "storage/mod.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lw::filters {

enum class ServerOption { Fetch, Leave, Delete };

// The rules for incoming mail (enabled, with a condition) that have a
// "serverOptions" action (ASCII case ignored), in list order; none when
// the configuration cannot be read.
std::vector<Filter> server_option_rules(storage::StorageManager& storage);

// The fields of a message known only by its header block (parse_raw_headers).
MessageFields fields_of_headers(std::map<std::string, std::string> headers);

// The first "serverOptions" action of the matching rules whose value (white
// space trimmed, ASCII case ignored) is "fetch" or "retrieve", "skip" or
// "leave", "delete" or "deletefromserver"; nothing when there is none.
std::optional<ServerOption> server_option(const std::vector<Filter>& rules, const MessageFields& fields);

}  // namespace lw::filters
