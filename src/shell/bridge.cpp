// The bridge between a page and the back end: the page's calls arrive as
// script messages of the relay, are read on a thread of their own and are
// answered once through their reply; events go to the pages that listen to
// them. Calls named "plugin:..." are the shell's own operations, run on the
// GUI thread; every other name goes to the invoke handler.
#include "base/panic.hpp"
#include "json_text.hpp"
#include "duplicate_keys.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/impl.hpp"
#include "shell/operations/table.hpp"

#include <algorithm>
#include <atomic>

namespace lw::shell {
namespace {

constexpr std::string_view kOperationPrefix = "plugin:";

std::string dump(const Json& value) { return json_text(value); }

// Answers one call of a page, once, from any thread.
class PageReply : public Reply {
public:
    // The reply handed to the signal handler has to outlive that handler, so a reference of its
    // own is taken here and given back in the destructor.
    PageReply(Shell::Impl* impl, WebKitScriptMessageReply* reply, JSCContext* context)
        : impl_(impl), reply_(webkit_script_message_reply_ref(reply)), context_(GRef<JSCContext>::share(context)) {}
    // Dropping the last owner counts as an answer: a command whose handler forgets its reply, or
    // dies with it, still settles the page's promise as a rejection. Without this the call would
    // stay in the page's pending map for the life of the page.
    ~PageReply() override {
        if (!answered_.exchange(true)) send(false, "The command ended without an answer");
        // The lambda copies the bare pointer because `this` is gone by the time a posted job runs.
        // When posting fails, the release happens on the current thread instead, so the reference
        // taken in the constructor is still given back.
        auto release = [reply = reply_]() { webkit_script_message_reply_unref(reply); };
        if (impl_->on_gui_thread() || !impl_->post(release)) release();
        release_on_gui_thread(*impl_->self, std::move(context_));
    }
    // The value travels as JSON text, which the page parses again: resolving with true sends
    // "true", and the relay hands the page "5 1 true" for call 5. An answer that comes after
    // another one is dropped silently.
    void resolve(Json value) override {
        if (answered_.exchange(true)) return;
        send(true, dump(value));
    }
    void reject(std::string text) override {
        if (answered_.exchange(true)) return;
        send(false, std::move(text));
    }
    // Whether the error is coded is settled before `answered_` is claimed. The plain path goes
    // through reject, which claims the flag itself; claiming it earlier would make reject take the
    // call as answered and drop the text.
    void reject_error(const Error& error) override {
        std::optional<Json> coded = coded_failure(error);
        if (!coded) return reject(error.full());
        if (answered_.exchange(true)) return;
        send(false, std::string(kCodedFailureMark) + dump(*coded));
    }

private:
    // Runs after a caller has won `answered_`. The job holds its own references to the reply and
    // the context, because the PageReply may be destroyed before the GUI thread gets to it, and
    // the destructor itself sends this way.
    void send(bool ok, std::string text) {
        auto job = [reply = webkit_script_message_reply_ref(reply_), context = context_, ok, text = std::move(text)]() {
            if (ok) {
                JSCValue* value = jsc_value_new_string(context.get(), text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            }
            webkit_script_message_reply_unref(reply);
        };
        if (!impl_->post_reply(job)) {
            // The shell is gone; the page is gone with it.
        }
    }

    // Not owned: the destructor still posts through it, so the Impl has to outlive each reply,
    // including those held by handlers on other threads.
    Shell::Impl* impl_;
    WebKitScriptMessageReply* reply_;
    GRef<JSCContext> context_;
    // Exchanging in true returns false to exactly one caller, so a resolve racing a reject on
    // another thread yields one answer and no lock is needed.
    std::atomic<bool> answered_{false};
};

// On the intake thread: reads each call and hands it on; the shell's own
// operations go back to the GUI thread, the program's commands to their
// handler.
void read_calls(Shell::Impl& impl) {
    for (;;) {
        Shell::Impl::Intake call;
        {
            std::unique_lock lock(impl.intake_mutex);
            // The predicate is tested before sleeping and after each wake-up, so a call queued
            // before this thread first waits is not missed, and a spurious wake-up does no harm.
            impl.intake_ready.wait(lock, [&] { return impl.intake_stopping || !impl.intake.empty(); });
            // An empty queue here means the intake is stopping. Testing the queue and not the flag
            // lets calls that were already queued be handled before the thread ends.
            if (impl.intake.empty()) return;
            // Taken out under the lock but parsed after it is released, so a long call does not
            // hold up the GUI thread in take_in.
            call = std::move(impl.intake.front());
            impl.intake.pop_front();
        }
        ipc::CallText read = ipc::read_call(call.text);
        if (read.too_deep) {
            call.reply->reject(fmt::format("Malformed call: nested deeper than {} levels", ipc::kMaxCallDepth));
            continue;
        }
        Json message = std::move(read.value);
        if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
            call.reply->reject("Malformed call");
            continue;
        }
        std::string command = message["cmd"].get<std::string>();
        // Missing arguments, or ones that are not an object, become an empty object, so handlers
        // can rely on receiving an object.
        Json args =
            message.contains("args") && message["args"].is_object() ? std::move(message["args"]) : Json::object();
        // A parsed object holds one value per key, so a repeated key can no longer be seen in
        // `args`; the reader reports it beside the value, and the call is refused here before
        // either route gets it.
        if (auto refused = ipc::duplicate_argument_field(command, read.duplicate, 1)) {
            call.reply->reject(refused->full());
            continue;
        }
        if (command.starts_with(kOperationPrefix)) {
            // Windows are looked up on the GUI thread, and by label instead of by pointer, because
            // the window may have closed between the call's arrival and this job.
            impl.post([&impl, label = call.label, command = std::move(command), args = std::move(args),
                       reply = call.reply]() {
                Window* w = impl.find(label);
                if (!w) return reply->reject(fmt::format("No window {}", label));
                // For "plugin:event|listen" the name is "event|listen". It is a view into
                // `command`, which this job owns, so an operation that finishes later needs a
                // copy.
                std::string_view name = std::string_view(command).substr(kOperationPrefix.size());
                operations::table().dispatch(operations::OperationCall(impl, *w, command, name, args), reply);
            });
            continue;
        }
        // The command and the reply are copied in, not moved, since both are needed below when the
        // handler returns false. If the handler had answered already, that rejection is dropped by
        // the reply.
        Invocation invocation{command, std::move(args), call.label, call.reply};
        if (!impl.config.invoke || !impl.config.invoke(*impl.self, std::move(invocation)))
            call.reply->reject(fmt::format("Command {} not found", command));
    }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Made before any check, so that every path out of here, refusals included, answers through
    // the same object. Returning TRUE tells WebKit the message is handled, although the answer may
    // come much later.
    auto answer = std::make_shared<PageReply>(w->impl, reply, jsc_value_get_context(value));
    // The relay runs in the top frame of our own pages only; check the page all the same.
    if (!is_own_page(webkit_web_view_get_uri(w->view))) {
        answer->reject("Calls are accepted from the program's own pages only");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        answer->reject("Malformed call");
        return TRUE;
    }
    w->impl->take_in(Shell::Impl::Intake{w->label, take_string(jsc_value_to_string(value)), answer});
    return TRUE;
}

// Sends nothing to a page that has not asked for the event. Name and payload are bound as string
// arguments, so their text is not run as script; the page parses the payload itself.
void deliver(Window& w, std::string_view event, const std::string& payload) {
    if (w.listened.find(event) == w.listened.end()) return;
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(std::string(event).c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    call_page_function(w.view, kDispatchEventBody, g_variant_builder_end(&builder));
}

}  // namespace

// The signal is connected before the handler is registered, so no message can arrive unheard. The
// detail after "::" has to equal kMessageHandler. The signal keeps the address of `w`, so the
// Window must stay where it is while its content manager can emit.
void Shell::Impl::install_bridge(Window& w) {
    add_bridge_scripts(w);
    g_signal_connect(w.content, "script-message-with-reply-received::lwipc", G_CALLBACK(&on_script_message), &w);
    webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kMessageHandler, kBridgeWorld);
}

// Scripts run in the order they are added, at document start and so ahead of the page's own. The
// test script comes first and therefore sees the page before the bridge exists. A null world means
// the page's own world; the relay alone goes into the isolated one.
void Shell::Impl::add_bridge_scripts(Window& w) {
    const char* allow[] = {"larkwhistle://*/*", nullptr};
    auto add_script = [&](std::string_view source, const char* world) {
        std::string text(source);
        WebKitUserScript* script =
            world ? webkit_user_script_new_for_world(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allow, nullptr)
                  : webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(w.content, script);
        webkit_user_script_unref(script);
    };
    if (!config.page_script_for_tests.empty()) add_script(config.page_script_for_tests, nullptr);
    add_script(label_script(w.label), nullptr);
    add_script(kPageBridgeScript, nullptr);
    add_script(kRelayScript, kBridgeWorld);
}

void Shell::Impl::take_in(Intake call) {
    {
        std::lock_guard lock(intake_mutex);
        // The thread starts with the first call. It may run at once, but it blocks on the mutex
        // held here until the call is in the queue.
        if (!intake_thread.joinable())
            intake_thread = std::thread([this] {
                set_thread_name("ipc-intake");
                read_calls(*this);
            });
        intake.push_back(std::move(call));
    }
    intake_ready.notify_one();
}

void Shell::Impl::stop_intake() {
    {
        // Set under the lock, so the reader cannot test the flag, miss the change and then sleep
        // through the notification.
        std::lock_guard lock(intake_mutex);
        intake_stopping = true;
    }
    intake_ready.notify_all();
    // Joined with the mutex released, because the reader needs it to drain the queue. Calling this
    // on the intake thread itself would make the thread wait for itself.
    if (intake_thread.joinable()) intake_thread.join();
}

void Shell::Impl::emit_all(std::string_view event, const Json& payload) {
    std::string text = dump(payload);
    for (auto& [label, window] : windows) deliver(*window, event, text);
}

void Shell::Impl::emit_one(std::string_view label, std::string_view event, const Json& payload) {
    if (Window* w = find(label)) deliver(*w, event, dump(payload));
}

// Where emit_one loses an event the page does not listen to yet, this keeps its encoded text in
// `held` until release_held is called for that name. An unknown label still loses it.
void Shell::Impl::emit_when_listening(std::string_view label, std::string_view event, const Json& payload) {
    Window* w = find(label);
    if (!w) return;
    if (w->listened.contains(event))
        deliver(*w, event, dump(payload));
    else
        w->held.emplace_back(std::string(event), dump(payload));
}

// Expects the event to be in `listened` already: deliver drops anything else, and the entries have
// left `held` by then. With a1, b1, a2 held and "a" released, the partition gives b1, a1, a2; b1
// stays and a1, a2 go out in the order they came.
void Shell::Impl::release_held(Window& w, std::string_view event) {
    auto first = std::stable_partition(w.held.begin(), w.held.end(),
                                       [&](const auto& entry) { return entry.first != event; });
    std::vector<std::pair<std::string, std::string>> due(std::make_move_iterator(first),
                                                         std::make_move_iterator(w.held.end()));
    w.held.erase(first, w.held.end());
    for (const auto& [name, payload] : due) deliver(w, name, payload);
}

// ---- Shell ------------------------------------------------------------------

void Shell::emit(std::string_view event, const Json& payload) {
    // On the GUI thread the event goes out before this returns. From elsewhere the views are
    // copied into strings, as the caller's text may be gone when the job runs.
    if (impl_->on_gui_thread()) return impl_->emit_all(event, payload);
    impl_->post([impl = impl_.get(), event = std::string(event), payload] { impl->emit_all(event, payload); });
}

void Shell::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    if (impl_->on_gui_thread()) return impl_->emit_one(label, event, payload);
    impl_->post([impl = impl_.get(), label = std::string(label), event = std::string(event), payload] {
        impl->emit_one(label, event, payload);
    });
}

