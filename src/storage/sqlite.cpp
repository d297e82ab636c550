#include "storage/sqlite.hpp"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <unordered_map>
#include <utility>

namespace lw::storage::sqlite {

// The connection and its statement cache. Statements and transactions hold a
// reference, so the handle outlives every statement made from it.
struct Connection_state {
    sqlite3* db = nullptr;
    std::filesystem::path path;
    // Statements not in use, by their text. A statement in use is taken out,
    // so two uses of one text at once simply get two statements.
    std::unordered_map<std::string, sqlite3_stmt*> cache;
    std::function<Result<void>(Connection&)> before_commit;

    ~Connection_state() {
        for (auto& [text, stmt] : cache) sqlite3_finalize(stmt);
        // close_v2 never fails for want of finalized statements: there are none left.
        if (db != nullptr) sqlite3_close_v2(db);
    }
};

namespace {

// Statement texts are the program's own, so the cache stays small; the
// bound only guards against a caller that builds many texts.
constexpr std::size_t kCacheLimit = 64;

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "an integer";
        case SQLITE_FLOAT: return "a real number";
        case SQLITE_TEXT: return "text";
        case SQLITE_BLOB: return "a blob";
        default: return "NULL";
    }
}

// Makes sure the database file exists and is owner-only before SQLite opens
// it. SQLite would create it 0644 (forced past the umask), and gives its
// -wal and -shm files the mode of the database file.
void create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // exists already, or SQLite will report why it cannot be made
    ::fchmod(fd, 0600);  // 0600 whatever the umask
    ::close(fd);
}

// The type tag of a bound collector: SQLite hands a pointer back only to
// a reader asking for the same tag, so no SQL text can forge one.
constexpr const char* kCollectorType = "lw_collector";

// lw_collect(collector, value): appends `value` to the bound list, returns 1.
void collect_function(sqlite3_context* context, int, sqlite3_value** args) {
    auto* into = static_cast<std::vector<std::int64_t>*>(sqlite3_value_pointer(args[0], kCollectorType));
    if (into == nullptr) {
        sqlite3_result_error(context, "lw_collect needs a bound collector", -1);
        return;
    }
    try {
        into->push_back(sqlite3_value_int64(args[1]));
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(context);
        return;
    }
    sqlite3_result_int(context, 1);
}

}  // namespace

// ---- Sql ----

Sql Sql::join(std::span<const Sql> parts, const Sql& separator) {
    Sql out;
    out.owned_.emplace();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.owned_->append(separator.text());
        out.owned_->append(parts[i].text());
    }
    return out;
}

Sql operator+(const Sql& a, const Sql& b) {
    Sql out;
    out.owned_.emplace();
    out.owned_->append(a.text()).append(b.text());
    return out;
}

// ---- Statement ----

Statement::Statement(std::shared_ptr<Connection_state> owner, sqlite3_stmt* stmt, std::optional<std::string> cache_key)
    : owner_(std::move(owner)), stmt_(stmt), cache_key_(std::move(cache_key)) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(std::move(other.owner_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_key_(std::move(other.cache_key_)),
      bind_error_(std::move(other.bind_error_)),
      borrow_texts_(other.borrow_texts_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_key_ = std::move(other.cache_key_);
        bind_error_ = std::move(other.bind_error_);
        borrow_texts_ = other.borrow_texts_;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
    if (stmt_ == nullptr) return;
    if (cache_key_ && owner_ && owner_->cache.size() < kCacheLimit) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        auto [it, inserted] = owner_->cache.try_emplace(std::move(*cache_key_), stmt_);
        if (!inserted) sqlite3_finalize(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

Error Statement::error_here() const { return db_error(sqlite3_db_handle(stmt_)); }

Statement& Statement::bind(int index, std::int64_t value) {
    if (!bind_error_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) bind_error_ = error_here();
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    if (!bind_error_ &&
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), borrow_texts_ ? SQLITE_STATIC : SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        bind_error_ = error_here();
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    if (!bind_error_ && sqlite3_bind_null(stmt_, index) != SQLITE_OK) bind_error_ = error_here();
    return *this;
}

Statement& Statement::bind_collector(int index, std::vector<std::int64_t>& into) {
    if (!bind_error_ && sqlite3_bind_pointer(stmt_, index, &into, kCollectorType, nullptr) != SQLITE_OK)
        bind_error_ = error_here();
    return *this;
}

Result<bool> Statement::step() {
    if (bind_error_) return *bind_error_;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error error = error_here();
    sqlite3_reset(stmt_);
    return error;
}

Result<std::int64_t> Statement::run() {
    for (;;) {
        LW_TRY(bool row, step());
        if (!row) break;
    }
    std::int64_t changed = sqlite3_changes64(sqlite3_db_handle(stmt_));
    sqlite3_reset(stmt_);
    return changed;
}

void Statement::reset() { sqlite3_reset(stmt_); }

void Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
    bind_error_.reset();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int column) const {
    const char* name = sqlite3_column_name(stmt_, column);
    return name != nullptr ? name : "";
}

std::string_view Statement::sql() const { return sqlite3_sql(stmt_); }

namespace {

Error conversion_error(const Statement& s, int column, const char* wanted, int found) {
    return Error::format("Could not read column {} ({}): expected {}, found {}", column, s.column_name(column), wanted,
                         type_name(found));
}

}  // namespace

template <>
Result<std::optional<std::int64_t>> Statement::get<std::optional<std::int64_t>>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>();
    if (type != SQLITE_INTEGER) return conversion_error(*this, column, "an integer", type);
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

template <>
Result<std::int64_t> Statement::get<std::int64_t>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) return conversion_error(*this, column, "an integer", type);
    return std::int64_t(sqlite3_column_int64(stmt_, column));
}

template <>
Result<bool> Statement::get<bool>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) return conversion_error(*this, column, "an integer", type);
    return sqlite3_column_int64(stmt_, column) != 0;
}

