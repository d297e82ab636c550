// The back end's folders stand in layers, and every include points down:
// the composition root (src/lib/ and main.cpp) is the roof that owns the
// application state, the command layer reaches the state by type, and every
// other part takes the services it uses as parameters. These tests read the
// tree as it stands and name each include or lookup that breaks the order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lw::test {
namespace {

namespace fs = std::filesystem;

// Each room of src/ (a folder, or a loose file by its stem) with its layer:
// a room includes only rooms of a lower layer.
const std::map<std::string, int>& layer_rooms() {
    static const std::map<std::string, int> rooms = {
        // What the rest stands on.
        {"app_handle", 0}, {"paths", 0}, {"runtime", 0}, {"context", 0},
        {"logging", 1}, {"storage", 1}, {"pool_work", 1}, {"resources", 1}, {"sync_guard", 1},
        // An event sends a record by its field table.
        {"event", 2}, {"i18n", 2}, {"http", 2}, {"system_contacts", 2}, {"contacts", 2},
        {"auth", 3}, {"shell", 3}, {"ipc", 3},
        {"email", 4},
        {"search", 5}, {"crypto", 5},
        // The mail work, over the services it shares.
        {"mail_services", 6},
        {"mailboxes", 7},
        {"desktop", 8},
        {"import", 9}, {"messages", 9},
        {"filters", 10},
        {"accounts", 11}, {"sync", 11},
        // The application state, the command layer and the composition root.
        {"app_state", 12},
        {"commands", 13},
        {"lib", 14},
        {"main", 15},
    };
    return rooms;
}

// The include directions that still run up, each with why it stays.
const std::set<std::pair<std::string, std::string>>& upward_kept() {
    static const std::set<std::pair<std::string, std::string>> kept = {
        // Sending runs the outgoing filters' rules; the rules and their
        // evaluation stand below messages, their runs over stored mail above.
        {"messages", "filters"},
    };
    return kept;
}

struct Include {
    std::string file;    // under src/
    std::string target;  // under src/
};

fs::path source_root() { return fs::path(LW_SOURCE_DIR) / "src"; }

std::string room_of(const std::string& relative) {
    const auto slash = relative.find('/');
    if (slash != std::string::npos) return relative.substr(0, slash);
    return fs::path(relative).stem().string();
}

bool is_source(const fs::path& path) {
    const auto ext = path.extension();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h";
}

std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<fs::path> source_files() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(source_root()))
        if (entry.is_regular_file() && is_source(entry.path())) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string relative_to_src(const fs::path& path) {
    return fs::relative(path, source_root()).generic_string();
}

// The quoted includes of the file that name a file of src/ (by the include
// root, or beside the file).
std::vector<Include> includes_of(const fs::path& file) {
    static const std::regex include_line(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::vector<Include> out;
    std::istringstream lines(text_of(file));
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, include_line)) continue;
        const std::string named = m[1].str();
        fs::path target;
        if (fs::exists(source_root() / named)) target = source_root() / named;
        else if (fs::exists(file.parent_path() / named)) target = file.parent_path() / named;
        else continue;  // core/, a generated file, a library
        out.push_back({relative_to_src(file), relative_to_src(fs::weakly_canonical(target))});
    }
    return out;
}

std::vector<Include> all_includes() {
    std::vector<Include> out;
    for (const auto& file : source_files())
        for (auto& include : includes_of(file)) out.push_back(std::move(include));
    return out;
}

bool in_composition_root(const std::string& relative) {
    return relative.rfind("lib/", 0) == 0 || relative == "main.cpp";
}

TEST(IncludeLayers, EveryRoomOfTheBackEndHasItsLayer) {
    std::set<std::string> missing;
    for (const auto& file : source_files()) {
        const std::string room = room_of(relative_to_src(file));
        if (!layer_rooms().contains(room)) missing.insert(room);
    }
    EXPECT_TRUE(missing.empty()) << "rooms of src/ without a layer (give them one in layer_rooms): "
                                 << ::testing::PrintToString(missing);
}

TEST(IncludeLayers, OnlyTheCompositionRootIncludesIt) {
    std::vector<std::string> wrong;
    for (const auto& include : all_includes())
        if (include.target.rfind("lib/", 0) == 0 && !in_composition_root(include.file))
            wrong.push_back(include.file + " includes " + include.target);
    EXPECT_TRUE(wrong.empty()) << "take the services as parameters instead:\n"
                               << ::testing::PrintToString(wrong);
}

TEST(IncludeLayers, OnlyTheCommandLayerLooksTheStateUpByType) {
    static const std::regex lookup(R"(state\s*<\s*(lw\s*::\s*)?AppState\s*>)");
    std::vector<std::string> wrong;
    for (const auto& file : source_files()) {
        const std::string relative = relative_to_src(file);
        if (relative.rfind("commands/", 0) == 0 || in_composition_root(relative)) continue;
        std::istringstream lines(text_of(file));
        std::string line;
        for (int number = 1; std::getline(lines, line); ++number) {
            const std::string code = line.substr(0, line.find("//"));  // a comment may name the lookup
            if (std::regex_search(code, lookup)) wrong.push_back(relative + ":" + std::to_string(number));
        }
    }
    EXPECT_TRUE(wrong.empty()) << "hand the part what it needs from the start-up instead:\n"
                               << ::testing::PrintToString(wrong);
}

TEST(IncludeLayers, IncludesPointDownExceptTheFewKept) {
    const auto& rooms = layer_rooms();
    std::map<std::pair<std::string, std::string>, std::string> upward;  // direction -> first include
    for (const auto& include : all_includes()) {
        const std::string from = room_of(include.file);
        const std::string to = room_of(include.target);
        if (from == to || !rooms.contains(from) || !rooms.contains(to)) continue;
        if (rooms.at(to) < rooms.at(from)) continue;
        upward.emplace(std::pair{from, to}, include.file + " includes " + include.target);
    }
    std::vector<std::string> unexpected;
    std::size_t kept = 0;
    for (const auto& [direction, example] : upward) {
        if (upward_kept().contains(direction)) ++kept;
        else unexpected.push_back(example);
    }
    EXPECT_TRUE(unexpected.empty()) << "includes that run up (or across one layer):\n"
                                    << ::testing::PrintToString(unexpected);
    EXPECT_LE(kept, 3u);
}

}  // namespace
}  // namespace lw::test
