// Writing the windows of a full header fetch to the store beside the
// fetch. No IMAP here: the windows arrive fetched, their rows already
// built. Private to src/sync.
#pragma once

#include "email/types.hpp"
#include "storage/database/database.hpp"
#include "runtime.hpp"
#include "sync/pipeline.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lw::sync {

// One window of the full fetch, fetched and waiting to be stored: its
// headers, and their rows built as the window arrived, so that the writer's
// time goes to the database alone.
struct Window {
    uint32_t lo = 0;
    std::string range;
    std::shared_ptr<const std::vector<email::types::MessageHeader>> headers;
    std::vector<storage::MessageRecord> records;
};

// Writes the fetched windows on the pool for blocking work while the next
// ones are fetched (a Pipeline). A write takes every window that arrived
// while the one before it ran (up to kWindowsPerWrite) in one transaction:
// the rows of the date index land all over its tree, and a transaction of
// several windows writes each of those pages once, not once a window.
// A write waits for a few windows (kWindowsToStart) before it starts. A window
// counts as stored only once the commit that holds it has returned. Nothing
// else uses the sync's database connection until `drain` has returned.
class WindowWriter {
public:
    static constexpr size_t kWindowsPerWrite = 20;
    // A write starts once this many windows wait (or at drain): each commit
    // writes the pages of every index it touched and has the log copied
    // back, so a writer that kept up window by window spent most of its time
    // on the same index pages, written again and again.
    static constexpr size_t kWindowsToStart = 4;

    struct Written {
        std::vector<Window> windows;
        bool stored = false;
    };

    explicit WindowWriter(storage::Database& database);

    // Queues a window, and starts a write when none runs and enough wait.
    void add(Window window) { pipeline_.add(std::move(window)); }

    // The windows whose writes have ended since the last call, in order.
    std::vector<Written> take_written() { return pipeline_.take_written(); }

    // Waits until every queued window is written.
    runtime::Task<void> drain() { return pipeline_.drain(); }

private:
    // The windows taken together, in one transaction.
    static std::vector<Written> write(storage::Database& database, std::vector<Window> windows);

    // Writes each window in its own transaction; `records` holds the
    // windows' rows one after the other, `sizes` how many each has.
    static std::vector<Written> write_one_by_one(storage::Database& database, std::vector<Window> windows,
                                                 const std::vector<storage::MessageRecord>& records,
                                                 const std::vector<size_t>& sizes);

    // However the pass ends, the connection is not left to a write still
    // running on it.
    Pipeline<Window, Written> pipeline_;
};

}  // namespace lw::sync
