// Where the pages are painted: on the CPU and without compositing their
// layers when no GPU can be reached (Mesa would run WebKit's GL in
// software), as WebKit chooses otherwise, and as the environment says when
// it already chose; the web processes of the shell's windows take that
// choice.
#include "gui_harness.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lw::test {
namespace {

// A DRM folder in `home` holding `nodes` (empty files), or none at all.
std::filesystem::path dri_folder(const TempDir& home, bool folder, const std::vector<std::string>& nodes) {
    const auto dri = home / "dri";
    if (folder) std::filesystem::create_directories(dri);
    for (const std::string& node : nodes) std::ofstream(dri / node).put('\n');
    return dri;
}

TEST(Painting, PagesArePaintedOnTheCpuWhereNoRenderNodeStandsUnlessTheEnvironmentChose) {
    struct Case {
        const char* what;
        std::vector<std::string> nodes;  // files in the folder; none: no folder
        bool folder;
        const char* chosen;
        bool cpu;
    };
    const Case cases[] = {
        {"no DRM folder", {}, false, nullptr, true},
        {"an empty DRM folder", {}, true, nullptr, true},
        {"a display card without a render node", {"card0"}, true, nullptr, true},
        {"a render node", {"card0", "renderD128"}, true, nullptr, false},
        {"the environment asks for the CPU beside a render node", {"renderD128"}, true, "1", true},
        {"the environment asks for the GPU without one", {}, false, "0", false},
    };
    for (const Case& c : cases) {
        TempDir home;
        const auto dri = dri_folder(home, c.folder, c.nodes);
        EXPECT_EQ(shell::paint_on_cpu(dri, c.chosen), c.cpu) << c.what;
    }
}

TEST(Painting, PagesAreNotCompositedWhereNoRenderNodeStandsUnlessTheEnvironmentChose) {
    struct Case {
        const char* what;
        std::vector<std::string> nodes;  // files in the folder; none: no folder
        bool folder;
        const char* disabled;
        const char* forced;
        bool off;
    };
    const Case cases[] = {
        {"no DRM folder", {}, false, nullptr, nullptr, true},
        {"a display card without a render node", {"card0"}, true, nullptr, nullptr, true},
        {"a render node", {"card0", "renderD128"}, true, nullptr, nullptr, false},
        {"the environment turned it off already", {}, false, "1", nullptr, false},
        {"the environment asks for it without a render node", {}, false, "0", nullptr, false},
        {"the environment forces it without a render node", {}, false, nullptr, "1", false},
    };
    for (const Case& c : cases) {
        TempDir home;
        const auto dri = dri_folder(home, c.folder, c.nodes);
        EXPECT_EQ(shell::composite_off(dri, c.disabled, c.forced), c.off) << c.what;
    }
}

// The value of `name` in the environment of process `pid`.
std::optional<std::string> environment_of(pid_t pid, const std::string& name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string wanted = name + "=";
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        std::string_view entry(text.data() + at, end - at);
        if (entry.starts_with(wanted)) return std::string(entry.substr(wanted.size()));
        at = end + 1;
    }
    return std::nullopt;
}

// The WebKitWebProcess children of this process.
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t close = text.rfind(')');
        if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
        char state = 0;
        pid_t parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid())
            found.push_back(pid_t(std::stoi(name)));
    }
    return found;
}

TEST(Painting, TheWebProcessOfAWindowTakesThePaintingChosenAtStart) {
    auto& gui = GuiShell::get();
    gui.open("painting");
    // Without a render node the shell chose the CPU and no compositing, where
    // nothing had chosen before; with one, both stay WebKit's.
    const bool gpu_less = shell::paint_on_cpu("/dev/dri", nullptr);
    for (const std::string_view variable : {shell::kCpuPainting, shell::kNoCompositing}) {
        const std::string name(variable);
        const char* chosen = std::getenv(name.c_str());
        if (gpu_less) {
            ASSERT_NE(chosen, nullptr) << "the shell left " << name << " to WebKit without a render node";
        }
        const auto processes = web_processes();
        ASSERT_FALSE(processes.empty());
        for (pid_t pid : processes) {
            const auto seen = environment_of(pid, name);
            if (chosen == nullptr) {
                EXPECT_FALSE(seen.has_value()) << name << " " << pid;
            } else {
                EXPECT_EQ(seen.value_or("(unset)"), chosen) << name << " " << pid;
            }
        }
    }
}

}  // namespace
}  // namespace lw::test
