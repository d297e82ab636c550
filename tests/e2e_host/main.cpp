// The program as the end-to-end tests run it: the same start-up, with
//  - the remote-image fetcher also admitting loopback addresses, so that a
//    test's own image server on 127.0.0.1 can stand in for a sender's web
//    server;
//  - with LARKWHISTLE_E2E_CLOCK_SHIFT_MS set, a clock that many
//    milliseconds ahead of the real one, for the outbox's due times and for
//    every page's Date, so that a test can schedule a message a minute
//    ahead at a time of its choosing.
//  - with LARKWHISTLE_E2E_MENU_REQUESTS naming a folder, the native menu
//    items the test asks for there activated as a click activates them: a
//    file NAME.req holding "window title<TAB>menu<TAB>item" is answered by
//    renaming it NAME.done, NAME.missing when there is no such item, or
//    NAME.disabled when the item is shown disabled and takes no click.
// Only this test program calls these seams; the program itself never does.
#include "../gui/native_menus.hpp"
#include "http/images_testing.hpp"
#include "lib/startup.hpp"
#include "messages/outbox.hpp"
#include "shell/shell.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

long long clock_shift_ms() {
    const char* text = std::getenv("LARKWHISTLE_E2E_CLOCK_SHIFT_MS");
    return text ? std::atoll(text) : 0;
}

// Date, Date.now() and new Date() read the shifted clock; a Date made from
// a given time stays that time.
std::string shifted_date_script(long long shift_ms) {
    return "(() => {\n"
           "  const shift = " +
           std::to_string(shift_ms) +
           ";\n"
           "  const Real = Date;\n"
           "  function Shifted(...args) {\n"
           "    if (!new.target) return new Real(Real.now() + shift).toString();\n"
           "    return args.length === 0 ? new Real(Real.now() + shift) : new Real(...args);\n"
           "  }\n"
           "  Shifted.prototype = Real.prototype;\n"
           "  Shifted.now = () => Real.now() + shift;\n"
           "  Shifted.parse = Real.parse;\n"
           "  Shifted.UTC = Real.UTC;\n"
           "  globalThis.Date = Shifted;\n"
           "})();\n";
}

// Answers the menu requests in `folder` until `stop` is set.
void answer_menu_requests(lw::shell::Shell& shell, const std::filesystem::path& folder, const std::atomic<bool>& stop) {
    namespace fs = std::filesystem;
    while (!stop) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (entry.path().extension() != ".req") continue;
            std::ifstream in(entry.path());
            std::string title, menu, item;
            std::getline(in, title, '\t');
            std::getline(in, menu, '\t');
            std::getline(in, item);
            in.close();
            using lw::test::MenuClick;
            MenuClick clicked = lw::test::press_menu_item(shell, title, menu, item);
            fs::path answer = entry.path();
            answer.replace_extension(clicked == MenuClick::Clicked   ? ".done"
                                     : clicked == MenuClick::Disabled ? ".disabled"
                                                                      : ".missing");
            fs::rename(entry.path(), answer, error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

int main(int argc, char** argv) {
    lw::http::images::admit_also_for_tests([](const asio::ip::address& address) { return address.is_loopback(); });
    const long long shift_ms = clock_shift_ms();
    if (shift_ms != 0)
        lw::messages::outbox::set_clock_for_tests([shift_ms] {
            return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) +
                   std::chrono::milliseconds(shift_ms);
        });
    return lw::run(argc, argv, [shift_ms](lw::shell::ShellConfig config, const std::vector<std::string>& arguments) {
        if (shift_ms != 0) config.page_script_for_tests = shifted_date_script(shift_ms);
        lw::shell::Shell shell(std::move(config));
        const char* requests = std::getenv("LARKWHISTLE_E2E_MENU_REQUESTS");
        if (!requests) return shell.run(arguments);
        std::atomic<bool> stop = false;
        std::thread answering([&] { answer_menu_requests(shell, requests, stop); });
        int code = shell.run(arguments);
        stop = true;
        answering.join();
        return code;
    });
}
