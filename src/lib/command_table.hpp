// The program's IPC commands by name. The shell hands every call that is not
// one of its own operations to `dispatch`; a name that is not in the table
// is not taken, and the shell answers "Command {} not found".
#pragma once

#include "app_handle.hpp"
#include "base/error.hpp"
#include "runtime.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lw::ipc {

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
        try {
            return value.get<T>();
        } catch (const Json::exception& e) {
            return argument_error(key, e.what());
        }
    }

    AppHandle& app_;
    Invocation& invocation_;
};

// A body that runs as a task of the runtime, or one that runs at once on the
// thread that delivered the call (the GUI thread); both answer a JSON value
// or an error, whose full text reaches the page.
using TaskBody = std::function<runtime::Task<Result<Json>>(const Call& call)>;
using ImmediateBody = std::function<Result<Json>(const Call& call)>;

class CommandTable {
public:
    void add(std::string name, TaskBody body);
    void add_immediate(std::string name, ImmediateBody body);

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

private:
    struct Entry {
        TaskBody task;
        ImmediateBody immediate;
    };
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace lw::ipc
