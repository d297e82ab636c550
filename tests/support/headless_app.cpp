/*
 * Stands in for the desktop shell: windows, titles, menus, events and opened addresses are only
 * recorded, under one mutex, for tests to read back as copies. Posted jobs run one at a time, in
 * order, on the worker thread that the constructor starts. Test code posts work, calls drain() to
 * let it finish and then looks at the records. Destruction refuses new jobs but runs those already
 * queued before it joins the thread.
 */
#include "headless_app.hpp"

#include "desktop/windows.hpp"

namespace lw::test {

HeadlessApp::HeadlessApp() {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            // The wait ends with an empty queue only when stopping, so queued jobs still run
            // before the thread leaves.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // Covers the time when a job has left the queue but not finished; without it drain()
            // could return while the job still runs.
            ++running_;
            // Jobs run unlocked so that they can call post(), emit() and the other methods, which
            // take the same mutex.
            lock.unlock();
            job();
            lock.lock();
            --running_;
            wake_.notify_all();
        }
    });
}

HeadlessApp::~HeadlessApp() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool HeadlessApp::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
    wake_.notify_all();
    return true;
}

// Must not be called from a job: that job itself keeps running_ at 1, so the wait would never end.
void HeadlessApp::drain() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void HeadlessApp::emit(std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    // No target means that the event is for every window; emit_to() stores the label instead.
    events_.push_back(Event{std::nullopt, std::string(event), payload});
}

void HeadlessApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(Event{std::string(label), std::string(event), payload});
}

std::vector<HeadlessApp::Event> HeadlessApp::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> HeadlessApp::opened_urls() {
    std::lock_guard lock(mutex_);
    return opened_;
}

std::vector<std::string> HeadlessApp::window_labels() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& label : windows_)
        if (!unlisted_.contains(label)) out.push_back(label);
    return out;
}

bool HeadlessApp::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
}

Result<void> HeadlessApp::open_window(const WindowOptions& options) {
    std::lock_guard lock(mutex_);
    // insert() reports false for a label already in the set, which leaves the first window's title
    // and listing untouched.
    if (!windows_.insert(options.label).second)
        return Error::format("A window labelled {} is already open", options.label);
    if (!options.title.empty()) titles_[options.label] = options.title;
    if (!options.listed) unlisted_.insert(options.label);
    return {};
}

Result<void> HeadlessApp::relabel_window(std::string_view label, std::string_view new_label) {
    std::lock_guard lock(mutex_);
    // Also refuses a window's own current label, since that is already in the set.
    if (windows_.contains(new_label)) return Error::format("A window labelled {} is already open", new_label);
    auto node = windows_.extract(std::string(label));
    if (node.empty()) return Error::format("No window {}", label);
    // The window is listed under its new label even if it was opened unlisted.
    unlisted_.erase(std::string(label));
    node.value() = std::string(new_label);
    windows_.insert(std::move(node));
    return {};
}

Result<void> HeadlessApp::set_window_title(std::string_view label, std::string_view title) {
    // known() locks mutex_ itself, and the mutex is not recursive, so this check has to come
    // before the lock below.
    LW_TRY_VOID(known(label));
    std::lock_guard lock(mutex_);
    titles_[std::string(label)] = std::string(title);
    return {};
}

std::optional<std::string> HeadlessApp::window_title(std::string_view label) {
    if (!has_window(label)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto found = titles_.find(label);
    return found == titles_.end() ? std::string(label) : found->second;
}

Result<void> HeadlessApp::destroy_window(std::string_view label) {
    {
        // The lock ends with this block, so the close report below is made without holding mutex_.
        std::lock_guard lock(mutex_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return Error::format("No window {}", label);
        windows_.erase(it);
        titles_.erase(std::string(label));
        unlisted_.erase(std::string(label));
    }
    // As the shell does: whoever waits for the window's answer hears it went.
    windows::report_close_answer(label, true);
    return {};
}

std::optional<Menu> HeadlessApp::app_menu() {
    std::lock_guard lock(mutex_);
    return app_menu_;
}

int HeadlessApp::app_menu_installs() {
    std::lock_guard lock(mutex_);
    return app_menu_installs_;
}

std::map<std::string, std::optional<Menu>> HeadlessApp::window_menus() {
    std::lock_guard lock(mutex_);
    return window_menus_;
}

Result<void> HeadlessApp::set_app_menu(const Menu& menu) {
    std::lock_guard lock(mutex_);
    app_menu_ = menu;
    ++app_menu_installs_;
    return {};
}

Result<void> HeadlessApp::set_window_menu(std::string_view label, std::optional<Menu> menu) {
    LW_TRY_VOID(known(label));
    std::lock_guard lock(mutex_);
    // Removing a menu stores an empty optional, which keeps "removed" apart from "never set",
    // where the label has no entry.
    window_menus_[std::string(label)] = std::move(menu);
    return {};
}

Result<void> HeadlessApp::known(std::string_view label) {
    if (!has_window(label)) return Error::format("No window {}", label);
    return {};
}

Result<void> HeadlessApp::open_url(std::string_view url) {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
    return {};
}

Result<void> HeadlessApp::open_path(const std::filesystem::path& path) { return open_url("file://" + path.string()); }

Result<void> HeadlessApp::reveal_path(const std::filesystem::path& path) {
    return open_url("reveal:" + path.string());
}

}  // namespace lw::test
