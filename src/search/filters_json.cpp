/*
 * Turns the JSON form of the search restrictions into a SearchFilters and back. One walk over keys
 * and readers, each_member, serves both accepted shapes: for an object the visitor looks each key
 * up, for an array it ignores the key and takes the next element. The readers fill a record local
 * to filters_from_json, so a caller gets either the whole record or an error.
 */
#include "search/filters_json.hpp"

#include "storage/config/record_form.hpp"

#include "storage/config/front_form.hpp"

#include <array>
#include <string_view>

namespace lw::search {
namespace {

using Json = nlohmann::ordered_json;
using storage::config::front::type_error;

// Null succeeds and leaves `out` as it was, so an explicit null reads the same as a missing key.
Result<void> read_text(const Json& value, std::optional<std::string>& out) {
    if (value.is_null()) return {};
    if (!value.is_string()) return type_error(value, "a string");
    out = value.get<std::string>();
    return {};
}

Result<void> read_flag(const Json& value, std::optional<bool>& out) {
    if (value.is_null()) return {};
    if (!value.is_boolean()) return type_error(value, "a boolean");
    out = value.get<bool>();
    return {};
}

// Null stands for an absent list, but a null inside the array is refused as not a string. An empty
// array gives a present, empty list.
Result<void> read_list(const Json& value, std::optional<std::vector<std::string>>& out) {
    if (value.is_null()) return {};
    if (!value.is_array()) return type_error(value, "a sequence");
    std::vector<std::string> list;
    for (const Json& element : value) {
        if (!element.is_string()) return type_error(element, "a string");
        list.push_back(element.get<std::string>());
    }
    // Assigned only after the last element has passed, so a refused list leaves `out` untouched.
    out = std::move(list);
    return {};
}

// Each member with its key, in the record's declared order.
template <typename Visit>
Result<void> each_member(SearchFilters& f, Visit&& visit) {
    // The order of these calls is the layout of the array form: mailboxIds is the eleventh visit
    // and so reads value[10].
    LW_TRY_VOID(visit("from", [&](const Json& v) { return read_text(v, f.from); }));
    LW_TRY_VOID(visit("to", [&](const Json& v) { return read_text(v, f.to); }));
    LW_TRY_VOID(visit("cc", [&](const Json& v) { return read_text(v, f.cc); }));
    LW_TRY_VOID(visit("subject", [&](const Json& v) { return read_text(v, f.subject); }));
    LW_TRY_VOID(visit("body", [&](const Json& v) { return read_text(v, f.body); }));
    LW_TRY_VOID(visit("hasAttachment", [&](const Json& v) { return read_flag(v, f.has_attachment); }));
    LW_TRY_VOID(visit("isEncrypted", [&](const Json& v) { return read_flag(v, f.is_encrypted); }));
    LW_TRY_VOID(visit("isSigned", [&](const Json& v) { return read_flag(v, f.is_signed); }));
    LW_TRY_VOID(visit("dateFrom", [&](const Json& v) { return read_text(v, f.date_from); }));
    LW_TRY_VOID(visit("dateTo", [&](const Json& v) { return read_text(v, f.date_to); }));
    LW_TRY_VOID(visit("mailboxIds", [&](const Json& v) { return read_list(v, f.mailbox_ids); }));
    LW_TRY_VOID(visit("accountIds", [&](const Json& v) { return read_list(v, f.account_ids); }));
    LW_TRY_VOID(visit("fields", [&](const Json& v) { return read_list(v, f.fields); }));
    LW_TRY_VOID(visit("messageIds", [&](const Json& v) { return read_list(v, f.message_ids); }));
    return {};
}

// Must equal the number of visits in each_member.
constexpr std::size_t kMembers = 14;

template <typename T>
Json value_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json();
}

}  // namespace

Result<SearchFilters> filters_from_json(const Json& value) {
    SearchFilters filters;
    if (value.is_object()) {
        LW_TRY_VOID(each_member(filters, [&](std::string_view key, auto read) -> Result<void> {
            auto it = value.find(key);
            if (it == value.end()) return {};
            return read(*it);
        }));
    } else if (value.is_array()) {
        // Checked before the walk because operator[] on a const array does not check its index;
        // with 14 elements `at` runs from 0 to 13.
        if (value.size() != kMembers)
            return Error::format("invalid length {}, expected struct SearchFiltersInput with {} elements",
                                 value.size(), kMembers);
        std::size_t at = 0;
        LW_TRY_VOID(each_member(filters, [&](std::string_view, auto read) { return read(value[at++]); }));
    } else {
        return type_error(value, "struct SearchFiltersInput");
    }
    return filters;
}

Json filters_to_json(const SearchFilters& f) { return storage::config::json_with_nulls(f); }

}  // namespace lw::search
