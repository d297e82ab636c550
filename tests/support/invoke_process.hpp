// tools/invoke run as a process of its own on a test's folders and private
// keyring, for tests that kill it part way or watch what it leaves behind.
#pragma once

#include "keyring_peer.hpp"
#include "temp_dir.hpp"

#include <sys/types.h>

#include <string>
#include <vector>

namespace lw::test {

// Starts `invoke <command> <args>` with XDG folders under `home`
// (config/, data/), the keyring's bus and the test CA. Its standard output
// is dropped; its standard error is appended to <home>/invoke.err.
// `environment` adds NAME=value entries.
pid_t start_invoke(const TempDir& home, const KeyringPeer& keyring, const std::string& command,
                   const std::string& args, const std::vector<std::string>& environment = {});

// Waits for the process; its wait status.
int wait_for_process(pid_t pid);

}  // namespace lw::test
