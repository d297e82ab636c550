// Records the log lines written while it lives, for tests that check what
// the program logs. Installs itself as the only output; uninstalls on drop.
#pragma once

#include "base/log.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lw::test {

class LogRecorder {
public:
    explicit LogRecorder(std::string_view filter = "info") : sink_(std::make_shared<Sink>(*log::Filter::parse(filter))) {
        log::install({sink_});
    }
    ~LogRecorder() { log::install({}); }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    // The messages so far, without time, level or target.
    std::vector<std::string> messages() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->messages;
    }
    // The messages that begin with `prefix`.
    std::vector<std::string> starting_with(std::string_view prefix) const {
        std::vector<std::string> out;
        for (auto& m : messages())
            if (m.starts_with(prefix)) out.push_back(m);
        return out;
    }
    void clear() {
        std::lock_guard lock(sink_->mutex);
        sink_->messages.clear();
    }

private:
    struct Sink : log::Output {
        using Output::Output;
        mutable std::mutex mutex;
        std::vector<std::string> messages;
        void write(log::Level, std::string_view, std::string_view message, time::Instant) override {
            std::lock_guard lock(mutex);
            messages.emplace_back(message);
        }
    };
    std::shared_ptr<Sink> sink_;
};

}  // namespace lw::test
