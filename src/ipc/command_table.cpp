#include "ipc/command_table.hpp"

#include "base/log.hpp"

#include <exception>

namespace lw::ipc {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::ipc";

void answer(Reply& reply, Result<Json> result) {
    if (result.ok())
        reply.resolve(std::move(*result));
    else
        reply.reject(result.error().full());
}

runtime::Task<void> run_task(TaskBody body, AppHandle& app, Invocation invocation) {
    Call call(app, invocation);
    try {
        answer(*invocation.reply, co_await body(call));
    } catch (...) {
        // The page gets a plain text; the fault itself goes to the log as a panic.
        invocation.reply->reject(fmt::format("Command {} failed with an internal error", invocation.command));
        throw;
    }
}

}  // namespace

void CommandTable::add(std::string name, TaskBody body) { entries_[std::move(name)] = Entry{std::move(body), {}}; }

void CommandTable::add_immediate(std::string name, ImmediateBody body) {
    entries_[std::move(name)] = Entry{{}, std::move(body)};
}

bool CommandTable::contains(std::string_view name) const { return entries_.count(std::string(name)) != 0; }

bool CommandTable::dispatch(AppHandle& app, Invocation invocation) const {
    auto it = entries_.find(invocation.command);
    if (it == entries_.end()) return false;
    if (!invocation.reply) {
        LW_WARN("Call of {} without a reply channel", invocation.command);
        return true;
    }
    if (it->second.immediate) {
        Call call(app, invocation);
        try {
            answer(*invocation.reply, it->second.immediate(call));
        } catch (const std::exception& e) {
            LW_ERROR("Command {} failed with an internal error: {}", invocation.command, e.what());
            invocation.reply->reject(fmt::format("Command {} failed with an internal error", invocation.command));
        }
        return true;
    }
    std::string name = invocation.command;
    runtime::spawn(run_task(it->second.task, app, std::move(invocation)), "command " + name);
    return true;
}

}  // namespace lw::ipc
