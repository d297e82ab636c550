/*
 * Finds the IMAP and SMTP servers of an email address by asking URLs on its domain in turn.
 * discover() picks the login and builds the fetch function; discover_with() runs a queue of URLs
 * through it, and parse_response() turns each reply into settings, a redirect or an error.
 * fetch_one() rewrites an HTTP redirect as a small XML reply, so both kinds of redirect meet the
 * same checks in the loop. A URL that fails moves the loop on to the next one, while a redirect
 * off the home domain or settings without encryption end the lookup.
 */
#include "email/autodiscover.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base64.hpp"
#include "http/client.hpp"
#include "http/url.hpp"
#include "storage/config/record_form.hpp"
#include "utf8.hpp"

#include <glib.h>
#include <libxml/xmlreader.h>

#include <charconv>
#include <deque>
#include <memory>
#include <mutex>

namespace lw::email::autodiscover {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::email::autodiscover";

// request_body() names this schema as the namespace of the request and the next one as the form of
// answer it accepts. Replies are not checked against either, since AnswerReader goes by element
// names alone.
constexpr std::string_view kRequestSchema = "http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006";
constexpr std::string_view kResponseSchema =
    "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a";
// The hosted service's consumer mail domain and its business-suite domain,
// whose servers take OAuth2 rather than a password.
constexpr std::string_view kConsumerDomain = "outlook.com";
constexpr std::string_view kBusinessSuffix = "office365.com";

// decide() falls back on this when a reply was readable but held no redirect, no complete pair of
// servers and no message from the server.
constexpr std::string_view kNoImapSmtp =
    "The server answered, but did not offer IMAP and SMTP. Exchange can be configured with those switched off, in "
    "which case the server's administrator has to turn them on.";

using Json = nlohmann::ordered_json;

// ----------------------------------------------------------------- reading

std::string_view local_name(std::string_view name) {
    // Cuts at the first colon, so "a:Protocol" and "Protocol" are read alike. The prefix is the
    // sender's choice and is not looked up.
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// from_chars accepts no leading plus, so one is dropped first. The whole text has to be a number
// up to 65535: "+993" gives 993, while "993x", "70000" and "" give nothing, and server_config()
// then uses its default port.
std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
    return uint16_t(value);
}

// Collects an answer from the start, text and end events that parse_response() passes on. stack_
// holds the open elements, innermost last, and current_ is set while a Protocol section is open;
// text goes to that section, or else to the answer as a whole. A value counts by the name of the
// element directly around it, not by the path to it.
class AnswerReader {
public:
    void start(std::string_view name) {
        std::string local(local_name(name));
        if (ascii::iequals(local, "Protocol")) current_.emplace();
        stack_.push_back(std::move(local));
    }

    void end() {
        if (stack_.empty()) return;
        // A section joins protocols_ at its end tag, so decide() sees finished sections in
        // document order.
        if (ascii::iequals(stack_.back(), "Protocol") && current_) {
            protocols_.push_back(std::move(*current_));
            current_.reset();
        }
        stack_.pop_back();
    }

    void text(std::string_view raw) {
        if (stack_.empty()) return;
        // Text that is blank once trimmed sets nothing, so an element holding only spaces leaves
        // its field unset and the defaults in server_config() apply.
        const std::string value(utf8::trim(raw));
        if (value.empty()) return;
        const std::string top = ascii::lower(stack_.back());
        if (current_) {
            // Inside a section the last value wins. Type and encryption are upper-cased because
            // decide() and server_config() compare them with upper-case literals. For ssl, a value
            // other than "on" counts as off.
            if (top == "type") current_->type = ascii::upper(value);
            else if (top == "server") current_->server = value;
            else if (top == "port") current_->port = parse_port(value);
            else if (top == "ssl") current_->ssl = ascii::iequals(value, "on");
            else if (top == "encryption") current_->encryption = ascii::upper(value);
            else if (top == "loginname") current_->login_name = value;
            return;
        }
        // Outside sections the first value wins, the reverse of the rule above, so a later element
        // of the same name does not replace a redirect or message already read.
        auto first = [&](std::optional<std::string>& slot) {
            if (!slot) slot = value;
        };
        if (top == "message") first(message_);
        else if (top == "displayname") first(display_name_);
        else if (top == "redirecturl") first(redirect_url_);
        else if (top == "redirectaddr") first(redirect_address_);
    }

