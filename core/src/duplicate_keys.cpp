/*
 * Parses a call's JSON once through a callback of nlohmann's parser, which notes the first
 * repeated key and gives up on too deep nesting while the value is being built. Values that were
 * read elsewhere are measured against the same limit with an explicit stack. The error helpers
 * turn the path of a repeated key into a message.
 */
#include "duplicate_keys.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace lw::ipc {

CallText read_call(std::string_view text) {
    struct Open {
        std::set<std::string> keys;
        std::string last;
    };
    // One entry per open object and none for arrays, so a path holds keys alone, without array
    // positions.
    std::vector<Open> open;
    CallText out;
    using Json = nlohmann::ordered_json;
    // The reader keeps its own stack of open values; a value refused here
    // is skipped without building anything inside it.
    Json::parser_callback_t note = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (out.too_deep) return false;
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            // The outermost container has depth 0, so with a limit of 32 the depths 0 to 31 pass
            // and the 33rd level is refused.
            if (depth >= kMaxCallDepth) {
                out.too_deep = true;
                return false;
            }
            if (event == Json::parse_event_t::object_start) open.emplace_back();
            break;
        case Json::parse_event_t::object_end:
            if (!open.empty()) open.pop_back();
            break;
        case Json::parse_event_t::key: {
            if (out.duplicate || open.empty() || !parsed.is_string()) break;
            std::string key = parsed.get<std::string>();
            if (!open.back().keys.insert(key).second) {
                std::vector<std::string> path;
                // Each outer object's last key is the one being read now: {"args": {"a": 1, "a":
                // 2}} gives "args", then "a".
                for (size_t i = 0; i + 1 < open.size(); ++i) path.push_back(open[i].last);
                path.push_back(std::move(key));
                out.duplicate = std::move(path);
            } else {
                open.back().last = std::move(key);
            }
            break;
        }
        default: break;
        }
        return true;
    };
    // With false as its last argument, parse reports bad text as a discarded value instead of
    // throwing.
    out.value = Json::parse(text, note, false);
    if (out.too_deep || out.value.is_discarded()) out.value = Json();
    return out;
}

bool nested_too_deep(const nlohmann::ordered_json& args) {
    using Json = nlohmann::ordered_json;
    // Containers still to look into, with the depth a reader of the call's
    // text gives them (the call's object 0, its arguments 1).
    std::vector<std::pair<const Json*, int>> open;
    if (args.is_structured()) open.emplace_back(&args, 1);
    while (!open.empty()) {
        auto [value, depth] = open.back();
        open.pop_back();
        if (depth >= kMaxCallDepth) return true;
        for (const Json& child : *value)
            if (child.is_structured()) open.emplace_back(&child, depth + 1);
    }
    return false;
}

std::optional<std::vector<std::string>> first_duplicate_key(std::string_view text) {
    return read_call(text).duplicate;
}

std::optional<Error> duplicate_argument_field(std::string_view command, std::string_view text, size_t args_at) {
    return duplicate_argument_field(command, first_duplicate_key(text), args_at);
}

std::optional<Error> duplicate_argument_field(std::string_view command,
                                              const std::optional<std::vector<std::string>>& path, size_t args_at) {
    // Only a key inside the arguments: {"cmd": ..., "cmd": ...} is not one.
    if (!path || path->size() <= args_at) return std::nullopt;
    // With args_at 1, the path "args", "draft", "to" names argument `draft` and field `to`.
    const std::string& argument = (*path)[args_at];
    return Error::format("invalid args `{}` for command `{}`: duplicate field `{}`", argument, command, path->back());
}

}  // namespace lw::ipc
