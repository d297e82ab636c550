#include "dovecot_rawlog.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lw::test {

namespace {
constexpr const char* kVariable = "LW_DOVECOT_RAWLOG";
}

RecordImapSessions::RecordImapSessions() {
    if (const char* value = std::getenv(kVariable)) previous_ = value;
    setenv(kVariable, "1", 1);
}

RecordImapSessions::~RecordImapSessions() {
    if (previous_)
        setenv(kVariable, previous_->c_str(), 1);
    else
        unsetenv(kVariable);
}

namespace {

std::vector<std::string> read_commands(const DovecotPeer& peer) {
    std::vector<std::filesystem::path> inputs;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(peer.dir() / "home" / DovecotPeer::user() / "dovecot.rawlog", ec))
        if (entry.path().extension() == ".in") inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
    std::vector<std::string> out;
    for (const auto& file : inputs) {
        std::ifstream in(file, std::ios::binary);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(std::move(line));
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> imap_commands(const DovecotPeer& peer) {
    // A session's record is written as the session goes and finished when
    // it ends, a moment after the client has logged out: read until it has
    // not changed for half a second (ten seconds at most).
    auto last = read_commands(peer);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto now = read_commands(peer);
        if (now == last) break;
        last = std::move(now);
    }
    return last;
}

}  // namespace lw::test
