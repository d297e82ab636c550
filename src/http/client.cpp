/*
 * Sends HTTP requests through libcurl and looks up host names. A Client owns one curl handle,
 * configured once by build and used again for each request. The send call moves the work to a
 * blocking pool, where perform sets the request's options, runs the transfer and turns the outcome
 * into a Response or an Error. While it runs, the two callbacks fill a Transfer on perform's stack
 * and can stop it early. When pins are given, requests go only to the pinned hosts and ports, and
 * curl is told their addresses beforehand.
 */
#include "http/client.hpp"

#include "base/ascii.hpp"
#include "http/url.hpp"

#include <asio/ip/tcp.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>

#include <charconv>
#include <mutex>

namespace lw::http {
namespace {

// curl's global setup has to run once before any handle is made, and clients may be built on
// several threads.
void ensure_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

// Takes the list over and gives it back grown. When curl_slist_append fails it leaves the old list
// alone, and list frees it on return. On success the old pointer must be released first, or the
// same nodes would be freed twice.
Result<List> append(List list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return Error("out of memory");
    (void)list.release();
    return List(grown);
}

// "host:port:addr1,[v6addr]" for CURLOPT_RESOLVE.
std::string resolve_entry(std::string_view host, const Pin& pin) {
    std::string entry = fmt::format("{}:{}:", host, pin.port);
    for (size_t i = 0; i < pin.addresses.size(); ++i) {
        if (i > 0) entry += ',';
        const auto& address = pin.addresses[i];
        // IPv6 addresses need brackets because colons separate the parts of the entry.
        entry += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    }
    return entry;
}

// The same trust as email::secure_tls: OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR steer.
CURLcode use_default_trust(CURL*, void* ssl_ctx, void*) {
    // curl calls this with the connection's fresh TLS context before the handshake; a result other
    // than CURLE_OK makes the connection fail.
    SSL_CTX* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return CURLE_SSL_CACERT_BADFILE;
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CONNECT_ERROR;
    return CURLE_OK;
}

// The state of one transfer, handed to the callbacks as their user pointer. The flags record why a
// callback stopped curl, since curl itself reports only a write error.
struct Transfer {
    Response response;
    size_t max_body = 0;
    bool too_large = false;
    const Request* request = nullptr;
    // Kept apart from response.status, which is filled in only after the transfer, while
    // check_head needs the status before the body.
    long head_status = 0;                 // of the status line last read
    std::optional<std::string> refused;  // by the request's check_head
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    // Checked before appending, so the body never exceeds max_body: with a limit of 10, 8 bytes
    // held and 4 arriving, 12 is too many and none of the 4 is kept.
    if (transfer->response.body.size() + n > transfer->max_body) {
        transfer->too_large = true;
        // Returning fewer bytes than were offered makes curl abort the transfer.
        return 0;
    }
    transfer->response.body.append(data, n);
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    // curl passes one complete header line per call, line ending included and not null-terminated,
    // hence the view with an explicit length.
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Response& response = transfer->response;
    if (line.starts_with("HTTP/")) {
        // A new status line (after 100 Continue, say) starts a new response.
        response.headers.clear();
        response.reason.clear();
        // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, so the digits are "404" and the
        // reason "Not Found". "HTTP/2 200" has no second space: the digits run to the end and the
        // reason stays empty.
        size_t code = line.find(' ');
        size_t phrase = code == std::string_view::npos ? code : line.find(' ', code + 1);
        if (phrase != std::string_view::npos) response.reason = std::string(line.substr(phrase + 1));
        // from_chars leaves its target alone when it finds no number, so without this reset the
        // status of an earlier head would remain.
        transfer->head_status = 0;
        if (code != std::string_view::npos) {
            std::string_view digits = line.substr(code + 1, phrase == std::string_view::npos ? phrase : phrase - code - 1);
            std::from_chars(digits.data(), digits.data() + digits.size(), transfer->head_status);
        }
        return n;
    }
    if (line.empty()) {
        // The end of a head: the body, if any, follows.
        if (transfer->request != nullptr && transfer->request->check_head)
            if (auto refused = transfer->request->check_head(transfer->head_status, response.headers)) {
                transfer->refused = std::move(refused);
                // The blank line still counted its line ending in n, so 0 is a short count and
                // curl stops before the body is read.
                return 0;
            }
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated headers are all kept, in the order received.
    response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return n;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
    // The first match wins, so a repeated header gives its earliest value.
    for (const auto& [key, value] : headers)
        if (ascii::iequals(key, name)) return value;
    return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const { return find_header(headers, name); }

std::string Response::status_text() const {
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

runtime::Task<Result<std::vector<asio::ip::address>>> lookup(std::string host, uint16_t port,
                                                               std::chrono::steady_clock::duration limit) {
    auto executor = co_await asio::this_coro::executor;
    // The coroutine gets everything as parameters, which its own frame keeps; captures would live
    // in the lambda object instead and could be gone when it resumes.
    auto attempt = [](asio::any_io_executor ex, std::string host,
                      uint16_t port) -> runtime::Task<Result<std::vector<asio::ip::address>>> {
        asio::ip::tcp::resolver resolver(ex);
        // With use_tuple a failed lookup arrives as an error code rather than an exception.
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), runtime::use_tuple);
        if (ec) co_return Error(ec.message());
        std::vector<asio::ip::address> addresses;
        for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
        co_return addresses;
    };
    auto outcome = co_await runtime::with_timeout(attempt(executor, std::move(host), port), limit);
    // An empty outer value means the time ran out; a resolver failure is the Error inside it.
    if (!outcome) co_return Error("the lookup timed out");
    co_return std::move(*outcome);
}

// curl does not copy the CURLOPT_RESOLVE list, so the list has to live as long as the handle uses
// it. Both sit on the heap here, and moving a Client leaves their addresses unchanged.
struct Client::State {
    ClientOptions options;
    Easy easy;
    List resolve;
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
// These are defaulted here because destroying the unique_ptr needs the complete State.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::build(ClientOptions options) {
    ensure_curl();
    auto state = std::make_unique<State>();
    state->easy.reset(curl_easy_init());
    if (!state->easy) return Error("Could not create the HTTP client");
    for (const Pin& pin : options.pins) {
        if (pin.addresses.empty()) return Error::format("No address to pin for {}", pin.host);
        LW_TRY(state->resolve, append(std::move(state->resolve), resolve_entry(pin.host, pin)));
        // curl looks an internationalised name up in its ASCII form: that
        // form gets the vetted addresses too, or curl would ask the resolver.
        auto ascii = pin.host.starts_with('[') ? Result<Url>(Error("an address")) : Url::parse("https://" + pin.host + "/");
        // A bracketed IPv6 literal, or a name that does not parse, has no second form and keeps
        // just the entry added above.
        auto ascii_host = ascii.ok() ? ascii->lookup_host() : std::nullopt;
        if (ascii_host && *ascii_host != pin.host) {
            LW_TRY(state->resolve, append(std::move(state->resolve), resolve_entry(*ascii_host, pin)));
        }
    }
    CURL* easy = state->easy.get();
    // The chain ends at the first option curl refuses. Redirects are not followed but returned as
    // ordinary responses, so the caller must send a new request, which passes the pin check again.
    // Signals are off because curl's signal-based timeouts do not suit threads. The CA file and
    // path are cleared so that trust comes from use_default_trust.
    bool set = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(options.total_limit.count())) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, options.protocols.c_str()) == CURLE_OK &&
               // Environment proxies would take the connection away from the pinned addresses.
               curl_easy_setopt(easy, CURLOPT_PROXY, "") == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
               curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, use_default_trust) == CURLE_OK &&
               (!state->resolve || curl_easy_setopt(easy, CURLOPT_RESOLVE, state->resolve.get()) == CURLE_OK);
    if (!set) return Error("Could not configure the HTTP client");
    // Moved only now, since the pins and protocols were still being read above.
    state->options = std::move(options);
    return Client(std::move(state));
}