    // The order of the tests is the ranking: a redirect outranks settings in the same answer, a
    // URL outranks an address, and a complete pair of servers outranks the server's message. With
    // IMAP alone the answer is an error, worded by the server if it sent a message.
    Answer decide() const {
        if (redirect_url_) return RedirectUrl{*redirect_url_};
        if (redirect_address_) return RedirectAddress{*redirect_address_};
        auto first_of = [&](std::string_view type) -> const Protocol* {
            // Sections without a server name are passed over, so an empty IMAP section does not
            // hide a filled one after it.
            for (const Protocol& p : protocols_)
                if (p.type == type && !p.server.empty()) return &p;
            return nullptr;
        };
        const Protocol* imap = first_of("IMAP");
        const Protocol* smtp = first_of("SMTP");
        // 993 and 587 stand in when a section names no port. If the section says nothing of
        // encryption either, server_config() turns them into tls and starttls.
        if (imap && smtp) return ExchangeSettings{server_config(*imap, 993), server_config(*smtp, 587), display_name_};
        if (message_) return Error::format("The server refused the request: {}", *message_);
        return Error(std::string(kNoImapSmtp));
    }

private:
    std::vector<std::string> stack_;
    std::vector<Protocol> protocols_;
    std::optional<Protocol> current_;
    std::optional<std::string> message_, display_name_, redirect_url_, redirect_address_;
};

struct ReaderFault {
    std::optional<std::string> text;
};

// libxml2 calls this with the ReaderFault that parse_response() registered. The first fatal error
// is kept and later ones are ignored; its text is copied because the error structure belongs to
// the library.
void note_fault(void* data, xmlErrorPtr error) {
    auto* fault = static_cast<ReaderFault*>(data);
    // Only what ends the reading: an undeclared namespace prefix, say, does not.
    if (fault->text || error == nullptr || error->level < XML_ERR_FATAL) return;
    fault->text = std::string(utf8::trim(error->message ? error->message : "unknown error"));
}

// ----------------------------------------------------------------- the request

std::string reason_phrase(long status) {
    // 401 and the 2xx and 3xx codes are missing because fetch_one() deals with them before it asks
    // for a phrase. An empty result makes it use the response's own status text.
    switch (status) {
    case 400: return "Bad Request";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    default: return "";
    }
}

bool plain_visible_ascii(std::string_view text) {
    // Both bounds are exclusive, so space (0x20) and DEL (0x7F) fail. Bytes from 0x80 up fail
    // whether char is signed or not.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}

// The charset parameter of a Content-Type value, if any.
std::optional<std::string> charset_of(std::string_view content_type) {
    // The lower-cased copy serves to find the parameter; the value is cut from the original at the
    // same offset, 8 being the length of "charset=". From text/xml; charset="ISO-8859-1"; x=y the
    // steps below cut out the quoted name and then drop its quotes.
    const std::string lower = ascii::lower(content_type);
    size_t at = lower.find("charset=");
    if (at == std::string::npos) return std::nullopt;
    std::string_view value = std::string_view(content_type).substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = utf8::trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
}

// The body as UTF-8 text; bytes that do not decode are replaced.
std::string body_text(const http::Response& response) {
    const auto type = response.header("Content-Type");
    const auto charset = type ? charset_of(*type) : std::nullopt;
    if (!charset || ascii::iequals(*charset, "utf-8") || ascii::iequals(*charset, "utf8") ||
        ascii::iequals(*charset, "us-ascii"))
        return utf8::lossy(response.body);
    gsize written = 0;
    GError* error = nullptr;
    // The fallback string is U+FFFD in UTF-8. GLib returns null for a charset it does not know or
    // input that is invalid in it; the raw bytes are then read as UTF-8, so the parser still gets
    // text.
    gchar* converted = g_convert_with_fallback(response.body.data(), gssize(response.body.size()), "UTF-8",
                                               charset->c_str(), "\xEF\xBF\xBD", nullptr, &written, &error);
    if (converted == nullptr) {
        if (error) g_error_free(error);
        return utf8::lossy(response.body);
    }
    std::string out(converted, written);
    g_free(converted);
    return out;
}

// A coroutine, so it takes its arguments by value: they live in its own frame across the wait for
// the network, whatever happens to the closure that started it.
runtime::Task<Result<std::string>> fetch_one(std::shared_ptr<http::Client> client, std::string authorization,
                                             std::string url, std::string address) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = {{"Authorization", std::move(authorization)}, {"Content-Type", "text/xml; charset=utf-8"}};
    request.body = request_body(address);
    LW_CO_TRY(http::Response response, co_await client->send(std::move(request)));
    // Every 3xx status is taken as a redirect. A relative Location fails the scheme test below, as
    // there is no step that resolves it against the URL asked.
    if (response.status >= 300 && response.status <= 399) {
        auto location = response.header("Location");
        if (!location || !plain_visible_ascii(*location)) co_return Error("Redirected without saying where to");
        if (!location->starts_with("https://"))
            co_return Error("Redirected to a URL that is not HTTPS; not sending a password there");
        // In this form the target passes through parse_response() and the checks in
        // discover_with(), which keep the home domain rule and the redirect count. It is escaped
        // because a URL with an ampersand would not be well-formed XML.
        co_return fmt::format(
            "<Autodiscover><Response><Account><Action>redirectUrl</Action><RedirectUrl>{}</RedirectUrl></Account>"
            "</Response></Autodiscover>",
            escape_xml(*location));
    }
    if (response.status == 401)
        co_return Error("The server rejected the username and password. Exchange often wants DOMAIN\\username rather "
                        "than the email address.");
    if (response.status >= 200 && response.status <= 299) co_return body_text(response);
    const std::string phrase = reason_phrase(response.status);
    co_return Error::format("The server answered {}", phrase.empty() ? response.status_text()
                                                                     : fmt::format("{} {}", response.status, phrase));
}

// The host a redirect points at, lower-cased; nothing when it has none.
std::optional<std::string> host_of(std::string_view url) {
    auto parsed = http::Url::parse(url);
    if (!parsed.ok()) return std::nullopt;
    auto host = parsed->lookup_host();
    if (!host) return std::nullopt;
    // within() compares bytes, and domain_of() gives lower case, so the host has to be lower case
    // too.
    return ascii::lower(*host);
}

bool within(std::string_view host, std::string_view domain) {
    // The byte before the suffix has to be a dot. For "mail.example.com" and "example.com" that is
    // index 16 - 11 - 1 = 4, a dot, so it is within; for "myexample.com" index 1 is "y", so it is
    // not.
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

Error points_elsewhere(std::string_view domain) {
    return Error::format("The autodiscover service points to {}; confirm that domain before sending your password "
                         "there.",
                         domain);
}

// A server whose settings would send mail in the clear.
const ServerConfig* unencrypted(const ExchangeSettings& settings) {
    // The incoming server is tested first, so it is the one named when both lack encryption. The
    // pointer is into settings and lasts no longer than they do.
    if (settings.incoming.security == "none") return &settings.incoming;
    if (settings.outgoing.security == "none") return &settings.outgoing;
    return nullptr;
}

}  // namespace

Json to_json(const ExchangeSettings& settings) { return storage::config::json_with_nulls(settings); }

Result<std::string> domain_of(std::string_view address) {
    size_t at = address.rfind('@');
    if (at == std::string_view::npos || utf8::trim(address.substr(at + 1)).empty())
        return Error::format("{} is not an email address", address);
    std::string_view domain = utf8::trim(address.substr(at + 1));
    // candidate_urls() pastes the domain into a URL, where these characters would end the host or
    // change its meaning. A name without a dot, such as "localhost", is refused as well.
    if (domain.find('.') == std::string_view::npos || domain.find_first_of("/:\\@?#") != std::string_view::npos)
        return Error::format("{} is not a domain this can look up", domain);
    return ascii::lower(domain);
}

Result<std::vector<std::string>> candidate_urls(std::string_view address) {
    LW_TRY(std::string domain, domain_of(address));
    return std::vector<std::string>{fmt::format("https://autodiscover.{}/autodiscover/autodiscover.xml", domain),
                                    fmt::format("https://{}/autodiscover/autodiscover.xml", domain)};
}

std::string escape_xml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // One pass over the source, so the ampersand of a replacement is not escaped again.
        // Existing entities are not recognised: escaping a text twice changes it twice.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string request_body(std::string_view address) {
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Autodiscover xmlns=\"{}\">\n"
        "  <Request>\n"
        "    <EMailAddress>{}</EMailAddress>\n"
        "    <AcceptableResponseSchema>{}</AcceptableResponseSchema>\n"
        "  </Request>\n"
        "</Autodiscover>",
        kRequestSchema, escape_xml(address), kResponseSchema);
}

