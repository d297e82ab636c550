// mailto: links from the command line, a second launch or a message: each
// becomes the event `mailto-requested` for the main window.
#pragma once

#include "app_handle.hpp"
#include "event.hpp"
#include "storage/config/fields.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::desktop::mailto {

// The payload of `mailto-requested`; every field a text, empty when the link has none.
struct MailtoRequest {
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string body;

    friend bool operator==(const MailtoRequest&, const MailtoRequest&) = default;
};

// A mailto link handed to the program, for the main window's composer.
inline constexpr Event<MailtoRequest> kMailtoRequested{"mailto-requested"};

// The first argument after the program's path that begins with "mailto:"
// (any letter case, surrounding white space ignored), as given.
std::optional<std::string> from_arguments(const std::vector<std::string>& arguments);

// "a, b" when both have more than white space; else the one that has, else `first`.
std::string join(const std::string& first, const std::string& second);

// Nothing when `link` is not a mailto: link.
std::optional<MailtoRequest> parse(std::string_view link);

// Brings "main" forward and sends it `mailto-requested`. A page that does
// not listen to the event yet receives it as soon as it does, so a link
// given at start-up is not lost to a slow page. Without a window "main",
// every window gets the event. Never fails.
void deliver(AppHandle& app, std::string_view link);

}  // namespace lw::desktop::mailto

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<desktop::mailto::MailtoRequest> = record("MailtoRequest",
    required("to", &desktop::mailto::MailtoRequest::to),
    required("cc", &desktop::mailto::MailtoRequest::cc),
    required("bcc", &desktop::mailto::MailtoRequest::bcc),
    required("subject", &desktop::mailto::MailtoRequest::subject),
    required("body", &desktop::mailto::MailtoRequest::body));

}  // namespace lw::storage::config
