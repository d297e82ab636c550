// The program as the end-to-end tests run it: the same start-up, with the
// remote-image fetcher also admitting loopback addresses, so that a test's
// own image server on 127.0.0.1 can stand in for a sender's web server.
// Only this test program calls the seam; the program itself never does.
#include "http/images_testing.hpp"
#include "lib/startup.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    lw::http::images::admit_also_for_tests([](const asio::ip::address& address) { return address.is_loopback(); });
    return lw::run(argc, argv, [](lw::shell::ShellConfig config, const std::vector<std::string>& arguments) {
        lw::shell::Shell shell(std::move(config));
        return shell.run(arguments);
    });
}
