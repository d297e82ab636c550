// The program's IPC commands by name. The shell hands every call that is not
// one of its own operations to `dispatch`; a name that is not in the table
// is not taken, and the shell answers "Command {} not found".
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "event.hpp"
#include "json_text.hpp"
#include "ipc/ipc_contract.hpp"
#include "runtime.hpp"
#include "storage/config/fields.hpp"
#include "storage/config/record_form.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace lw::ipc {

// "invalid type: {what the value is}, expected {expected}".
Error expected_error(const Json& found, std::string_view expected);

namespace detail {
// A typed command's answer as the page gets it: a record (or a list of
// them) by its field table, nothing as null, JSON as it is; the answer is
// given up, so its texts move into the JSON.
template <typename T>
Json answer_json(T&& answer) {
    using V = std::remove_cvref_t<T>;
    namespace config = storage::config;
    if constexpr (std::is_same_v<V, std::nullptr_t>) {
        return Json();
    } else if constexpr (std::is_same_v<V, Json>) {
        return std::forward<T>(answer);
    } else if constexpr (is_json_of<V>) {
        return std::move(answer.value);
    } else if constexpr (is_optional<V>) {
        return answer ? answer_json(*std::forward<T>(answer)) : Json();
    } else if constexpr (config::SettingsRecord<V>) {
        return config::json_with_nulls(std::forward<T>(answer));
    } else if constexpr (config::detail::is_vector<V>) {
        if constexpr (config::SettingsRecord<typename V::value_type>) return config::json_with_nulls(std::forward<T>(answer));
        else return Json(answer);
    } else {
        return Json(answer);
    }
}

template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<T>) return sizeof(T) == 8 ? "i64" : sizeof(T) == 4 ? "i32" : sizeof(T) == 2 ? "i16" : "i8";
    else return sizeof(T) == 8 ? "u64" : sizeof(T) == 4 ? "u32" : sizeof(T) == 2 ? "u16" : "u8";
}
}  // namespace detail

// One argument value as a command takes it, read strictly: a string is a
// JSON string, a boolean a JSON boolean, a whole number a JSON integer in
// its range (never a boolean, a fraction or a negative for an unsigned
// one), an enum one of its names, a list a JSON array of such values. The
// errors say what was found and what was expected ("invalid value: integer
// `-1`, expected u64").
template <typename T>
Result<T> read_argument(const Json& value) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) return expected_error(value, "a string");
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) return expected_error(value, "a boolean");
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        constexpr std::string_view name = detail::integer_name<T>();
        if (value.is_number_unsigned()) {
            const auto n = value.get<std::uint64_t>();
            if (n > std::uint64_t(std::numeric_limits<T>::max()))
                return Error::format("invalid value: integer `{}`, expected {}", n, name);
            return T(n);
        }
        if (value.is_number_integer()) {
            const auto n = value.get<std::int64_t>();
            if (n < std::int64_t(std::numeric_limits<T>::min()) ||
                (n > 0 && std::uint64_t(n) > std::uint64_t(std::numeric_limits<T>::max())))
                return Error::format("invalid value: integer `{}`, expected {}", n, name);
            return T(n);
        }
        return expected_error(value, name);
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) return expected_error(value, "f64");
        return value.get<T>();
    } else if constexpr (storage::config::NamedEnum<T>) {
        if (!value.is_string()) return expected_error(value, "a string");
        const auto& given = value.get_ref<const std::string&>();
        for (const auto& [member, name] : storage::config::names_of<T>.names)
            if (given == name) return member;
        return Error::format("unknown variant `{}`, expected one of {}", given, storage::config::listed_names<T>());
    } else if constexpr (storage::config::detail::is_vector<T>) {
        if (!value.is_array()) return expected_error(value, "a sequence");
        T out;
        out.reserve(value.size());
        for (size_t i = 0; i < value.size(); ++i) {
            auto item = read_argument<typename T::value_type>(value[i]);
            if (!item.ok()) return Error::format("{} at index {}", item.error().full(), i);
            out.push_back(std::move(*item));
        }
        return out;
    } else {
        // A record with a reader of its own (nlohmann's from_json), whose
        // refusals are worded by that reader: the library's code in front
        // of them is left out.
        try {
            return value.get<T>();
        } catch (const Json::exception& e) {
            std::string_view text = e.what();
            if (text.starts_with("[json.exception.")) {
                const size_t end = text.find("] ");
                if (end != std::string_view::npos) text.remove_prefix(end + 2);
            }
            return Error(std::string(text));
        }
    }
}

