// The loopback listener a sign-in's browser comes back to: the request line
// read as a callback, and the page the browser is shown.
#pragma once

#include "base/error.hpp"
#include "runtime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace lw::auth::oauth2 {

// The port of the redirect address.
inline constexpr uint16_t kCallbackPort = 8765;

// The query parameters of a request line ("GET /oauth/callback?code=..&state=..
// HTTP/1.1"): the text after the first "?" of the request target, split at
// "&", each piece once at its first "="; keys as they stand, values form-
// decoded (invalid UTF-8 becomes U+FFFD); the last of a repeated key wins.
// Empty when the line has no target or the target no "?".
std::map<std::string, std::string> callback_parameters(std::string_view request_line);

// The whole answer to the browser: status line, headers, then the success
// page or the failure page.
std::string callback_response(bool success);

// The answer to a request that belongs to no pending sign-in.
std::string unknown_request_response();

struct Callback {
    std::string code;
    std::string state;
};

// Serves 127.0.0.1:`port` until a request arrives whose `state` parameter
// `pending` accepts, or until `limit` (counted from the call) runs out;
// connections are served side by side, so one that sends nothing holds up
// no other. Every other request gets the unknown-request page and the
// listener goes on waiting. For an accepted request:
//   - with `error`: the failure page; "OAuth2 provider returned an error: {}";
//   - without `code`: no page; "No authorization code in OAuth2 callback";
//   - otherwise the success page, then the code and state (a failed write
//     of the page is the error, with the system's text).
// At the time limit: "OAuth2 state mismatch — possible CSRF; aborting" when
// a callback came back with another state, "No state in OAuth2 callback"
// when one came back without any, else "Timed out waiting for OAuth2
// authorization". A failed bind is the error with the system's text.
runtime::Task<Result<Callback>> start_callback_server(uint16_t port, std::chrono::steady_clock::duration limit,
                                                      std::function<bool(std::string_view state)> pending);

}  // namespace lw::auth::oauth2