template <>
Result<std::optional<std::string>> Statement::get<std::optional<std::string>>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    if (type != SQLITE_TEXT) return conversion_error(*this, column, "text", type);
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::optional<std::string>(std::string(text, std::size_t(sqlite3_column_bytes(stmt_, column))));
}

template <>
Result<std::string> Statement::get<std::string>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return conversion_error(*this, column, "text", type);
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(text, std::size_t(sqlite3_column_bytes(stmt_, column)));
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path) {
    create_private_file(path);
    // URI names are enabled; a relative name that happens to begin with
    // "file:" must still be read as a plain path.
    std::string name = path.is_absolute() ? path.string() : (std::filesystem::path(".") / path).string();
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                     SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return Error::format("{}: {}", text, path.string());
    }
    // Not to be called from triggers or views (SQLITE_DIRECTONLY): only the
    // program's own statements bind a collector.
    if (sqlite3_create_function_v2(db, "lw_collect", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, collect_function,
                                   nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string text = sqlite3_errmsg(db);
        sqlite3_close_v2(db);
        return Error::format("{}: {}", text, path.string());
    }
    auto state = std::make_shared<Connection_state>();
    state->db = db;
    state->path = path;
    return Connection(std::move(state));
}

Connection::~Connection() = default;

Result<void> Connection::execute_batch(const Sql& sql) {
    std::string text(sql.text());
    char* message = nullptr;
    if (sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        Error error(message != nullptr ? message : sqlite3_errmsg(state_->db));
        sqlite3_free(message);
        return error;
    }
    return {};
}

Result<Statement> Connection::prepare(const Sql& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string_view text = sql.text();
    if (sqlite3_prepare_v3(state_->db, text.data(), int(text.size()), 0, &stmt, nullptr) != SQLITE_OK)
        return db_error(state_->db);
    if (stmt == nullptr) return Error("The statement is empty");
    return Statement(state_, stmt, std::nullopt);
}

Result<Statement> Connection::prepare_cached(const Sql& sql) {
    std::string key(sql.text());
    if (auto it = state_->cache.find(key); it != state_->cache.end()) {
        sqlite3_stmt* stmt = it->second;
        state_->cache.erase(it);
        return Statement(state_, stmt, std::move(key));
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(state_->db, key.data(), int(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
        return db_error(state_->db);
    if (stmt == nullptr) return Error("The statement is empty");
    return Statement(state_, stmt, std::move(key));
}

Result<Transaction> Connection::begin(Begin kind) {
    LW_TRY_VOID(execute_batch(kind == Begin::Immediate ? Sql("BEGIN IMMEDIATE") : Sql("BEGIN")));
    return Transaction(state_);
}

void Connection::set_before_commit(std::function<Result<void>(Connection&)> step) {
    state_->before_commit = std::move(step);
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    if (sqlite3_busy_timeout(state_->db, int(timeout.count())) != SQLITE_OK) return db_error(state_->db);
    return {};
}

bool Connection::is_open() const { return state_ && state_->db != nullptr; }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(state_->db) == 0; }

sqlite3* Connection::handle() const { return state_->db; }

const std::filesystem::path& Connection::path() const { return state_->path; }

std::size_t Connection::cached_statements() const { return state_->cache.size(); }

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : owner_(std::move(other.owner_)), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
    if (open_ && owner_ && sqlite3_get_autocommit(owner_->db) == 0)
        sqlite3_exec(owner_->db, "ROLLBACK", nullptr, nullptr, nullptr);
}

Result<void> Transaction::commit() {
    if (owner_->before_commit && sqlite3_get_autocommit(owner_->db) == 0) {
        // A copy sharing the state: the step runs its statements on it.
        Connection connection(owner_);
        LW_TRY_VOID(owner_->before_commit(connection));
    }
    open_ = false;
    if (sqlite3_exec(owner_->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        Error error = db_error(owner_->db);
        // A commit that could not finish (a reader in the way, a full disk)
        // leaves the transaction open; give it back so it is not left dangling.
        open_ = sqlite3_get_autocommit(owner_->db) == 0;
        return error;
    }
    return {};
}

Result<void> Transaction::rollback() {
    open_ = false;
    if (sqlite3_get_autocommit(owner_->db) != 0) return {};
    if (sqlite3_exec(owner_->db, "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(owner_->db);
    return {};
}

}  // namespace lw::storage::sqlite