void Shell::emit_to_when_listening(std::string_view label, std::string_view event, const Json& payload) {
    if (impl_->on_gui_thread()) return impl_->emit_when_listening(label, event, payload);
    impl_->post([impl = impl_.get(), label = std::string(label), event = std::string(event), payload] {
        impl->emit_when_listening(label, event, payload);
    });
}

// Blocks the caller while the GUI thread runs the script, so it has to be called from another
// thread. `body` is the body of an async function: it may await, and it needs a return statement
// to give a value back.
Result<Json> Shell::evaluate(std::string_view label, std::string_view body, std::chrono::milliseconds limit) {
    using Promise = std::shared_ptr<std::promise<Result<Json>>>;
    // Shared, because the caller may give up at the limit while the script is still running; the
    // late callback then sets a promise nobody reads any more.
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    bool posted = impl_->post([impl = impl_.get(), label = std::string(label), body = std::string(body), promise] {
        Window* w = impl->find(label);
        if (!w) return promise->set_value(Error::format("No window {}", label));
        webkit_web_view_call_async_javascript_function(
            w->view, body.c_str(), gssize(body.size()), nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                // Takes back the heap copy passed as user data, so it is freed on the failure path
                // as well as on success.
                std::unique_ptr<Promise> promise(static_cast<Promise*>(data));
                GError* error = nullptr;
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    (*promise)->set_value(Error(error ? error->message : "The script failed"));
                    if (error) g_error_free(error);
                    return;
                }
                // Undefined has no JSON form, so a script that returns nothing gives null. Text
                // that cannot be parsed gives null too, since the parser is told not to throw.
                std::string text = jsc_value_is_undefined(value) ? "null" : take_string(jsc_value_to_json(value, 0));
                g_object_unref(value);
                Json parsed = Json::parse(text, nullptr, false);
                (*promise)->set_value(parsed.is_discarded() ? Json() : std::move(parsed));
            },
            new Promise(promise));
    });
    if (!posted) return Error("The window shell has stopped");
    // The limit covers the time spent queued for the GUI thread as well as the script's own run.
    // Running out of it does not stop the script.
    if (future.wait_for(limit) != std::future_status::ready) return Error("The script did not finish in time");
    return future.get();
}

}  // namespace lw::shell