Result<Response> Client::perform(const Request& request) {
    CURL* easy = state_->easy.get();
    LW_TRY(auto url, Url::parse(request.url));
    if (!state_->options.pins.empty()) {
        auto host = url.host();
        bool pinned = false;
        // Host and port must both match, because a resolve entry covers one port: with port 443
        // pinned, a request to 8443 is refused, as curl would look that one up itself. Without
        // pins this check is skipped.
        for (const Pin& pin : state_->options.pins)
            pinned = pinned || (host && ascii::iequals(pin.host, *host) && pin.port == url.port());
        if (!pinned) return Error::format("No vetted address for {}", host.value_or(request.url));
    }

    // curl keeps only the pointer to this list, so it must outlive the transfer.
    List headers;
    for (const auto& [name, value] : request.headers) {
        LW_TRY(headers, append(std::move(headers), fmt::format("{}: {}", name, value)));
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies.
    LW_TRY(headers, append(std::move(headers), "Expect:"));

    Transfer transfer;
    transfer.max_body = state_->options.max_body;
    transfer.request = &request;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // The handle remembers options between requests, so a GET has to clear the method name an
    // earlier request may have left.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method == "GET" ? nullptr : request.method.c_str());
    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        // The explicit size lets the body contain zero bytes, and an empty body is sent with size
        // 0. curl does not copy the data, so the request must stay unchanged until the transfer
        // ends.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);

    CURLcode code = curl_easy_perform(easy);
    // The handle must not keep pointers into this call's locals.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    // The callbacks' own reasons are tested before curl's code, because stopping from a callback
    // also makes code an error, and its general text would hide the cause.
    if (transfer.refused) return Error(std::move(*transfer.refused));
    if (transfer.too_large) return Error::format("the response is larger than {} bytes", transfer.max_body);
    // curl does not fill the buffer for every failure; the zeroed first byte shows that, and the
    // generic text is used instead.
    if (code != CURLE_OK) return Error(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

runtime::Task<Result<Response>> Client::send(Request request) {
    // The request stays in this frame while the pool works on it. (Moving it
    // into the lambda's capture here is miscompiled by g++ 12: the copy kept
    // pointing at this frame's short-string buffer.)
    const Request& pending = request;
    // The pool thread uses this object and its single curl handle, so the Client must be neither
    // moved nor destroyed before the send finishes, and a second send must not overlap the first.
    co_return co_await runtime::spawn_blocking([this, &pending] { return perform(pending); });
}

}  // namespace lw::http
