/*
 * Keeps one process-wide set of paths behind a mutex; add resolves a path before storing it, and
 * contains looks it up as given.
 */
#include "handed_out.hpp"

#include <mutex>
#include <set>

namespace lw::handed_out {
namespace {

struct Registry {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

Registry& registry() {
    // Never destroyed, so calls during exit still find it.
    static Registry* kept = new Registry();
    return *kept;
}

}  // namespace

void add(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) canonical = std::filesystem::absolute(path, ec).lexically_normal();
    std::lock_guard guard(registry().mutex);
    registry().paths.insert(std::move(canonical));
}

bool contains(const std::filesystem::path& canonical) {
    std::lock_guard guard(registry().mutex);
    // Compares exactly: an unresolved spelling misses.
    return registry().paths.contains(canonical);
}

}  // namespace lw::handed_out
