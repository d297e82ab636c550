// The window shell: GTK 3 windows with WebKitGTK views, serving the embedded
// front end from the program's own origin and bridging the pages to the
// back end. The only code of the program that includes GTK; this header
// does not, so start-up and tests can build it without seeing GTK types.
#pragma once

#include "app_handle.hpp"
#include "context/app_context.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lw::shell {

// The command-line switch that lets WebKitWebDriver drive the windows.
inline constexpr std::string_view kAutomationSwitch = "--automation";
// Under automation only: a file whose lines answer the next open-file
// choosers (no line: cancelled) and whose first line answers a save-file
// chooser, so that tests need not drive GTK's own.
inline constexpr std::string_view kAutomationDialogAnswers = "LARKWHISTLE_AUTOMATION_DIALOG_ANSWERS";
// Under automation only: a PDF file prints go to; the print dialog opens on
// GTK's print-to-file printer writing there.
inline constexpr std::string_view kAutomationPrintTo = "LARKWHISTLE_AUTOMATION_PRINT_TO";
// Under automation the program runs beside any other instance, unless this
// is "1": then it is the one instance a second launch hands its arguments to
// (for tests of that hand-over, each on a session bus of its own).
inline constexpr std::string_view kAutomationSingleInstance = "LARKWHISTLE_AUTOMATION_SINGLE_INSTANCE";

// WebKit paints pages with the GPU through GL, or on the CPU when this is
// "1". Without a GPU (no DRM render node) Mesa runs that GL in software:
// painting then takes some twice as long from a click to its frame and each
// painting web process holds some 80 MiB more than painting on the CPU.
inline constexpr std::string_view kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";
// Whether the web processes are to paint on the CPU: when no render node
// stands in `dri` (normally /dev/dri), unless the environment already
// chose (`chosen`, the variable's value or null), which is kept.
bool paint_on_cpu(const std::filesystem::path& dri, const char* chosen);
// WebKit composites a page's layers through GL unless this is set ("1"),
// and with it paints the page straight into the window's buffer. Without a
// render node that GL is Mesa's software rasteriser, which spends more CPU on
// each frame than painting it did: a click on a row waited 25 to 70 ms
// longer for its frame. The other variable forces compositing.
inline constexpr std::string_view kNoCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
inline constexpr std::string_view kForcedCompositing = "WEBKIT_FORCE_COMPOSITING_MODE";
// Whether the shell turns compositing off: when no render node stands in
// `dri`, unless the environment already chose either way (`disabled`,
// `forced`: the two variables' values or null), which is kept.
bool composite_off(const std::filesystem::path& dri, const char* disabled, const char* forced);

// The custom scheme of the program's own pages: "larkwhistle://localhost/".
inline constexpr std::string_view kOwnScheme = "larkwhistle";
inline constexpr std::string_view kOwnOrigin = "larkwhistle://localhost";

struct SchemeRegistration {
    std::string scheme;
    SchemeHandler handler;
    // Navigations to the scheme (a clicked link) go to the handler with
    // `user_navigation` telling whether the user started them; the page
    // itself never navigates away.
    bool handles_navigation = false;
};

// CloseRefused: the window's page answered a close request by staying.
enum class WindowEvent { Destroyed, Focused, Resized, Moved, CloseRefused };

struct ShellConfig {
    context::AppContext context;
    InvokeHandler invoke;
    std::vector<SchemeRegistration> schemes;
    // After each page load of every window.
    std::function<void(AppHandle&, const std::string& label)> on_page_load;
    // A second launch of the program: its arguments (program path first) and working directory.
    std::function<void(AppHandle&, std::vector<std::string> arguments, std::string working_directory)>
        on_second_instance;
    // A click on a native menu item, with the label of the window whose menu it was.
    std::function<void(AppHandle&, const std::string& item_id, const std::string& label)> on_menu;
    std::function<void(AppHandle&, const std::string& label, WindowEvent event)> on_window_event;
    // A right click on a link: the address its copy entry copies in place of
    // the link as written, and that entry's text; nothing leaves WebKit's
    // menu as it is. When it gives an address, the entries that would open
    // the written link in a new window or download it are left out.
    std::function<std::optional<std::pair<std::string, std::string>>(const std::string& link_uri)> link_menu;
    // Once, on the GUI thread, after the configured windows exist. An error stops the program.
    std::function<Result<void>(AppHandle&)> setup;
    // Lets WebKitWebDriver start the program and drive its windows; implies
    // a non-unique instance.
    bool automation = false;
    bool single_instance = true;
    // For test programs only (the program itself never sets it): a script
    // run at the start of every page, before the page's own.
    std::string page_script_for_tests;
};

class Shell final : public AppHandle {
public:
    explicit Shell(ShellConfig config);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Runs the application on the calling thread, which becomes the GUI
    // thread, until the last window has closed or `quit` is called. Returns
    // the exit status. A second launch hands its arguments over and returns.
    int run(const std::vector<std::string>& arguments);

    // Waits until the configured windows exist (for tests and tools).
    bool wait_until_ready(std::chrono::milliseconds limit);
    // Ends the event loop without asking the windows.
    void quit();

    // Runs `body` as the body of an async function in the top frame of the
    // page of window `label` and returns its result as JSON (promises are
    // awaited). For tests and diagnostics only; never reached by pages.
    Result<Json> evaluate(std::string_view label, std::string_view body,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The page the shell opens for a path of the program's origin.
    static std::string page_uri(std::string_view page);

    void emit(std::string_view event, const Json& payload) override;
    void emit_to(std::string_view label, std::string_view event, const Json& payload) override;
    void emit_to_when_listening(std::string_view label, std::string_view event, const Json& payload) override;
    std::vector<std::string> window_labels() override;
    bool has_window(std::string_view label) override;
    Result<void> open_window(const WindowOptions& options) override;
    Result<void> show_window(std::string_view label) override;
    Result<void> unminimize_window(std::string_view label) override;
    Result<void> focus_window(std::string_view label) override;
    Result<void> close_window(std::string_view label) override;
    Result<void> destroy_window(std::string_view label) override;
    Result<void> set_window_title(std::string_view label, std::string_view title) override;
    Result<void> relabel_window(std::string_view label, std::string_view new_label) override;
    Result<void> place_window(std::string_view label, int width, int height, std::optional<int> x,
                              std::optional<int> y) override;
    std::optional<std::string> window_title(std::string_view label) override;
    Result<void> set_app_menu(const Menu& menu) override;
    Result<void> set_window_menu(std::string_view label, std::optional<Menu> menu) override;
    bool post(std::function<void()> job) override;
    bool on_gui_thread() const override;
    std::filesystem::path app_config_dir() const override;
    std::filesystem::path app_data_dir() const override;
    std::optional<std::vector<std::filesystem::path>> open_dialog(const OpenDialogOptions& options) override;
    std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) override;
    bool message_dialog(const MessageDialogOptions& options) override;
    Result<void> print_document(std::string_view label, std::string html) override;
    Result<void> open_url(std::string_view url) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    Result<void> reveal_path(const std::filesystem::path& path) override;
    void enable_spell_checking(const std::vector<std::string>& languages) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace lw::shell
