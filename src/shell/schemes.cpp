// Custom schemes: the program's own pages ("larkwhistle://localhost/"),
// served from the embedded assets with their security policy, and the
// schemes the back end registers, whose handlers may answer later from any
// thread. Also where a window's page may navigate: a link to a handling
// scheme goes to its handler, the web goes nowhere.
#include "base/log.hpp"
#include "shell/impl.hpp"

#include <libsoup/soup.h>

#include <atomic>

namespace lw::shell {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::shell";

// Builds WebKit's response object from ours and completes the request with it. Must run on the GUI
// thread, and once for a request; Responder sees to both for the handlers' answers.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& response) {
    // g_bytes_new copies the body, so the stream does not depend on the response after this
    // returns.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, gint64(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, guint(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appended, not replaced, so a name given twice is sent twice.
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Takes over the headers, which is why they are not freed below with the rest.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    // The request keeps what it still needs by references of its own; these are only ours.
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Answers a request once, from any thread; a responder dropped unanswered fails it.
class Responder : public SchemeResponder {
public:
    // Shares the request, since a handler may answer long after on_scheme_request has returned.
    Responder(Shell::Impl* impl, WebKitURISchemeRequest* request)
        : impl_(impl), request_(GRef<WebKitURISchemeRequest>::share(request)) {}
    ~Responder() override {
        // exchange marks the request as answered and tells whether it already was. Without this
        // answer the page's load would stay pending.
        if (!answered_.exchange(true))
            deliver(SchemeResponse{.status = 500, .mime_type = "text/plain", .headers = {}, .body = "No response"});
        // The handler may drop the responder on any thread, but the reference to a WebKit object
        // has to be let go on the GUI thread. It is moved out last, as deliver above still copies
        // it.
        release_on_gui_thread(*impl_->self, std::move(request_));
    }
    void respond(SchemeResponse response) override {
        // Of two threads answering at once, only one sees false here; the other's response is
        // dropped.
        if (answered_.exchange(true)) return;
        deliver(std::move(response));
    }

private:
    void deliver(SchemeResponse response) {
        // The job holds its own reference to the request and the response by value, so the
        // responder may be gone by the time it runs.
        auto job = [request = request_, response = std::move(response)]() { finish(request.get(), response); };
        // WebKit may only be called on the GUI thread: already there, the answer goes out at once,
        // otherwise it is posted.
        if (impl_->on_gui_thread())
            job();
        else
            impl_->post(std::move(job));
    }

    Shell::Impl* impl_;
    GRef<WebKitURISchemeRequest> request_;
    std::atomic<bool> answered_{false};
};

void serve_own_page(Shell::Impl& impl, WebKitURISchemeRequest* request, std::string_view path) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // An address of the own scheme outside the own origin gets a 404 and the assets are not asked.
    if (!is_own_page(uri.data())) {
        finish(request, SchemeResponse{.status = 404, .mime_type = "text/plain", .headers = {}, .body = "Not found"});
        return;
    }
    context::ServedAsset served = impl.assets.serve(path);
    SchemeResponse response{
        .status = served.status, .mime_type = served.mime_type, .headers = {}, .body = std::move(served.body)};
    // The policy comes with the served asset; when there is none, the header is left out rather
    // than sent empty.
    if (!served.content_security_policy.empty())
        response.headers.emplace_back("Content-Security-Policy", served.content_security_policy);
    // Lets WebKit keep a copy but makes it check back before using it again.
    response.headers.emplace_back("Cache-Control", "no-cache");
    finish(request, response);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    Shell::Impl* impl = entry->impl;
    const char* path = webkit_uri_scheme_request_get_path(request);
    // An entry without a handler is how register_schemes marks the program's own scheme.
    if (!entry->registration.handler) {
        serve_own_page(*impl, request, path ? path : "/");
        return;
    }
    SchemeRequest out;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) out.method = method;
    out.uri = webkit_uri_scheme_request_get_uri(request);
    // A handler sees a missing path as empty, while the own pages take it as "/".
    out.path = path ? path : "";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        // Runs through the headers before it returns, so passing the address of the local request
        // is sound; names and values are copied into it.
        soup_message_headers_foreach(
            headers,
            +[](const char* name, const char* value, gpointer data) {
                static_cast<SchemeRequest*>(data)->headers.emplace_back(name, value);
            },
            &out);
    }
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        char buffer[16384];
        gsize read = 0;
        // Each read fills the buffer unless the body ends: 40000 bytes come as 16384, 16384 and
        // 7232, and the short one ends the loop. A body of exactly 16384 ends with a read of 0.
        while (g_input_stream_read_all(body, buffer, sizeof buffer, &read, nullptr, nullptr) && read > 0) {
            out.body.append(buffer, read);
            if (read < sizeof buffer) break;
        }
        // WebKit hands over a reference with the body, so it is released here.
        g_object_unref(body);
    }
    // The label stays empty when the view belongs to no known window.
    if (Window* w = impl->find(webkit_uri_scheme_request_get_web_view(request))) out.window_label = w->label;
    // Resource loads (images, fonts, media, fetches) are never navigations the user started;
    // navigations to a handling scheme are taken in decide-policy and never get here.
    out.user_navigation = false;
    // The handler may keep the responder and answer later; if it lets go without answering, the
    // destructor sends the 500.
    entry->registration.handler(*impl->self, std::move(out), std::make_shared<Responder>(impl, request));
}

