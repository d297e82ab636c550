// A local Dovecot whose INBOX holds a large mailbox, for the benchmarks that
// fetch from a real server. Made once per benchmark run: filling 100,000
// messages takes seconds, and the first header fetch (which lets Dovecot
// index the folder and cache what a header sync asks for) runs before
// anything is timed.
#pragma once

#include "peers.hpp"

#include <string>

namespace lw::bench {

// What a header sync fetches.
inline constexpr const char* kHeaderFetchItems = "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";

// The mailbox size: LW_IMAP_BENCH_MESSAGES, 100,000 by default.
int filled_mailbox_size();

// Message `i` (from 1) of the filled INBOX: a short reply with a sender, two
// recipients, a copy, a subject, a date and threading headers; every third
// one is \Seen.
std::string filled_message(int i);

// The peer, its INBOX holding filled_message(1..filled_mailbox_size()) as
// UIDs 1..N, warmed by one UID FETCH 1:* of kHeaderFetchItems read whole.
// Throws lw::Failure when the server cannot be filled or warmed.
test::DovecotPeer& filled_dovecot();

}  // namespace lw::bench