// What a command body sees of its call.
class Call {
public:
    Call(AppHandle& app, Invocation& invocation) : app_(app), invocation_(invocation) {}

    AppHandle& app() const { return app_; }
    const std::string& command() const { return invocation_.command; }
    const std::string& window_label() const { return invocation_.window_label; }
    const Json& args() const { return invocation_.args; }

    // The managed state of type T (the application state), or an error
    // when the shell holds none.
    template <typename T>
    Result<std::shared_ptr<T>> state() const {
        if (auto found = app_.state<T>()) return found;
        return Error("The application is still starting; try again in a moment");
    }

    // A required argument: "invalid args `{key}` for command `{name}`: {cause}".
    template <typename T>
    Result<T> arg(std::string_view key) const {
        if (invocation_.args.is_binary()) return bytes_payload(key);
        auto it = invocation_.args.find(key);
        if (it == invocation_.args.end())
            return argument_error(key, fmt::format("command {} missing required key {}", command(), key));
        return read<T>(key, *it);
    }

    // A required argument of any JSON shape, moved out of the call (which
    // no longer holds it): records are handed on, never copied.
    Result<Json> take_arg(std::string_view key) const {
        if (invocation_.args.is_binary()) return bytes_payload(key);
        auto it = invocation_.args.find(key);
        if (it == invocation_.args.end())
            return argument_error(key, fmt::format("command {} missing required key {}", command(), key));
        return Json(std::move(*it));
    }

    // An optional argument: absent or null gives nothing.
    template <typename T>
    Result<std::optional<T>> optional_arg(std::string_view key) const {
        if (invocation_.args.is_binary()) return bytes_payload(key);
        auto it = invocation_.args.find(key);
        if (it == invocation_.args.end() || it->is_null()) return std::optional<T>();
        auto value = read<T>(key, *it);
        if (!value.ok()) return std::move(value).error();
        return std::optional<T>(std::move(*value));
    }

    // The arguments of a command declared with a record of them (its field
    // table): each field read as `arg` (required), `optional_arg` (optional)
    // or, for a defaulted one, `optional_arg` keeping the default when
    // absent; in the table's order, so the first fault named is the first
    // field's. A required JsonOf field is moved out of the call as `take_arg`
    // does; an optional one is none when absent or null.
    template <typename Args>
    Result<Args> read_args() const {
        Args out;
        if constexpr (!std::is_same_v<Args, NoArgs>) {
            std::optional<Error> failed;
            auto read_field = [&]<typename F>(const F& field) {
                if (failed) return;
                using storage::config::Presence;
                auto& member = out.*(field.member);
                const std::string_view key = field.front_name();
                if constexpr (F::presence == Presence::Required) {
                    if constexpr (detail::is_json_of<typename F::Value>) {
                        auto value = take_arg(key);
                        if (value.ok()) member.value = std::move(*value);
                        else failed = std::move(value).error();
                    } else {
                        auto value = arg<typename F::Value>(key);
                        if (value.ok()) member = std::move(*value);
                        else failed = std::move(value).error();
                    }
                } else {
                    using Value = typename storage::config::detail::unwrap_optional<typename F::Value>::type;
                    if constexpr (detail::is_json_of<Value>) {
                        // Absent or null is none; any other value goes to the field's own reader.
                        auto value = optional_arg<Json>(key);
                        if (!value.ok()) failed = std::move(value).error();
                        else if (*value) member = Value{std::move(**value)};
                    } else {
                        auto value = optional_arg<Value>(key);
                        if (!value.ok()) failed = std::move(value).error();
                        else if (*value) member = std::move(**value);
                    }
                }
            };
            std::apply([&](const auto&... field) { (read_field(field), ...); }, storage::config::fields_of<Args>.fields);
            if (failed) return *std::move(failed);
        }
        return out;
    }

