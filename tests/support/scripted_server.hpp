// A one-connection TCP server on 127.0.0.1 that plays a fixed script: what
// to send and when to read. It stands in for a server that misbehaves in
// ways the real test peers cannot be made to (silence, endless lines, odd
// replies). What the client sent is recorded line by line.
#pragma once

#include "base/guarded.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lw::test {

struct Step {
    enum class Kind { Send, Read, ReadData, Flood, FloodLines, Hold, Close };
    Kind kind;
    std::string text;
};

// Sends `bytes` as they are.
inline Step send(std::string bytes) { return {Step::Kind::Send, std::move(bytes)}; }
// Reads one line from the client and records it without its CR LF.
inline Step read() { return {Step::Kind::Read, {}}; }
// Reads an SMTP message up to and including "\r\n.\r\n" and records it whole.
inline Step read_data() { return {Step::Kind::ReadData, {}}; }
// Sends `bytes` and then an endless run of "x" without a line end.
inline Step flood(std::string bytes) { return {Step::Kind::Flood, std::move(bytes)}; }
// Sends `bytes` and then an endless run of short lines ("x...x" CR LF).
inline Step flood_lines(std::string bytes) { return {Step::Kind::FloodLines, std::move(bytes)}; }
// Stays connected for `ms` milliseconds without reading a byte.
inline Step hold(int ms) { return {Step::Kind::Hold, std::to_string(ms)}; }
// Closes the connection.
inline Step close() { return {Step::Kind::Close, {}}; }

class ScriptedServer {
public:
    // Starts listening. After the last step the server reads and records
    // whatever else the client sends until it closes; an empty script is a
    // server that accepts and never says a word.
    explicit ScriptedServer(std::vector<Step> script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return port_; }

    // The lines recorded so far. Waits up to `limit` for the script and the
    // client's closing to finish first.
    std::vector<std::string> received(std::chrono::milliseconds limit = std::chrono::seconds(5));

    struct State;

private:
    std::shared_ptr<State> state_;
    uint16_t port_ = 0;
};

}  // namespace lw::test
