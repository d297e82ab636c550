/*
 * Makes uniquely named temporary folders that vanish with their object, keeps a list of folders to
 * delete at process exit, and reads and writes whole files. The exit list is guarded by a mutex,
 * so folders may be added from several threads.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace lw::test {

TempDir::TempDir() : TempDir(std::filesystem::path()) {}

TempDir::TempDir(const std::filesystem::path& under) {
    const auto base = under.empty() ? std::filesystem::temp_directory_path() : under;
    // mkdtemp replaces the six X in place, so the string must be writable and holds the real path
    // afterwards.
    std::string pattern = (base / "larkwhistle-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // With an error code, a failed removal does not throw out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

namespace {

std::mutex exit_mutex;
// Allocated on first use and never freed, so it still exists when the exit handler runs, whatever
// the order of static destruction.
std::vector<std::filesystem::path>* removed_at_exit = nullptr;

void remove_folders_now() {
    std::lock_guard lock(exit_mutex);
    for (const auto& folder : *removed_at_exit) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
}

}  // namespace

void remove_at_exit(const std::filesystem::path& folder) {
    std::lock_guard lock(exit_mutex);
    // The first folder creates the list and registers the handler, once per process.
    if (removed_at_exit == nullptr) {
        removed_at_exit = new std::vector<std::filesystem::path>();
        std::atexit(remove_folders_now);
    }
    removed_at_exit->push_back(folder);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps CR LF as stored. A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace lw::test