    // An argument the JSON reader took but the command refuses, in the same form.
    Error argument_error(std::string_view key, std::string cause) const {
        return Error::format("invalid args `{}` for command `{}`: {}", key, command(), cause);
    }

private:
    Error bytes_payload(std::string_view key) const {
        return argument_error(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                               command(), key));
    }
    template <typename T>
    Result<T> read(std::string_view key, const Json& value) const {
        auto read = read_argument<T>(value);
        if (!read.ok()) return argument_error(key, read.error().full());
        return read;
    }

    AppHandle& app_;
    Invocation& invocation_;
};

// A body that runs as a task of the runtime, or one that runs at once on the
// thread that delivered the call (the GUI thread); both answer a JSON value
// or an error, whose full text reaches the page.
using TaskBody = std::function<runtime::Task<Result<Json>>(const Call& call)>;
using ImmediateBody = std::function<Result<Json>(const Call& call)>;

// A command declared with its arguments (a record with a field table, or
// NoArgs) and its result (anything Contract::type_of describes; its JSON as
// answer_json makes it).
template <typename Args, typename Answer>
using TypedBody = runtime::Task<Result<Answer>> (*)(const Call& call, Args args);

class CommandTable {
public:
    // A command whose arguments and answer are not declared: the typed add's
    // own step. The program's table holds none (tools/ipc_ts refuses one).
    void add(std::string name, TaskBody body);
    void add_immediate(std::string name, ImmediateBody body);

    template <typename Args, typename Answer>
    void add(std::string name, TypedBody<Args, Answer> body) {
        TaskBody run = [body](const Call& call) -> runtime::Task<Result<Json>> {
            auto args = call.read_args<Args>();
            if (!args.ok()) co_return std::move(args).error();
            auto answer = co_await body(call, std::move(*args));
            if (!answer.ok()) co_return std::move(answer).error();
            co_return detail::answer_json(std::move(*answer));
        };
        add(name, std::move(run));
        types_[std::move(name)] = [](Contract& contract) {
            return Signature{contract.args_of<Args>(), contract.type_of<Answer>()};
        };
    }

    // An event the pages may listen to, for the front end's list of them.
    template <typename Payload>
    void event(const Event<Payload>& declared) {
        events_[std::string(declared.name)] = [](Contract& contract) { return contract.type_of<Payload>(); };
    }

    bool contains(std::string_view name) const;

    // The shell's invoke handler. False when the name is not in the table
    // (exact, case-sensitive); otherwise the reply follows, later for a task.
    bool dispatch(AppHandle& app, Invocation invocation) const;

    // Dispatches one call and waits for its answer: the JSON result, or the
    // text the page would be rejected with ("Command {} not found" for a
    // name not in the table). For tools and tests; never on a runtime worker.
    Result<Json> call(AppHandle& app, std::string name, Json args, std::string window_label = "main") const;

    // As an InvokeHandler; the table must outlive the shell.
    InvokeHandler handler() const {
        return [this](AppHandle& app, Invocation invocation) { return dispatch(app, std::move(invocation)); };
    }

    // What the front end is told of the table: each typed command's
    // arguments and answer, each event's payload, the untyped names.
    struct Signature {
        std::string args;
        std::string result;
    };
    std::map<std::string, Signature> signatures(Contract& contract) const;
    std::map<std::string, std::string> events(Contract& contract) const;
    std::vector<std::string> untyped() const;

private:
    struct Entry {
        TaskBody task;
        ImmediateBody immediate;
    };
    std::unordered_map<std::string, Entry> entries_;
    std::map<std::string, Signature (*)(Contract&)> types_;
    std::map<std::string, std::string (*)(Contract&)> events_;
};

}  // namespace lw::ipc