Answer parse_response(std::string_view text) {
    static std::once_flag initialised;
    // libxml2's global state has to be set up before parsers run on several threads. The first
    // caller does it while others wait.
    std::call_once(initialised, [] { xmlInitParser(); });
    // No XML_PARSE_NOENT, DTDLOAD, DTDATTR, DTDVALID or XINCLUDE: entities stay
    // references (ignored here), no DTD is read, and NONET keeps the reader
    // off the network whatever the document names.
    const int options = XML_PARSE_NONET;
    // The explicit "UTF-8" outranks an encoding named in the XML declaration. That is needed
    // because body_text() has already converted the reply, whatever its declaration still says.
    std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
        xmlReaderForMemory(text.data(), int(text.size()), nullptr, "UTF-8", options), &xmlFreeTextReader);
    if (!reader) return Error("The server's reply was not readable: the XML reader could not start");
    // The reader's own defaults, said again: no DTD is loaded and no entity
    // replaced, whatever the build's defaults are.
    for (int property : {XML_PARSER_LOADDTD, XML_PARSER_DEFAULTATTRS, XML_PARSER_VALIDATE, XML_PARSER_SUBST_ENTITIES})
        xmlTextReaderSetParserProp(reader.get(), property, 0);
    ReaderFault fault;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), note_fault, &fault);

    AnswerReader answer;
    int step = 0;
    // A read gives 1 for a node, 0 at the end of the document and a negative value on an error.
    while ((step = xmlTextReaderRead(reader.get())) == 1) {
        switch (xmlTextReaderNodeType(reader.get())) {
        case XML_READER_TYPE_ELEMENT: {
            const xmlChar* name = xmlTextReaderConstName(reader.get());
            answer.start(name ? reinterpret_cast<const char*>(name) : "");
            // The reader reports no end node for an empty element, so it is closed here. Otherwise
            // it would stay on the stack and take the text that follows.
            if (xmlTextReaderIsEmptyElement(reader.get()) == 1) answer.end();
            break;
        }
        case XML_READER_TYPE_END_ELEMENT: answer.end(); break;
        case XML_READER_TYPE_TEXT: {
            const xmlChar* value = xmlTextReaderConstValue(reader.get());
            if (value) answer.text(reinterpret_cast<const char*>(value));
            break;
        }
        default: break;  // CDATA, comments, processing instructions, the document type, entity references
        }
    }
    // A reply that breaks off or is malformed is refused as a whole, even if its settings had been
    // read by then.
    if (step < 0)
        return Error::format("The server's reply was not readable: {}", fault.text.value_or("unknown error"));
    return answer.decide();
}

