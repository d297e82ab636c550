#include "storage/database/cache.hpp"

#include <sys/stat.h>

#include <optional>
#include <vector>

namespace lw::storage {

// The kept connections to one file.
struct DatabaseShelf {
    struct Kept {
        Database database;
        FileIdentity file;
    };
    std::mutex mutex;
    std::vector<Kept> idle;
    bool retired = false;  // forgotten: nothing comes back to it
};

namespace {

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace

CachedDatabase::CachedDatabase(Database database, std::shared_ptr<DatabaseShelf> home, FileIdentity file)
    : Database(std::move(database)), home_(std::move(home)), file_(file) {}

CachedDatabase::~CachedDatabase() {
    if (!home_ || !reusable()) return;
    std::lock_guard guard(home_->mutex);
    if (home_->retired || home_->idle.size() >= DatabaseCache::kKeptPerFile) return;
    home_->idle.push_back({Database(std::move(static_cast<Database&>(*this))), file_});
}

Result<CachedDatabase> DatabaseCache::open(const std::filesystem::path& path) {
    std::shared_ptr<DatabaseShelf> shelf;
    {
        std::lock_guard guard(mutex_);
        auto& entry = shelves_[path];
        if (!entry) entry = std::make_shared<DatabaseShelf>();
        shelf = entry;
    }
    // Connections to a file no longer at the path: closed once the shelf's
    // lock is let go, before the new file is opened.
    std::vector<DatabaseShelf::Kept> stale;
    {
        const auto now = identity_of(path);
        std::unique_lock guard(shelf->mutex);
        while (!shelf->idle.empty()) {
            DatabaseShelf::Kept kept = std::move(shelf->idle.back());
            shelf->idle.pop_back();
            if (now && kept.file == *now) {
                guard.unlock();
                return CachedDatabase(std::move(kept.database), shelf, kept.file);
            }
            stale.push_back(std::move(kept));
        }
    }
    stale.clear();
    LW_TRY(Database database, Database::open(path));
    auto file = identity_of(path);
    // A file gone again at once: its connection serves this holder only.
    return CachedDatabase(std::move(database), file ? shelf : nullptr, file.value_or(FileIdentity{}));
}

void DatabaseCache::forget(const std::filesystem::path& path) {
    std::shared_ptr<DatabaseShelf> shelf;
    {
        std::lock_guard guard(mutex_);
        auto it = shelves_.find(path);
        if (it == shelves_.end()) return;
        shelf = std::move(it->second);
        shelves_.erase(it);
    }
    std::vector<DatabaseShelf::Kept> closing;  // closed once the lock is let go
    std::lock_guard guard(shelf->mutex);
    shelf->retired = true;
    closing.swap(shelf->idle);
}

std::size_t DatabaseCache::kept(const std::filesystem::path& path) {
    std::shared_ptr<DatabaseShelf> shelf;
    {
        std::lock_guard guard(mutex_);
        auto it = shelves_.find(path);
        if (it == shelves_.end()) return 0;
        shelf = it->second;
    }
    std::lock_guard guard(shelf->mutex);
    return shelf->idle.size();
}

}  // namespace lw::storage
