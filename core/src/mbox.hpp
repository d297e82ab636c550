// mbox files: one per mailbox, messages appended with a From line and
// mboxrd quoting, read back by their Location.
#pragma once

#include <cstdint>

namespace lw::mbox {

// Where one stored message lies in its mbox file: the offset of its first
// byte (just after the From line) and the bytes it occupies there,
// quoting included.
struct Location {
    uint64_t offset = 0;
    uint64_t length = 0;

    friend bool operator==(const Location&, const Location&) = default;
};

}  // namespace lw::mbox
