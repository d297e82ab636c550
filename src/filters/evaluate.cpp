/*
 * Decides which actions a list of rules yields for one message, and reads the target and the
 * message fields from JSON. A rule is first checked for taking part at all, then its conditions
 * are tested in order until the outcome is settled, and the actions of a match are added to the
 * result. Both sides of a comparison are lower-cased here, so callers pass their text as it is.
 * Nothing is kept between calls, and bad JSON comes back as an error.
 */
#include "filters/evaluate.hpp"

#include "base/ascii.hpp"
#include "storage/config/front_form.hpp"
#include "utf8.hpp"

#include <fmt/format.h>

namespace lw::filters {
namespace {

using Json = nlohmann::ordered_json;
namespace front = storage::config::front;

// Returns a reference into fields, or to the static empty string for a missing header, so fields
// must outlive its use. The name is lower-cased before the lookup, so a header is found only under
// a lower-case key.
const std::string& field_text(const FilterCondition& condition, const MessageFields& fields) {
    static const std::string empty;
    const std::string name = ascii::lower(condition.field);
    if (name == "from") return fields.from;
    if (name == "to") return fields.to;
    if (name == "cc") return fields.cc;
    if (name == "subject") return fields.subject;
    if (name == "body") return fields.body;
    auto it = fields.headers.find(name);
    return it == fields.headers.end() ? empty : it->second;
}

}  // namespace

Result<FilterTarget> target_from_json(const Json& value) {
    if (!value.is_string()) return front::type_error(value, "one of `incoming`, `outgoing`, `manual`");
    const auto& text = value.get_ref<const std::string&>();
    if (text == "incoming") return FilterTarget::Incoming;
    if (text == "outgoing") return FilterTarget::Outgoing;
    if (text == "manual") return FilterTarget::Manual;
    return Error::format("unknown variant `{}`, expected one of `incoming`, `outgoing`, `manual`", text);
}

Result<MessageFields> fields_from_json(const Json& value) {
    if (!value.is_object()) return front::type_error(value, "struct MessageFields");
    MessageFields out;
    const std::pair<const char*, std::string*> texts[] = {
        {"from", &out.from}, {"to", &out.to}, {"cc", &out.cc}, {"subject", &out.subject}, {"body", &out.body}};
    // An absent key leaves its text empty, but a key that is present must hold a string: null is
    // refused.
    for (const auto& [key, target] : texts) {
        auto it = value.find(key);
        if (it == value.end()) continue;
        if (!it->is_string()) return front::type_error(*it, fmt::format("a string for key `{}`", key));
        *target = it->get<std::string>();
    }
    if (auto it = value.find("headers"); it != value.end()) {
        if (!it->is_object()) return front::type_error(*it, "a map for key `headers`");
        for (auto header = it->begin(); header != it->end(); ++header) {
            if (!header.value().is_string())
                return front::type_error(header.value(), fmt::format("a string for key `headers.{}`", header.key()));
            out.headers[header.key()] = header.value().get<std::string>();
        }
    }
    return out;
}

bool condition_matches(const FilterCondition& condition, const MessageFields& fields) {
    const std::string& op = condition.op;
    // Checked up front because the last return below serves "notContains"; an unknown operator
    // would otherwise fall through to it.
    if (op != "equals" && op != "contains" && op != "startsWith" && op != "endsWith" && op != "notContains")
        return false;
    const std::string text = utf8::to_lower_full(field_text(condition, fields));
    const std::string value = utf8::to_lower_full(condition.value);
    if (op == "equals") return text == value;
    // An empty value is found in every text, so "contains" then holds and "notContains" does not.
    if (op == "contains") return text.find(value) != std::string::npos;
    if (op == "startsWith") return text.starts_with(value);
    if (op == "endsWith") return text.ends_with(value);
    return text.find(value) == std::string::npos;
}

bool applies_to(const Filter& filter, FilterTarget target) {
    // A rule without conditions must stop here: under "all" rule_matches() would find nothing that
    // fails and match every message.
    if (!filter.enabled || filter.conditions.empty()) return false;
    switch (target) {
        case FilterTarget::Incoming: return filter.incoming;
        case FilterTarget::Outgoing: return filter.outgoing;
        case FilterTarget::Manual: return filter.manual;
    }
    return false;
}

bool rule_matches(const Filter& filter, const MessageFields& fields) {
    // Anything but "any", an empty match type included, counts as "all".
    const bool any = filter.match_type.size() == 3 && ascii::iequals(filter.match_type, "any");
    for (const FilterCondition& condition : filter.conditions) {
        const bool holds = condition_matches(condition, fields);
        if (any && holds) return true;
        if (!any && !holds) return false;
    }
    // The loop ran out undecided: under "any" no condition held, under "all" none failed.
    return !any;
}

bool is_skip_rest(std::string_view action) { return ascii::iequals(action, "skipRest"); }

// "skipRest" ends the walk over later rules, not this one: move, skipRest, copy appends move and
// copy and returns true.
bool append_actions(const Filter& filter, std::vector<FilterAction>& out) {
    bool stop = false;
    for (const FilterAction& action : filter.actions) {
        if (is_skip_rest(action.action))
            stop = true;
        else
            out.push_back(action);
    }
    return stop;
}

std::vector<FilterAction> evaluate(const std::vector<Filter>& filters, const MessageFields& fields,
                                   FilterTarget target) {
    return evaluate_where(filters, fields, target, [](const Filter&) { return true; });
}

}  // namespace lw::filters
