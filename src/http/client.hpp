// An HTTP client on libcurl for requests the program makes on the user's
// behalf to hosts named in mail. It never follows redirects (the caller
// decides), gives each request a total time limit, and connects only to the
// addresses the caller vetted and pinned for the host. Certificates are
// checked against OpenSSL's default trust paths, as email::secure_tls does.
#pragma once

#include "base/error.hpp"
#include "runtime.hpp"

#include <asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
// The first header of that name (ASCII case-insensitive).
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// The only addresses a host may be reached at.
struct Pin {
    std::string host;  // as written in the URL; its ASCII (punycode) form is pinned too
    uint16_t port = 0;
    std::vector<asio::ip::address> addresses;
};

struct ClientOptions {
    std::chrono::milliseconds total_limit{15000};  // per request, connecting included
    std::vector<Pin> pins;                         // when given, only pinned hosts are reached
    std::string protocols = "https";               // curl's list of allowed schemes
    size_t max_body = 1 << 20;                     // a longer response body fails the request
};

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Looks at each response's status and headers before its body is read;
    // a text it returns ends the request, unread, with that text as the error.
    std::function<std::optional<std::string>(long status, const Headers& headers)> check_head;
};

struct Response {
    long status = 0;
    std::string reason;  // the status line's phrase; may be empty (HTTP/2)
    Headers headers;     // of the final response, in order
    std::string body;

    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
    // "404 Not Found", or "404" without a phrase.
    std::string status_text() const;
};

// Looks `host` up within `limit`. Errors: the resolver's text, or "the
// lookup timed out".
runtime::Task<Result<std::vector<asio::ip::address>>> lookup(std::string host, uint16_t port,
                                                               std::chrono::steady_clock::duration limit);

class Client {
public:
    static Result<Client> build(ClientOptions options);

    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends one request on the blocking pool. Transport failures and time-outs
    // are errors with curl's text; every HTTP status is a response.
    runtime::Task<Result<Response>> send(Request request);
    // The same on the calling thread.
    Result<Response> perform(const Request& request);

private:
    struct State;
    explicit Client(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace lw::http
