// A local Dovecot whose INBOX holds a large mailbox, for the benchmarks that
// fetch from a real server. Made once per benchmark run: filling 100,000
// messages takes seconds, and the first header fetch (which lets Dovecot
// index the folder and cache what a header sync asks for) runs before
// anything is timed.
#pragma once

#include "mail_corpus.hpp"
#include "peers.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lw::bench {

// What a header sync fetches.
inline constexpr const char* kHeaderFetchItems = "(UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";

// The mailbox size: LW_IMAP_BENCH_MESSAGES, 100,000 by default.
int filled_mailbox_size();

// Message `i` (from 1) of the filled INBOX (mail_corpus.hpp); every third
// one is \Seen. The benchmarks use the real-shaped corpus; the uniform one
// is measured beside it where a figure is compared with the past.
std::string filled_message(int i, Corpus corpus = Corpus::RealShaped);

// Where a benchmark's server keeps its files: in a memory-backed folder
// apart from the file system of the program's store (/dev/shm, when it is
// a tmpfs with room for `bytes` and as much again), else in the system's
// temporary folder, which is said once on stderr. On one file system each
// of the program's syncs commits the file system's journal, and with it
// what the server has written: beside our downloads Dovecot's mail process
// waited for page I/O in 1-2% of the samples, beside the raw loops (which
// write nothing) never. A remote server never waits for our disk.
test::DovecotOptions server_apart(uint64_t bytes);

// Where a benchmark's server keeps its files when it is to read and write
// a disk as a real server does: under LW_BENCH_DISK_DIR, else in the
// system's temporary folder; when that folder is memory-backed, that is
// said once on stderr. The program's store (test::TempDir) is in the
// system's temporary folder too, so both share the disk and its journal.
test::DovecotOptions server_on_disk();

// Where a filled server keeps its files.
enum class ServerFiles {
    Apart,   // server_apart
    OnDisk,  // server_on_disk
};

// A peer of its own for each corpus and place of its files, its
// INBOX holding filled_message(1..filled_mailbox_size()) as UIDs 1..N,
// warmed by reading the answer to UID FETCH 1:* of kHeaderFetchItems twice
// (once counted by our client, once by the plain loop below). Throws
// lw::Failure when the server cannot be filled or warmed.
test::DovecotPeer& filled_dovecot(Corpus corpus = Corpus::RealShaped, ServerFiles files = ServerFiles::Apart);

// One timed fetch of the plain loop.
struct PlainFetch {
    double seconds = 0;  // from sending the command to reading its tagged end
    size_t bytes = 0;    // the answer's size, the tagged end included
    double select_seconds = 0;   // the SELECT before it, sent to its tagged end
    double session_seconds = 0;  // from connecting to the fetch's tagged end
    // From connecting to the tagged end of the LOGOUT after the fetch: what
    // a client that downloads the mailbox does on the wire.
    double logged_out_seconds = 0;
};

// A blocking TCP connection to `port` on loopback with Nagle off, as the
// program's connections are: the socket, which the caller closes. Throws
// std::runtime_error when it cannot connect.
int plain_loopback_socket(uint16_t port);

// The floor an IMAP fetch benchmark is held against: signs in over a
// blocking socket, lists the mailboxes first when `list_first` (LIST "" "*",
// untimed, as a sync does), selects INBOX (with `select_arguments` after
// the name, e.g. "(CONDSTORE)") and times one UID FETCH 1:* of `items`,
// read into one buffer and discarded, looking only for the tagged end.
// Throws std::runtime_error when the server does not answer.
PlainFetch plain_fetch(uint16_t port, std::string_view items = kHeaderFetchItems,
                       std::string_view select_arguments = {}, bool list_first = false);

// The same read in the header pass's windows: signs in, selects INBOX and
// times UID-less FETCH lo:hi of `items` for windows of `window` sequence
// numbers from the newest down, each sent once the one before has ended,
// read and discarded. Returns the seconds of all the windows.
double plain_fetch_windows(uint16_t port, std::string_view items, uint32_t window);

// The floor an upload is held against: signs in over a blocking socket,
// creates and selects `mailbox` (which must not exist) and uploads each message with
// APPEND (\Seen) and a synchronising literal, waiting for each completion,
// as the program's client does. Returns the seconds from connecting to the
// answer to its LOGOUT, as an import is timed. Throws std::runtime_error when the server does not answer.
double plain_append(uint16_t port, std::string_view mailbox, const std::vector<std::string>& messages);

// The same uploads with the extensions the server offers for them: one
// APPEND of several messages (MULTIAPPEND), each a non-synchronising
// literal (LITERAL+), in batches of at most `batch_messages` that end once
// `batch_bytes` are in, each sent once the one before has completed.
double plain_multiappend(uint16_t port, std::string_view mailbox, const std::vector<std::string>& messages,
                         size_t batch_messages, size_t batch_bytes);

// The floor of emptying a mailbox: signs in over a blocking socket, selects
// `mailbox`, sends UID STORE 1:* +FLAGS.SILENT (\Deleted) and EXPUNGE, each
// read to its tagged end and discarded, and logs out. Returns the seconds
// from the STORE to the end of the EXPUNGE. Throws std::runtime_error when
// the server does not answer.
double plain_purge(uint16_t port, std::string_view mailbox);

// The process's resident memory now and its peak since the last
// reset_peak_resident(), in bytes (0 where the kernel does not say).
size_t resident_bytes();
size_t peak_resident_bytes();
// Starts a new peak measurement from the current resident size.
void reset_peak_resident();

}  // namespace lw::bench
