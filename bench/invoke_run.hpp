// tools/invoke run once as a process of its own for a benchmark, on the
// folders under a home and a private keyring, with its time, its CPU time
// and its peak resident size. The tool runs under /usr/bin/time, which
// reports them: the kernel's count of the peak for a child of this process
// would start from this process's own peak (the child's memory is this
// process's until it runs the tool).
#pragma once

#include "keyring_peer.hpp"
#include "temp_dir.hpp"

#include <string>

namespace lw::bench {

struct Invoked {
    double seconds = 0;
    double cpu_seconds = 0;  // user and system, every thread of the tool
    double peak_mib = 0;
    bool ok = false;
};

// Standard output is dropped; standard error goes to <home>/invoke.err.
Invoked run_invoke(const test::TempDir& home, const test::KeyringPeer& keyring, const std::string& command,
                   const std::string& args);

}  // namespace lw::bench