ServerConfig server_config(const Protocol& protocol, uint16_t default_port) {
    ServerConfig out;
    out.host = protocol.server;
    out.port = protocol.port.value_or(default_port);
    // 465, 993 and 995 are the ports where TLS starts with the first byte. Others begin in the
    // clear and upgrade, so 143 and 587 give starttls.
    auto by_port = [&] { return out.port == 465 || out.port == 993 || out.port == 995 ? "tls" : "starttls"; };
    // A known Encryption value outranks SSL. Otherwise SSL decides and counts as on when absent:
    // port 993 with neither field gives tls, port 587 starttls, and SSL off gives none, which
    // discover_with() refuses.
    const std::string& encryption = protocol.encryption.value_or("");
    if (encryption == "SSL" || encryption == "TLS")
        out.security = "tls";
    else if (encryption == "NONE")
        out.security = "none";
    else if (encryption == "AUTO")
        out.security = by_port();
    else
        out.security = protocol.ssl.value_or(true) ? by_port() : "none";
    const std::string host = ascii::lower(out.host);
    const bool hosted = host == kConsumerDomain || host.ends_with("." + std::string(kConsumerDomain)) ||
                        host.ends_with(kBusinessSuffix);
    out.auth = hosted ? "oauth2" : "password";
    if (protocol.login_name) {
        std::string_view login = utf8::trim(*protocol.login_name);
        if (!login.empty()) out.username = std::string(login);
    }
    return out;
}

