// An AppHandle without windows, for tests of back-end code: it records what
// the back end asks of the shell and runs posted work on a thread of its own
// that stands in for the GUI thread.
#pragma once

#include "app_handle.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace lw::test {

class HeadlessApp : public AppHandle {
public:
    struct Event {
        std::optional<std::string> target;  // nothing: every window
        std::string name;
        Json payload;
    };

    HeadlessApp();
    ~HeadlessApp() override;

    // What happened so far.
    std::vector<Event> events();
    std::vector<std::string> opened_urls();
    // The application's menu bar as last installed, and how often one was.
    std::optional<Menu> app_menu();
    int app_menu_installs();
    // Each window's own menu bar as last set (nothing: removed).
    std::map<std::string, std::optional<Menu>> window_menus();
    // Waits until every job posted so far has run.
    void drain();

    // The answers the dialogs give.
    std::optional<std::vector<std::filesystem::path>> open_answer;
    std::optional<std::filesystem::path> save_answer;
    bool message_answer = true;

    void emit(std::string_view event, const Json& payload) override;
    void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    std::vector<std::string> window_labels() override;
    bool has_window(std::string_view label) override;
    Result<void> open_window(const WindowOptions& options) override;
    Result<void> show_window(std::string_view label) override { return known(label); }
    Result<void> unminimize_window(std::string_view label) override { return known(label); }
    Result<void> focus_window(std::string_view label) override { return known(label); }
    Result<void> close_window(std::string_view label) override { return destroy_window(label); }
    Result<void> destroy_window(std::string_view label) override;
    Result<void> set_window_title(std::string_view label, std::string_view title) override;
    // The title it was opened with or last given; the label of a window
    // never given one.
    std::optional<std::string> window_title(std::string_view label) override;
    Result<void> set_app_menu(const Menu& menu) override;
    Result<void> set_window_menu(std::string_view label, std::optional<Menu> menu) override;
    Result<void> relabel_window(std::string_view label, std::string_view new_label) override;
    bool post(std::function<void()> job) override;
    bool on_gui_thread() const override { return std::this_thread::get_id() == thread_.get_id(); }
    std::filesystem::path app_config_dir() const override { return config_dir; }
    std::filesystem::path app_data_dir() const override { return data_dir; }
    std::optional<std::vector<std::filesystem::path>> open_dialog(const OpenDialogOptions&) override {
        return open_answer;
    }
    std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions&) override { return save_answer; }
    bool message_dialog(const MessageDialogOptions&) override { return message_answer; }
    Result<void> open_url(std::string_view url) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;
    void enable_spell_checking(const std::vector<std::string>&) override {}

    std::filesystem::path config_dir;
    std::filesystem::path data_dir;

private:
    Result<void> known(std::string_view label);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    size_t running_ = 0;
    std::set<std::string, std::less<>> windows_ = {"main"};
    std::set<std::string, std::less<>> unlisted_;
    std::vector<Event> events_;
    std::vector<std::string> opened_;
    std::optional<Menu> app_menu_;
    int app_menu_installs_ = 0;
    std::map<std::string, std::optional<Menu>> window_menus_;
    std::map<std::string, std::string, std::less<>> titles_;
    std::thread thread_;
};

}  // namespace lw::test
