/*
 * Selects the rules that can settle a message by its headers alone and reads the decision out of
 * them. The rules are copied while the configuration lock is held, so matching needs no lock
 * later. The header map is turned into fields, and the rules are then run over those fields once
 * per message.
 */
#include "filters/server_options.hpp"

#include "base/ascii.hpp"
#include "utf8.hpp"

#include <algorithm>

namespace lw::filters {

std::vector<Filter> server_option_rules(storage::StorageManager& storage) {
    std::vector<Filter> out;
    auto config = storage.config.lock();
    if (!config.ok()) return out;
    for (const Filter& filter : config->get().config.filters) {
        if (!applies_to(filter, FilterTarget::Incoming)) continue;
        if (std::any_of(filter.actions.begin(), filter.actions.end(),
                        [](const FilterAction& a) { return ascii::iequals(a.action, "serverOptions"); }))
            out.push_back(filter);
    }
    return out;
}

MessageFields fields_of_headers(std::map<std::string, std::string> headers) {
    MessageFields fields;
    // Keys are matched exactly, so the map must hold them in lower case; a header that is absent
    // gives an empty field.
    auto take = [&](const char* name) {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    };
    fields.from = take("from");
    fields.to = take("to");
    fields.cc = take("cc");
    fields.subject = take("subject");
    // The map is moved last because the lookups above still read it.
    fields.headers = std::move(headers);
    return fields;
}

std::optional<ServerOption> server_option(const std::vector<Filter>& rules, const MessageFields& fields) {
    for (const FilterAction& action : evaluate(rules, fields, FilterTarget::Incoming)) {
        if (!ascii::iequals(action.action, "serverOptions")) continue;
        const std::string value = ascii::lower(utf8::trim(action.value));
        if (value == "fetch" || value == "retrieve") return ServerOption::Fetch;
        if (value == "skip" || value == "leave") return ServerOption::Leave;
        // An unrecognised value does not end the search: after "foo", a later "skip" still gives
        // Leave.
        if (value == "delete" || value == "deletefromserver") return ServerOption::Delete;
    }
    return std::nullopt;
}

}  // namespace lw::filters
