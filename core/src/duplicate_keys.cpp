#include "duplicate_keys.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace lw::ipc {

std::optional<std::vector<std::string>> first_duplicate_key(std::string_view text) {
    struct Open {
        std::set<std::string> keys;
        std::string last;
    };
    std::vector<Open> open;
    std::optional<std::vector<std::string>> found;
    using Json = nlohmann::json;
    Json::parser_callback_t note = [&](int, Json::parse_event_t event, Json& parsed) {
        if (found) return false;
        switch (event) {
        case Json::parse_event_t::object_start: open.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!open.empty()) open.pop_back();
            break;
        case Json::parse_event_t::key: {
            if (open.empty() || !parsed.is_string()) break;
            std::string key = parsed.get<std::string>();
            if (!open.back().keys.insert(key).second) {
                std::vector<std::string> path;
                for (size_t i = 0; i + 1 < open.size(); ++i) path.push_back(open[i].last);
                path.push_back(std::move(key));
                found = std::move(path);
            } else {
                open.back().last = std::move(key);
            }
            break;
        }
        default: break;
        }
        return true;
    };
    Json ignored = Json::parse(text, note, false);
    (void)ignored;
    return found;
}

std::optional<Error> duplicate_argument_field(std::string_view command, std::string_view text, size_t args_at) {
    auto path = first_duplicate_key(text);
    // Only a key inside the arguments: {"cmd": ..., "cmd": ...} is not one.
    if (!path || path->size() <= args_at) return std::nullopt;
    const std::string& argument = (*path)[args_at];
    return Error::format("invalid args `{}` for command `{}`: duplicate field `{}`", argument, command, path->back());
}

}  // namespace lw::ipc
