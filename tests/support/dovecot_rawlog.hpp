// Dovecot's record of what its IMAP sessions received: set while a
// DovecotPeer starts, every IMAP session of its users writes its traffic
// under the user's home, and the tests count the commands the program sent.
#pragma once

#include "peers.hpp"

#include <optional>
#include <string>
#include <vector>

namespace lw::test {

// Asks the Dovecot peers started while it lives to record their sessions.
class RecordImapSessions {
public:
    RecordImapSessions();
    ~RecordImapSessions();
    RecordImapSessions(const RecordImapSessions&) = delete;
    RecordImapSessions& operator=(const RecordImapSessions&) = delete;

private:
    std::optional<std::string> previous_;
};

// The command lines alice's IMAP sessions sent so far, session by session,
// once the record has settled.
std::vector<std::string> imap_commands(const DovecotPeer& peer);

}  // namespace lw::test
