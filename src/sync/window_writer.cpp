#include "sync/window_writer.hpp"

#include "sync/persist.hpp"

#include <iterator>
#include <span>
#include <utility>

namespace lw::sync {

void WindowWriter::add(Window window) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->waiting.push_back(std::move(window));
        if (shared_->running || shared_->waiting.size() < kWindowsToStart) return;
        shared_->running = true;
    }
    asio::post(runtime::blocking_pool(), [shared = shared_] { write(*shared); });
}

std::vector<WindowWriter::Written> WindowWriter::take_written() {
    std::lock_guard lock(shared_->mutex);
    return std::exchange(shared_->written, {});
}

runtime::Task<void> WindowWriter::drain() {
    bool start = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->running && !shared_->waiting.empty()) start = shared_->running = true;
    }
    if (start) asio::post(runtime::blocking_pool(), [shared = shared_] { write(*shared); });
    auto work = [shared = shared_.get()] { wait(*shared); };
    co_await runtime::spawn_blocking(work);
}

void WindowWriter::write(Shared& shared) {
    for (;;) {
        Written batch;
        {
            std::lock_guard lock(shared.mutex);
            if (shared.waiting.empty()) {
                shared.running = false;
                shared.idle.notify_all();
                return;
            }
            while (!shared.waiting.empty() && batch.windows.size() < kWindowsPerWrite) {
                batch.windows.push_back(std::move(shared.waiting.front()));
                shared.waiting.pop_front();
            }
        }
        if (batch.windows.size() == 1) {
            batch.stored = persist_records(shared.database, batch.windows.front().records);
        } else {
            std::vector<storage::MessageRecord> records;
            std::vector<size_t> sizes;
            size_t count = 0;
            for (const Window& window : batch.windows) {
                sizes.push_back(window.records.size());
                count += window.records.size();
            }
            records.reserve(count);
            for (Window& window : batch.windows)
                std::move(window.records.begin(), window.records.end(), std::back_inserter(records));
            batch.stored = persist_records(shared.database, records);
            if (!batch.stored) {
                // A refused write costs only the window it was refused
                // for, however many windows were waiting together.
                std::vector<Written> alone = write_one_by_one(shared.database, std::move(batch.windows), records, sizes);
                std::lock_guard lock(shared.mutex);
                for (Written& one : alone) shared.written.push_back(std::move(one));
                continue;
            }
        }
        // The rows are not needed past their write.
        for (Window& window : batch.windows) window.records = {};
        std::lock_guard lock(shared.mutex);
        shared.written.push_back(std::move(batch));
    }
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
        window.records = {};
        Written one;
        one.stored = persist_records(database, std::span(records).subspan(offset, size));
        offset += size;
        one.windows.push_back(std::move(window));
        alone.push_back(std::move(one));
    }
    return alone;
}

void WindowWriter::wait(Shared& shared) {
    std::unique_lock lock(shared.mutex);
    shared.idle.wait(lock, [&] { return !shared.running; });
}

}  // namespace lw::sync
