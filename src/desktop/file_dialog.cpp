#include "desktop/file_dialog.hpp"

#include "base/ascii.hpp"
#include "base/log.hpp"

#include <exception>

// g++ 12 takes Asio's coroutine frame allocator (aligned_alloc, then free
// through the frame's operator delete) for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace lw::desktop {
namespace {

constexpr std::string_view log_target = "larkwhistle_lib::desktop::file_dialog";

}  // namespace

FileFilter extension_filter(std::string name, std::initializer_list<std::string_view> extensions) {
    FileFilter filter{std::move(name), {}};
    for (std::string_view extension : extensions) {
        std::string pattern = "*.";
        for (char c : extension) {
            const char lower = ascii::to_lower(c), upper = ascii::to_upper(c);
            if (lower == upper) pattern += c;
            else pattern += fmt::format("[{}{}]", lower, upper);
        }
        filter.patterns.push_back(std::move(pattern));
    }
    return filter;
}

runtime::Task<std::optional<std::filesystem::path>> pick_open_file(AppHandle& app, OpenDialogOptions options) {
    options.multiple = false;
    options.directory = false;
    co_return co_await runtime::spawn_blocking([&app, &options]() -> std::optional<std::filesystem::path> {
        try {
            auto picked = app.open_dialog(options);
            if (!picked || picked->empty()) return std::nullopt;
            return picked->front();
        } catch (const std::exception& e) {
            LW_WARN("The file chooser failed: {}", e.what());
            return std::nullopt;
        }
    });
}

}  // namespace lw::desktop