runtime::Task<Result<ExchangeSettings>> discover_with(std::string address, Fetch fetch) {
    address = std::string(utf8::trim(address));
    LW_CO_TRY(std::vector<std::string> candidates, candidate_urls(address));
    // home stays the same for the whole lookup. Redirects change address but are still measured
    // against the first domain, so a chain of them cannot drift away step by step.
    LW_CO_TRY(const std::string home, domain_of(address));
    std::deque<std::string> queue(candidates.begin(), candidates.end());
    int redirects = 0;
    std::optional<Error> last;
    while (!queue.empty()) {
        const std::string url = queue.front();
        queue.pop_front();
        auto text = co_await fetch(url, address);
        if (!text.ok()) {
            LW_DEBUG("Autodiscover: {} did not answer: {}", url, text.error().full());
            last = std::move(text).error();
            continue;
        }
        Answer answer = parse_response(*text);
        if (auto* failure = std::get_if<Error>(&answer)) {
            LW_DEBUG("Autodiscover: {} answered with something unusable: {}", url, failure->full());
            last = std::move(*failure);
            continue;
        }
        if (auto* settings = std::get_if<ExchangeSettings>(&answer)) {
            // Ends the lookup instead of trying the next candidate, so the user hears which server
            // lacks encryption.
            if (const ServerConfig* plain = unencrypted(*settings))
                co_return Error::format("The autodiscover service offers {}:{} without encryption; fill in the "
                                        "servers by hand if that is really wanted.",
                                        plain->host, plain->port);
            co_return std::move(*settings);
        }
        // Both kinds of redirect share this count. With a limit of 5 the fifth is followed and the
        // sixth ends the lookup, which also stops servers that point at each other.
        if (++redirects > kMaxRedirects) co_return Error("Autodiscover redirected too many times");
        if (auto* redirect = std::get_if<RedirectUrl>(&answer)) {
            if (!redirect->url.starts_with("https://"))
                co_return Error("Autodiscover was redirected to a URL that is not HTTPS, and a password will not be "
                                "sent over an unencrypted connection");
            auto host = host_of(redirect->url);
            if (!host) co_return Error("Redirected without saying where to");
            if (!within(*host, home)) co_return points_elsewhere(*host);
            LW_DEBUG("Autodiscover: {} redirected to {}", url, redirect->url);
            // The target is asked next, ahead of the candidates still queued. If it fails, the
            // loop goes on with those.
            queue.push_front(redirect->url);
            continue;
        }
        const std::string next = std::get<RedirectAddress>(answer).address;
        LW_CO_TRY(std::vector<std::string> next_candidates, candidate_urls(next));
        LW_CO_TRY(const std::string next_domain, domain_of(next));
        if (!within(next_domain, home)) co_return points_elsewhere(next_domain);
        LW_DEBUG("Autodiscover: {} redirected to address {}", url, next);
        // The queue is replaced, since the URLs left in it were built for the old address. Later
        // requests name the new address in their body too.
        queue.assign(next_candidates.begin(), next_candidates.end());
        address = std::string(utf8::trim(next));
    }
    // last is the error of the most recent URL that failed; earlier ones are found in the debug
    // log.
    co_return last.value_or(Error("Autodiscover found nothing to ask"));
}

Result<Fetch> https_fetch(std::string login, std::string password) {
    http::ClientOptions options;
    options.total_limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
    // Limits the client itself to HTTPS, apart from the scheme checks made on redirects.
    options.protocols = "https";
    LW_TRY(http::Client client, http::Client::build(std::move(options)));
    auto shared = std::make_shared<http::Client>(std::move(client));
    std::string authorization = "Basic " + base64::encode(login + ":" + password);
    // std::function needs a closure it can copy. The shared pointer lets the copies and the
    // running requests use one client and keeps it alive for them.
    return Fetch([shared, authorization](std::string url, std::string address) {
        return fetch_one(shared, authorization, std::move(url), std::move(address));
    });
}

runtime::Task<Result<ExchangeSettings>> discover(std::string email, std::optional<std::string> username,
                                                 std::string password) {
    // A blank user name counts as none, so "  " signs in with the address. The address goes on
    // untrimmed because discover_with() trims it.
    std::string login(utf8::trim(username.value_or("")));
    if (login.empty()) login = std::string(utf8::trim(email));
    LW_CO_TRY(Fetch fetch, https_fetch(std::move(login), std::move(password)));
    co_return co_await discover_with(std::move(email), std::move(fetch));
}

}  // namespace lw::email::autodiscover
