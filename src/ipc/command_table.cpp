/*
 * Keeps the commands by name and runs the one a call asks for, either at once on the calling
 * thread or as a spawned runtime task. Both ways end in the call's Reply, which gets a JSON value,
 * an error, or a plain text when the body throws. `call` goes through the same dispatch but
 * supplies a Reply of its own and blocks until that is settled. The type tables are filled beside
 * the bodies and are read only to describe the commands and events, never to run them.
 */
#include "ipc/command_table.hpp"

#include "base/log.hpp"
#include "duplicate_keys.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <mutex>

namespace lw::ipc {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::ipc";

void answer(Reply& reply, Result<Json> result) {
    if (result.ok())
        reply.resolve(std::move(*result));
    else
        reply.reject_error(result.error());
}

// The invocation is taken by value so that it lives in the coroutine's frame: `call` refers to it
// across every suspension of the body.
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

Error expected_error(const Json& found, std::string_view expected) {
    return Error::format("invalid type: {}, expected {}", json_value_text(found), expected);
}

// Adding a name again replaces its entry. The other body stays empty, which is how dispatch tells
// the two kinds apart.
void CommandTable::add(std::string name, TaskBody body) { entries_[std::move(name)] = Entry{std::move(body), {}}; }

void CommandTable::add_immediate(std::string name, ImmediateBody body) {
    entries_[std::move(name)] = Entry{{}, std::move(body)};
}

std::map<std::string, CommandTable::Signature> CommandTable::signatures(Contract& contract) const {
    std::map<std::string, Signature> out;
    for (const auto& [name, describe] : types_) out.emplace(name, describe(contract));
    return out;
}

std::map<std::string, std::string> CommandTable::events(Contract& contract) const {
    std::map<std::string, std::string> out;
    for (const auto& [name, describe] : events_) out.emplace(name, describe(contract));
    return out;
}

std::vector<std::string> CommandTable::untyped() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : entries_)
        if (!types_.contains(name)) out.push_back(name);
    // The entries are in a hash map, whose order is unspecified; sorting makes the list
    // repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

bool CommandTable::contains(std::string_view name) const { return entries_.count(std::string(name)) != 0; }

bool CommandTable::dispatch(AppHandle& app, Invocation invocation) const {
    auto it = entries_.find(invocation.command);
    if (it == entries_.end()) return false;
    if (!invocation.reply) {
        LW_WARN("Call of {} without a reply channel", invocation.command);
        // True means the name was found, not that the body ran, so the shell does not answer "not
        // found".
        return true;
    }
    // As the bridge refuses a call's text: a body's readers and copies
    // would walk such a value by recursion, deeper than a stack goes.
    if (nested_too_deep(invocation.args)) {
        invocation.reply->reject(fmt::format("Malformed call: nested deeper than {} levels", kMaxCallDepth));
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
    // Copied first because the invocation is moved away in the same call that builds the task's
    // label.
    std::string name = invocation.command;
    runtime::spawn(run_task(it->second.task, app, std::move(invocation)), "command " + name);
    return true;
}

Result<Json> CommandTable::call(AppHandle& app, std::string name, Json args, std::string window_label) const {
    class Waiting final : public Reply {
    public:
        void resolve(Json value) override { settle(std::move(value)); }
        void reject(std::string text) override { settle(Error(std::move(text))); }
        void reject_error(const Error& error) override { settle(error); }
        std::future<Result<Json>> future() { return promise_.get_future(); }

    private:
        // The first answer wins. Setting a promise twice throws, so a reject that follows a
        // resolve is dropped here.
        void settle(Result<Json> answer) {
            std::lock_guard lock(mutex_);
            if (answered_) return;
            answered_ = true;
            promise_.set_value(std::move(answer));
        }
        std::mutex mutex_;
        bool answered_ = false;
        std::promise<Result<Json>> promise_;
    };
    auto reply = std::make_shared<Waiting>();
    auto answer = reply->future();
    std::string command = name;
    // An unknown name leaves the reply unsettled, so this must return before the wait below, which
    // would not end.
    if (!dispatch(app, Invocation{std::move(name), std::move(args), std::move(window_label), reply}))
        return Error::format("Command {} not found", command);
    return answer.get();
}

}  // namespace lw::ipc
