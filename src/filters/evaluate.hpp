// Filter rules at work on one message: which actions of the user's rules
// apply to it. Pure functions over a copy of the rule list; the callers take
// that copy under the configuration lock and carry the actions out.
#pragma once

#include "base/error.hpp"
#include "storage/config/lists.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace lw::filters {

using storage::config::Filter;
using storage::config::FilterAction;
using storage::config::FilterCondition;

// The kind of mail being filtered; each selects the rule flag of its name.
enum class FilterTarget { Incoming, Outgoing, Manual };

// "incoming", "outgoing" or "manual", exactly; anything else is refused.
Result<FilterTarget> target_from_json(const nlohmann::ordered_json& value);

// What conditions see of one message. Header names are lower case; a
// header that is not in the map reads as the empty text.
struct MessageFields {
    std::string from;
    std::string to;
    std::string cc;
    std::string subject;
    std::string body;
    std::map<std::string, std::string> headers;
};

// The front end's form: every key optional, header names taken unchanged.
Result<MessageFields> fields_from_json(const nlohmann::ordered_json& value);

// "all" unless the rule says otherwise.
inline constexpr std::string_view default_match_type = "all";

// Whether one condition holds: the field (five names, else a header) and
// the value fully lower-cased, then compared by the operator, matched
// exactly ("equals", "contains", "startsWith", "endsWith", "notContains";
// any other never holds).
bool condition_matches(const FilterCondition& condition, const MessageFields& fields);

// The actions of every enabled rule for the target whose conditions match,
// rule after rule in list order, without "skipRest" actions; a matching rule
// with "skipRest" (ASCII case ignored) ends the walk. `usable`, when given,
// says whether a rule may be tested against this message at all (a rule
// whose data could not be loaded is passed over).
std::vector<FilterAction> evaluate(const std::vector<Filter>& filters, const MessageFields& fields,
                                   FilterTarget target);
template <typename Usable>
std::vector<FilterAction> evaluate_where(const std::vector<Filter>& filters, const MessageFields& fields,
                                         FilterTarget target, Usable&& usable);

// Whether a rule takes part in an evaluation for the target: enabled, with
// a condition, and marked for the target.
bool applies_to(const Filter& filter, FilterTarget target);
// Whether the rule's conditions hold ("any" or else "all"), testing no more
// conditions than it takes to decide.
bool rule_matches(const Filter& filter, const MessageFields& fields);
// Whether a rule's action name is "skipRest", ASCII case ignored.
bool is_skip_rest(std::string_view action);
// Appends the actions of a matching rule, without its "skipRest" actions;
// whether it had one, which ends the walk.
bool append_actions(const Filter& filter, std::vector<FilterAction>& out);

template <typename Usable>
std::vector<FilterAction> evaluate_where(const std::vector<Filter>& filters, const MessageFields& fields,
                                         FilterTarget target, Usable&& usable) {
    std::vector<FilterAction> out;
    for (const Filter& filter : filters) {
        if (!applies_to(filter, target) || !usable(filter) || !rule_matches(filter, fields)) continue;
        if (append_actions(filter, out)) break;
    }
    return out;
}

}  // namespace lw::filters

namespace lw::storage::config {

template <>
inline constexpr EnumNames<filters::FilterTarget, 3> names_of<filters::FilterTarget>{
    "FilterTarget",
    {{{filters::FilterTarget::Incoming, "incoming"},
      {filters::FilterTarget::Outgoing, "outgoing"},
      {filters::FilterTarget::Manual, "manual"}}}};

// Only read from the page, whose record may leave out any key.
template <>
inline constexpr auto fields_of<filters::MessageFields> = record("MessageFields",
    defaulted("from", &filters::MessageFields::from).omitted_when_empty(),
    defaulted("to", &filters::MessageFields::to).omitted_when_empty(),
    defaulted("cc", &filters::MessageFields::cc).omitted_when_empty(),
    defaulted("subject", &filters::MessageFields::subject).omitted_when_empty(),
    defaulted("body", &filters::MessageFields::body).omitted_when_empty(),
    defaulted("headers", &filters::MessageFields::headers).omitted_when_empty());

}  // namespace lw::storage::config
