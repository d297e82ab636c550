// Exchange Autodiscover: asks a mail domain's Autodiscover service, in the
// plain-XML form of the protocol over HTTPS with Basic authentication, for
// the IMAP and SMTP servers of an address.
//
// The password goes only to the address's own domain (and its subdomains)
// and only over HTTPS: a redirect anywhere else ends the lookup and names
// the target, so the user can confirm it first. Settings that would switch
// encryption off are reported, not returned. At most 5 redirects are
// followed; each request may take 10 seconds in all.
#pragma once

#include "base/error.hpp"
#include "runtime.hpp"
#include "storage/config/account.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lw::email::autodiscover {

using storage::config::ServerConfig;

inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::seconds kRequestLimit{10};

struct ExchangeSettings {
    ServerConfig incoming;  // IMAP
    ServerConfig outgoing;  // SMTP
    std::optional<std::string> display_name;

    friend bool operator==(const ExchangeSettings&, const ExchangeSettings&) = default;
};
nlohmann::ordered_json to_json(const ExchangeSettings& settings);

// One `Protocol` section of an answer.
struct Protocol {
    std::string type;  // upper case
    std::string server;
    std::optional<uint16_t> port;
    std::optional<bool> ssl;
    std::optional<std::string> encryption;  // upper case
    std::optional<std::string> login_name;
};

struct RedirectUrl {
    std::string url;
};
struct RedirectAddress {
    std::string address;
};
// What one answer says: settings, a redirect, or why it is of no use.
using Answer = std::variant<ExchangeSettings, RedirectUrl, RedirectAddress, Error>;

// The lower-cased domain of an address: the part after its last "@",
// trimmed. Errors: "{} is not an email address", "{} is not a domain this
// can look up".
Result<std::string> domain_of(std::string_view address);
// https://autodiscover.<domain>/autodiscover/autodiscover.xml, then
// https://<domain>/autodiscover/autodiscover.xml.
Result<std::vector<std::string>> candidate_urls(std::string_view address);

std::string escape_xml(std::string_view text);
// The POX request for an address.
std::string request_body(std::string_view address);

// Reads an answer with libxml2's pull reader: no DTD is loaded, no entity
// is expanded and nothing is fetched from the network.
Answer parse_response(std::string_view text);
// The server of a section, with `default_port` when it names none.
ServerConfig server_config(const Protocol& protocol, uint16_t default_port);

// Fetches one candidate URL for the current address: the answer's text, or
// why the request failed.
using Fetch = std::function<runtime::Task<Result<std::string>>(std::string url, std::string address)>;

// The lookup loop over the candidates of `address`, following redirects.
runtime::Task<Result<ExchangeSettings>> discover_with(std::string address, Fetch fetch);

// The request step over HTTPS with the given login for Basic authentication:
// POST, no automatic redirects (a Location becomes a redirect answer).
Result<Fetch> https_fetch(std::string login, std::string password);

// The whole lookup: the login is `username` trimmed when not blank, else
// the address trimmed; the password is sent as typed.
runtime::Task<Result<ExchangeSettings>> discover(std::string email, std::optional<std::string> username,
                                                 std::string password);

}  // namespace lw::email::autodiscover

namespace lw::storage::config {

template <>
inline constexpr auto fields_of<email::autodiscover::ExchangeSettings> = record("ExchangeSettings",
    required("incoming", &email::autodiscover::ExchangeSettings::incoming),
    required("outgoing", &email::autodiscover::ExchangeSettings::outgoing),
    optional("displayName", &email::autodiscover::ExchangeSettings::display_name));

}  // namespace lw::storage::config
