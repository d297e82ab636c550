// The shell's own operations by name: "plugin:<family>|<operation>", called
// by pages like any command but answered by the shell itself, each allowed
// only to the windows whose capability grants it.
#pragma once

#include "shell/impl.hpp"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace lw::shell::operations {

// What an operation's body sees of its call.
class OperationCall {
public:
    // `name` is the command without "plugin:": "window|title".
    OperationCall(Shell::Impl& shell, Window& window, const std::string& command, std::string_view name,
                  const Json& args)
        : shell_(shell), window_(window), command_(command), name_(name), args_(args) {}

    Shell::Impl& shell() const { return shell_; }
    Window& window() const { return window_; }
    const std::string& command() const { return command_; }
    std::string_view name() const { return name_; }
    const Json& args() const { return args_; }

    // A required text argument: "invalid args `{key}` for command `{command}`: expected a text".
    Result<std::string> text(std::string_view key) const;
    // The same error for a required argument of another kind.
    Error missing(std::string_view key) const;

private:
    Shell::Impl& shell_;
    Window& window_;
    const std::string& command_;
    std::string_view name_;
    const Json& args_;
};

// A body that answers with its result or its error, or one that answers
// through the reply itself: later (a dialog waits for the user) or before
// it acts (a window answers the page before it closes). Both run on the GUI
// thread.
using Body = std::function<Result<Json>(const OperationCall& call)>;
using AnsweringBody = std::function<void(const OperationCall& call, const std::shared_ptr<Reply>& reply)>;

// A body that always answers `value`.
Body constant(Json value);

class OperationTable {
public:
    void add(std::string name, Body body);
    void add_answering(std::string name, AnsweringBody body);

    // Answers the call: "Command {} not allowed by ACL" when the calling
    // window's capability does not grant the name, "The window shell does
    // not provide {}" for a granted name without a body, else the body's answer.
    void dispatch(const OperationCall& call, const std::shared_ptr<Reply>& reply) const;

private:
    struct Entry {
        Body body;
        AnsweringBody answering;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace lw::shell::operations
