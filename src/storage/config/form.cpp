/*
 * Converts between JSON values and Form trees, in both directions by recursion over objects and
 * arrays. Objects become tables and arrays become lists, with their order kept.
 */
#include "storage/config/form.hpp"

#include "storage/config/node.hpp"

namespace lw::storage::config {

using json = nlohmann::ordered_json;

Form form_of_json(const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            Form out = Form::table(value.size());
            for (const auto& [key, member] : value.items()) out.add(key, form_of_json(member));
            return out;
        }
        case json::value_t::array: {
            Form out = Form::list(value.size());
            for (const auto& element : value) out.push(form_of_json(element));
            return out;
        }
        case json::value_t::string: return Form(value.get_ref<const std::string&>());
        case json::value_t::boolean: return Form(value.get<bool>());
        case json::value_t::number_integer: return Form(value.get<int64_t>());
        // Values that fit are stored as int64_t, so 5 gives the same form whether JSON held it
        // signed or unsigned. Only larger ones, from 9223372036854775808 up, stay uint64_t.
        case json::value_t::number_unsigned: {
            uint64_t u = value.get<uint64_t>();
            if (u <= uint64_t(INT64_MAX)) return Form(int64_t(u));
            Form out;
            out.value_ = u;
            return out;
        }
        case json::value_t::number_float: return Form(value.get<double>());
        // Null ends up here and becomes an empty form.
        default: return Form();
    }
}

// The visitor needs an overload for each alternative the form's value can hold; text is copied, so
// the JSON owns its strings.
json form_json(const Form& form) {
    struct Visit {
        json operator()(std::monostate) const { return nullptr; }
        json operator()(bool b) const { return b; }
        json operator()(int64_t i) const { return i; }
        json operator()(uint64_t u) const { return u; }
        json operator()(double d) const { return d; }
        json operator()(std::string_view s) const { return std::string(s); }
        // A list of strings may be held by pointer, so that vector must still be alive here.
        json operator()(const std::vector<std::string>* texts) const { return *texts; }
        json operator()(const Form::List& list) const {
            json out = json::array();
            out.get_ref<json::array_t&>().reserve(list.elements.size());
            for (const auto& element : list.elements) out.push_back(form_json(element));
            return out;
        }
        json operator()(const Form::Table& table) const {
            json out = json::object();
            out.get_ref<json::object_t&>().reserve(table.members.size());
            // Members that are nothing are left out, but a list keeps such an element as null,
            // since dropping it would shift the positions after it.
            for (const auto& [key, member] : table.members)
                if (!member.is_nothing()) append_member(out, std::string(key), form_json(member));
            return out;
        }
    };
    return std::visit(Visit{}, form.value());
}

}  // namespace lw::storage::config
