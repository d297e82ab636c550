/*
 * Stores fetched windows in groups through the pipeline, whose write callback keeps a reference to
 * the database, so the database must outlive the writer. The rows of several windows are joined
 * for a single persist call; if that is refused, the joined rows are cut back into their windows
 * and each is tried alone. What comes back pairs the windows with whether they were stored, their
 * row vectors emptied.
 */
#include "sync/window_writer.hpp"

#include "sync/persist.hpp"

#include <iterator>
#include <span>
#include <utility>

namespace lw::sync {

WindowWriter::WindowWriter(storage::Database& database)
    : pipeline_([&database](std::vector<Window> windows) { return write(database, std::move(windows)); },
                kWindowsPerWrite, kWindowsToStart) {}

std::vector<WindowWriter::Written> WindowWriter::write(storage::Database& database, std::vector<Window> windows) {
    Written batch;
    batch.windows = std::move(windows);
    // A single window needs no joined list, and its refusal is final: writing it alone again would
    // only repeat the same call.
    if (batch.windows.size() == 1) {
        batch.stored = persist_records(database, batch.windows.front().records);
    } else {
        std::vector<storage::MessageRecord> records;
        std::vector<size_t> sizes;
        size_t count = 0;
        for (const Window& window : batch.windows) {
            // The sizes are what later tells where one window ends in the joined rows: sizes 3, 0
            // and 2 give rows 0 to 2, none, and rows 3 to 4.
            sizes.push_back(window.records.size());
            count += window.records.size();
        }
        records.reserve(count);
        for (Window& window : batch.windows)
            std::move(window.records.begin(), window.records.end(), std::back_inserter(records));
        batch.stored = persist_records(database, records);
        // A refused write costs only the window it was refused for, however
        // many windows were waiting together.
        if (!batch.stored) return write_one_by_one(database, std::move(batch.windows), records, sizes);
    }
    // The rows are not needed past their write.
    for (Window& window : batch.windows) window.records = {};
    std::vector<Written> written;
    written.push_back(std::move(batch));
    return written;
}

std::vector<WindowWriter::Written> WindowWriter::write_one_by_one(storage::Database& database,
                                                               std::vector<Window> windows,
                                                               const std::vector<storage::MessageRecord>& records,
                                                               const std::vector<size_t>& sizes) {
    std::vector<Written> alone;
    alone.reserve(windows.size());
    size_t offset = 0;
    for (size_t i = 0; i < windows.size(); ++i) {
        Window& window = windows[i];
        const size_t size = sizes[i];
        // These rows were moved from when the windows were joined; the real ones are in `records`.
        window.records = {};
        Written one;
        one.stored = persist_records(database, std::span(records).subspan(offset, size));
        // Moves on after a refusal too, or the next window would be given this one's rows.
        offset += size;
        one.windows.push_back(std::move(window));
        alone.push_back(std::move(one));
    }
    return alone;
}

}  // namespace lw::sync
