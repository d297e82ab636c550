// For test programs only: the program itself never calls this. Lets a test
// admit its own server (on loopback) past the image fetcher's address
// vetting, in the process of that test program.
#pragma once

#include <asio/ip/address.hpp>

#include <functional>

namespace lw::http::images {

// Addresses for which `admit` answers true are contacted even when they are
// not public. Replaces any earlier call; an empty function admits nothing more.
void admit_also_for_tests(std::function<bool(const asio::ip::address&)> admit);

}  // namespace lw::http::images
