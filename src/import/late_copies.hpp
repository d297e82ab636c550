// What an import leaves behind for the uploads whose end it did not see.
// A server goes on storing what a connection sent after its client is gone
// (killed, or its connection cut), so copies of an import's last uploads
// can land after an import of the same file run again has looked for them.
// Each import keeps a journal of what it sends to a mailbox; an import that
// finds a journal an earlier one left knows which of its messages may
// still land, and leaves a watch over them that the next syncs of the
// account keep for a while, removing each copy that lands past what the
// mailbox may hold. Both live in the account's "imports" folder.
#pragma once

#include "base/error.hpp"
#include "email/imap/session.hpp"
#include "files.hpp"
#include "runtime.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lw::mailbox_import {

// The folder of these records in an account's folder.
std::filesystem::path records_folder(const std::filesystem::path& account_dir);

// What a record keeps of a message_key: "i" (by Message-ID) or "d" (by
// digest) and a digest of the key.
std::string key_digest(std::string_view key);

// How long after an import its watch keeps looking: a server stores what a
// gone connection sent within moments, so this is ample.
inline constexpr int64_t kWatchSeconds = 60 * 60;

// The uploads into one mailbox whose answer did not come yet: the digest
// of each message noted ("+" and the digest, a line each) before its
// upload goes, and again ("-") once the server answered it.
class UploadJournal {
public:
    UploadJournal(const std::filesystem::path& account_dir, std::string_view mailbox);

    // What an earlier import noted as sent and never as answered (killed,
    // or its connection broke), by digest, with how often.
    std::unordered_map<std::string, uint32_t> left_behind() const;
    // Notes the messages of one upload about to be sent, by their
    // key_digest. A failure to note is logged; the upload goes on.
    void sending(std::span<const std::string> digests) const;
    // The server answered that upload: it stored or refused it.
    void answered(std::span<const std::string> digests) const;
    // Nothing is out, and what an earlier import left is watched.
    void clear() const;

private:
    void append(std::string_view mark, std::span<const std::string> digests) const;

    std::filesystem::path file_;
    mutable files::Fd fd_;  // opened at the first note
};

// Copies of messages that may still land in a mailbox.
struct LateCopyWatch {
    struct Copies {
        uint32_t allowed = 0;  // copies the mailbox may hold
        uint32_t held = 0;     // copies it held at the last look
        uint32_t pending = 0;  // uploads of it whose end no one saw
        friend bool operator==(const Copies&, const Copies&) = default;
    };
    std::string mailbox;
    uint32_t uid_validity = 0;
    uint32_t seen_up_to = 0;  // the highest UID looked at
    int64_t until = 0;        // unix seconds; the look after this is the last
    std::map<std::string, Copies> keys;  // by key_digest

    friend bool operator==(const LateCopyWatch&, const LateCopyWatch&) = default;
};

// Takes in the messages that arrived past `seen_up_to`, as (UID, digest)
// in UID order: a copy of a watched message is kept while the mailbox
// holds fewer than it may, else it is a late copy to remove; either way
// one upload fewer is still out, and a message with none left is no
// longer watched. Answers the UIDs to remove.
std::vector<uint32_t> take_arrivals(LateCopyWatch& watch, std::span<const std::pair<uint32_t, std::string>> arrived);

// Writes a new watch into the account's records.
Result<void> start_watch(const std::filesystem::path& account_dir, const LateCopyWatch& watch);

// Looks, on `session`, at what arrived in each watched mailbox of the
// account since the last look, removes the late copies and ends the watches
// whose time is up or that wait for nothing more. Failures are logged; a
// watch that could not look stays for the next sync.
runtime::Task<void> remove_late_copies(email::imap::ImapSession& session, std::filesystem::path account_dir);

}  // namespace lw::mailbox_import
