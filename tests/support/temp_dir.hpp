// A fresh folder under the system's temporary folder (or under `under`,
// when that is given), removed with the object.
#pragma once

#include <filesystem>
#include <string>

namespace lw::test {

class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& under);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Removes `folder` when the process exits: for one held by an object that is
// never destroyed (a benchmark's fixture kept for all its rounds).
void remove_at_exit(const std::filesystem::path& folder);

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);

}  // namespace lw::test
