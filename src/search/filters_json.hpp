// The restrictions of a search as the front end sends them and as saved
// searches keep them: a JSON object with the fourteen camelCase keys.
#pragma once

#include "base/error.hpp"
#include "search/query.hpp"

#include <nlohmann/json.hpp>

namespace lw::search {

// Reads an object (unknown keys ignored, null taken as absent) or an array
// of the fourteen values in the order from, to, cc, subject, body,
// hasAttachment, isEncrypted, isSigned, dateFrom, dateTo, mailboxIds,
// accountIds, fields, messageIds. A member of the wrong type, an array of
// another length and anything else in place of the record are refused
// with the reader's message ("invalid type: an integer, expected a string").
Result<SearchFilters> filters_from_json(const nlohmann::ordered_json& value);

// All fourteen keys in ascending order, null for an absent member.
nlohmann::ordered_json filters_to_json(const SearchFilters& filters);

}  // namespace lw::search