// Gives the first entry with that scheme, or null when none is registered. The entry stays owned
// by the shell.
const SchemeEntry* scheme_entry(const Shell::Impl& impl, std::string_view scheme) {
    for (const auto& entry : impl.scheme_entries)
        if (entry->registration.scheme == scheme) return entry.get();
    return nullptr;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // Responses carry no navigation action, so the cast below would not fit them. FALSE leaves
    // them to WebKit.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string scheme = uri ? take_string(g_uri_parse_scheme(uri)) : std::string();
    // The own scheme has an entry too, but no handler and no navigation flag, so its pages pass by
    // this branch and load in the window.
    if (const SchemeEntry* entry = scheme_entry(*w->impl, scheme);
        entry && entry->registration.handles_navigation && entry->registration.handler) {
        SchemeRequest request;
        request.uri = uri;
        // If the address does not parse, the path stays empty and the handler still gets the full
        // address.
        GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
        if (parsed) {
            request.path = g_uri_get_path(parsed);
            g_uri_unref(parsed);
        }
        request.window_label = w->label;
        // Tells a navigation the user set off, such as a click, from one a script started.
        request.user_navigation = webkit_navigation_action_is_user_gesture(action);
        // A navigation has no request waiting for a body, so whatever the handler responds is
        // thrown away.
        struct Discard : SchemeResponder {
            void respond(SchemeResponse) override {}
        };
        entry->registration.handler(*w->impl->self, std::move(request), std::make_shared<Discard>());
        // The window stays on its present page; TRUE tells WebKit the decision has been made.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The windows show the program's own pages only; the web is opened by the back end.
    if (scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ftp") {
        LW_DEBUG("Refused a navigation of window {} to a {} address", w->label, scheme);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Leaves the decision to WebKit, which by default goes ahead. The program's own pages come
    // through here.
    return FALSE;
}

}  // namespace

bool is_own_page(const char* uri) {
    if (uri == nullptr) return false;
    std::string_view text(uri);
    return text.starts_with(kOwnOrigin) && (text.size() == kOwnOrigin.size() || text[kOwnOrigin.size()] == '/');
}

// Registers the own scheme and then the configured ones with the web context, all through the same
// callback, which tells them apart by the entry it is given.
void Shell::Impl::register_schemes() {
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    auto add_scheme = [&](SchemeRegistration registration) {
        // Copied first, because the next line moves the registration away.
        const std::string name = registration.scheme;
        auto& entry = scheme_entries.emplace_back(new SchemeEntry{this, std::move(registration)});
        // WebKit keeps the bare entry pointer and no destroy callback is given, so the entry must
        // stay alive and in place for as long as requests can come. Each is allocated on its own,
        // so adding more does not move it.
        webkit_web_context_register_uri_scheme(web_context, name.c_str(), &on_scheme_request, entry.get(), nullptr);
        // Secure keeps its content from being blocked as mixed content; CORS enabled lets pages of
        // another origin send it cross-origin requests, such as fetches.
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    };
    // The null handler sends requests to serve_own_page, and false keeps navigations to own pages
    // in the window.
    add_scheme(SchemeRegistration{std::string(kOwnScheme), nullptr, false});
    for (const SchemeRegistration& registration : config.schemes) add_scheme(registration);
}

// The handler gets the window's address, so the Window must not move or go while its view can
// still emit the signal.
void Shell::Impl::connect_navigation_policy(Window& w) {
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(&on_decide_policy), &w);
}

}  // namespace lw::shell
