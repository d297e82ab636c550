// Opened connections to the accounts' message databases, kept between
// operations: a command takes one, runs its queries and drops it, and the
// next command gets the same connection instead of opening the file and
// checking its schema again.
//
// A connection serves one holder at a time (a Database is confined to one
// thread at a time); the cache keeps only those nobody holds. A kept
// connection is handed out again only while its file is still the one at
// the path: a file removed or replaced since (an account removed and added
// again, a restored copy) gets a newly opened connection.
#pragma once

#include "storage/database/database.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace lw::storage {

class DatabaseCache {
public:
    // How many connections nobody holds are kept per file.
    static constexpr std::size_t kKeptPerFile = 4;

    // A kept connection to the database file now at `path`, or a newly
    // opened one (Database::open) when none is kept.
    Result<CachedDatabase> open(const std::filesystem::path& path);

    // Closes the kept connections to `path`; ones held now are closed when
    // dropped.
    void forget(const std::filesystem::path& path);

    // How many connections to `path` are kept now.
    std::size_t kept(const std::filesystem::path& path);

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<DatabaseShelf>> shelves_;
};

}  // namespace lw::storage
