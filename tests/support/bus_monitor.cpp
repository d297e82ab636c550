/*
 * Runs dbus-monitor as a child process that writes to a file in the object's temporary folder, and
 * turns that text back into one string per signal. Construction returns only once the child is
 * seen to be connected. No read position is kept: signals() parses the whole file afresh on each
 * call, and wait_for() repeats that until enough signals are there or the time is up. The
 * destructor stops the child and reaps it.
 */
#include "bus_monitor.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lw::test {

BusMonitor::BusMonitor(const KeyringPeer& bus, const std::string& interface) {
    const std::string out = (dir_ / "monitor.out").string();
    const std::string rule = "type='signal',interface='" + interface + "'";
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("Could not start dbus-monitor");
    if (pid_ == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp("dbus-monitor", "dbus-monitor", "--address", bus.bus_address().c_str(), rule.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The monitor prints the NameAcquired signal of its own connection first.
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("NameAcquired") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("dbus-monitor did not start listening");
}

BusMonitor::~BusMonitor() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> BusMonitor::signals() const {
    std::ifstream in(dir_ / "monitor.out");
    std::vector<std::string> out;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("signal ")) {
            // The bus's own signals to the monitor (NameAcquired, NameLost) are not the test's.
            inside = line.find("interface=org.freedesktop.DBus;") == std::string::npos;
            if (!inside) continue;
            // Takes the text between "name=" and the next semicolon. From "path=/a; interface=x.Y;
            // member=Done" it gets "/a" for path; member has no semicolon after it, so it runs to
            // the end of the line and gives "Done".
            auto field = [&](const std::string& name) {
                size_t at = line.find(name + "=");
                if (at == std::string::npos) return std::string();
                at += name.size() + 1;
                size_t end = line.find(';', at);
                return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            };
            out.push_back(field("member") + " " + field("path"));
            continue;
        }
        // `inside` becomes true only where an entry is pushed right after, so out.back() below
        // always has an entry to extend.
        if (!inside || line.starts_with("method ") || line.empty()) continue;
        // One argument line: its words, without the indentation.
        std::istringstream words(line);
        // Container words are dropped but type names stay: `variant string "x"` adds ` string
        // "x"`.
        for (std::string word; words >> word;)
            if (word != "dict" && word != "entry(" && word != ")" && word != "]" && word != "array" && word != "[" &&
                word != "variant")
                out.back() += " " + word;
    }
    return out;
}

std::vector<std::string> BusMonitor::wait_for(size_t count, std::chrono::milliseconds limit) const {
    // The file is read once before the clock is checked, so a zero limit still returns what is
    // there. On timeout the result may be shorter than `count`.
    auto until = std::chrono::steady_clock::now() + limit;
    auto seen = signals();
    while (seen.size() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        seen = signals();
    }
    return seen;
}

}  // namespace lw::test
