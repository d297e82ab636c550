/*
 * Turns a mailto: link into the event that fills the composer. from_arguments picks a link out of
 * a command line, parse splits it into a MailtoRequest, and deliver parses, brings the main window
 * forward and sends the result. A link that does not parse is logged and dropped there.
 */
#include "desktop/mailto.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "percent.hpp"
#include "utf8.hpp"

namespace lw::desktop::mailto {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::commands::mailto";
constexpr std::string_view kScheme = "mailto:";

bool has_scheme(std::string_view text) {
    text = utf8::trim(text);
    return text.size() >= kScheme.size() && ascii::iequals(text.substr(0, kScheme.size()), kScheme);
}

bool blank(const std::string& text) { return utf8::trim(text).empty(); }

}  // namespace

std::optional<std::string> from_arguments(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (has_scheme(arguments[i])) return arguments[i];
    return std::nullopt;
}

std::string join(const std::string& first, const std::string& second) {
    if (!blank(first) && !blank(second)) return first + ", " + second;
    if (!blank(second)) return second;
    return first;
}

std::optional<MailtoRequest> parse(std::string_view link) {
    link = utf8::trim(link);
    if (!has_scheme(link)) return std::nullopt;
    std::string_view rest = link.substr(kScheme.size());
    std::size_t question = rest.find('?');
    std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    MailtoRequest request;
    // The link is split before anything is decoded, here and below, so an encoded "%26" or "%3F"
    // stays part of its text instead of dividing it. With no "?", `question` is npos and the whole
    // rest is taken.
    request.to = percent::decode(rest.substr(0, question));
    // "mailto:a?to=b&subject=Hi" gives `to` "a, b" and `subject` "Hi". Pieces that are empty or
    // lack "=" are skipped, and unknown keys are ignored.
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        std::size_t equals = piece.find('=');
        if (piece.empty() || equals == std::string_view::npos) continue;
        std::string key = ascii::lower(utf8::trim(piece.substr(0, equals)));
        std::string value = percent::decode(piece.substr(equals + 1));
        // Recipients add up over repeated keys, but a later subject or body replaces the earlier
        // one.
        if (key == "to") request.to = join(request.to, value);
        else if (key == "cc") request.cc = join(request.cc, value);
        else if (key == "bcc") request.bcc = join(request.bcc, value);
        else if (key == "subject") request.subject = std::move(value);
        else if (key == "body") request.body = std::move(value);
    }
    return request;
}

void deliver(AppHandle& app, std::string_view link) {
    auto request = parse(link);
    if (!request) {
        LW_WARN("Ignoring an argument that is not a mailto link");
        return;
    }
    LW_INFO("Opening a message from a mailto link");
    if (!app.has_window("main")) {
        emit_event(app, kMailtoRequested, *request);
        return;
    }
    (void)app.show_window("main");
    (void)app.unminimize_window("main");
    (void)app.focus_window("main");
    emit_event_to_when_listening(app, "main", kMailtoRequested, *request);
}

}  // namespace lw::desktop::mailto
