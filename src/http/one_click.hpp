// The one-click unsubscribe request (RFC 8058): a POST to the address a
// mailing list names, to hosts whose every address is vetted first.
#pragma once

#include "base/error.hpp"
#include "http/address.hpp"
#include "runtime.hpp"

#include <asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace lw::http {

// How the one-click POST vets and limits its requests.
struct Vetting {
    // Which resolved addresses may be contacted. Only tests admit more.
    std::function<bool(const asio::ip::address&)> admit = is_public;
    std::chrono::steady_clock::duration lookup_limit = std::chrono::seconds(10);
    std::chrono::milliseconds request_limit{15000};
};

// The RFC 8058 POST to `url`, following up to three redirects itself, each
// to https only and each host looked up and vetted again before it is
// contacted. Errors are the finished texts the user sees.
runtime::Task<Result<void>> post_one_click(std::string url, Vetting vetting = {});

}  // namespace lw::http
