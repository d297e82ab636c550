/*
 * Starts a notification server by script on a bus the caller supplies, makes it send signals
 * through gdbus, and reads its calls back from a log file. The bus is held by reference and used
 * again by emit, so it must outlive this object.
 */
#include "notification_server.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace lw::test {
namespace {

std::string script() { return std::string(LW_SOURCE_DIR) + "/tests/peers/notification_server"; }

}  // namespace

NotificationServer::NotificationServer(const KeyringPeer& bus) : bus_(bus) {
    // run() captures standard output only; 2>&1 adds the script's error text, so the exception can
    // show it.
    auto started = bus.run(script() + " start " + shell_word((dir_ / "server").string()) + " " + shell_word(bus.bus_address()) +
                           " " + shell_word((dir_ / "calls.log").string()) + " " + std::to_string(::getpid()) + " 2>&1");
    if (started.status != 0) throw std::runtime_error("The notification server did not start: " + started.out);
}

NotificationServer::~NotificationServer() {
    (void)std::system((script() + " stop " + shell_word((dir_ / "server").string())).c_str());
}

void NotificationServer::emit(const std::string& member, const std::string& signature,
                              const std::string& arguments) const {
    // gdbus parses the arguments as GVariant text, and shell_word keeps their quotes and brackets
    // from the shell.
    auto sent = bus_.run("gdbus call --session --dest org.freedesktop.Notifications --object-path "
                         "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.EmitSignal "
                         "org.freedesktop.Notifications " + shell_word(member) + " " + shell_word(signature) + " " +
                         shell_word(arguments) + " 2>&1");
    if (sent.status != 0) throw std::runtime_error("The notification server did not send " + member + ": " + sent.out);
}

std::vector<std::string> NotificationServer::calls() const {
    std::vector<std::string> out;
    std::ifstream log(dir_ / "calls.log");
    for (std::string line; std::getline(log, line);) {
        size_t space = line.find(' ');
        // Cuts at the first space only: `12.5 Notify "a b"` gives `Notify "a b"`. A line without a
        // space is kept whole.
        out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
}

}  // namespace lw::test
