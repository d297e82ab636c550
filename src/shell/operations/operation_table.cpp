/*
 * Finds the body behind an operation's name and turns its outcome into an answer for the page. A
 * call passes the window's grant first and the table second; a body then either returns a result,
 * which is put on the reply here, or is handed the reply to answer itself. Bodies read their
 * arguments through the call, whose errors name the argument and the command.
 */
#include "shell/operations/operation_table.hpp"

#include "base/log.hpp"

namespace lw::shell::operations {
namespace {
constexpr std::string_view log_target = "larkwhistle_lib::shell";
}

Result<std::string> OperationCall::text(std::string_view key) const {
    auto it = args_.find(key);
    // An absent key and a value of another kind, such as the number 5, give the same error; an
    // empty text passes.
    if (it == args_.end() || !it->is_string()) return missing(key);
    return it->get<std::string>();
}

Error OperationCall::missing(std::string_view key) const {
    return Error::format("invalid args `{}` for command `{}`: expected a text", key, command_);
}

Body constant(Json value) {
    // The closure owns the value and hands out a copy at each call, so one body can answer again
    // and again.
    return [value = std::move(value)](const OperationCall&) -> Result<Json> { return value; };
}

// Assigning replaces an earlier entry of that name, of either kind. The unused body stays empty,
// which is how dispatch tells the two kinds apart.
void OperationTable::add(std::string name, Body body) { entries_[std::move(name)] = Entry{std::move(body), {}}; }

void OperationTable::add_answering(std::string name, AnsweringBody body) {
    entries_[std::move(name)] = Entry{{}, std::move(body)};
}

void OperationTable::dispatch(const OperationCall& call, const std::shared_ptr<Reply>& reply) const {
    std::string_view name = call.name();
    size_t bar = name.find('|');
    // "window|title" splits into "window" and "title" at the first bar. The npos test has to come
    // first: npos + 1 wraps to 0, and the whole name would pass as the operation. A name without a
    // bar is refused as not allowed.
    if (bar == std::string_view::npos ||
        !call.shell().config.context.allows(call.window().label, name.substr(0, bar), name.substr(bar + 1))) {
        reply->reject(fmt::format("Command {} not allowed by ACL", call.command()));
        return;
    }
    // Looked up after the grant, so a window without it gets the same refusal whether or not the
    // operation exists.
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        reply->reject(fmt::format("The window shell does not provide {}", call.command()));
        return;
    }
    try {
        // From here the answer is the body's own duty; nothing is resolved for it after it
        // returns.
        if (it->second.answering) {
            it->second.answering(call, reply);
            return;
        }
        Result<Json> answer = it->second.body(call);
        if (answer.ok())
            reply->resolve(std::move(*answer));
        else
            reply->reject(answer.error().full());
    } catch (const std::exception& e) {
        // The exception's text goes to the log only; the page gets a general message.
        LW_ERROR("Command {} failed with an internal error: {}", call.command(), e.what());
        reply->reject(fmt::format("Command {} failed with an internal error", call.command()));
    }
}

}  // namespace lw::shell::operations
