// A twin with one IMAP account "acc" signed in to a Dovecot of its own
// (full, or restricted when the parameter is true), for tests of the
// message commands; and what such tests ask the server themselves.
#pragma once

#include "app_twin.hpp"
#include "email/imap/session.hpp"
#include "peers.hpp"
#include "stored_messages.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lw::test {

// "Subject: note <n>", Message-ID <note-n@example.test>, "Body <n>.".
std::string note(int n);

// The UIDs a UID SEARCH finds in the mailbox, ascending, over a connection
// of the caller's own; {0} when the server could not be asked.
std::vector<std::uint32_t> server_search(const storage::config::AccountConfig& account, std::string mailbox,
                                         std::string criteria = "ALL");

// Every message's UID and flags in the mailbox, by UID; empty when the
// server could not be asked.
std::vector<email::imap::UidFlags> server_flags(const storage::config::AccountConfig& account,
                                                std::string mailbox = "INBOX");

class DovecotAccountTest : public ::testing::TestWithParam<bool> {
protected:
    DovecotAccountTest() : peer_(DovecotOptions{.restricted = GetParam()}) {
        account_ = dovecot_account("acc", peer_);
        add_account(storage(), account_);
    }

    storage::StorageManager& storage() { return twin_.state->storage; }
    Result<Json> invoke(std::string name, Json args) { return twin_.invoke(std::move(name), std::move(args)); }

    UseTestCa ca_;
    DovecotPeer peer_;
    TempDir home_;
    AppTwin twin_{home_};
    storage::config::AccountConfig account_;
};

}  // namespace lw::test
