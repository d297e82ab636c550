// A small RAII layer over the SQLite C API: one connection, its prepared
// statements (optionally kept in a per-connection cache), bound parameters,
// row stepping with checked column reads, and transactions.
//
// Statement text is an `Sql` value, which can only be made from string
// literals of the program (or joined from such values); outside input always
// travels as a bound parameter and can never change what a statement does.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace lw::storage::sqlite {

// SQL text written in the program.
class Sql {
public:
    // Only a string literal (or another constant character array) converts.
    template <std::size_t N>
    consteval Sql(const char (&text)[N]) : view_(text, N - 1) {  // NOLINT: implicit by design
        if (text[N - 1] != '\0') throw "SQL text must be a string literal";
    }

    std::string_view text() const { return owned_ ? std::string_view(*owned_) : view_; }

    // Joins program-written fragments, `separator` between them.
    static Sql join(std::span<const Sql> parts, const Sql& separator);
    friend Sql operator+(const Sql& a, const Sql& b);

private:
    Sql() = default;
    std::string_view view_;
    // Joined text; empty for a literal, which keeps a literal a constant.
    std::optional<std::string> owned_;
};

struct Connection_state;

// One prepared statement. Parameters are 1-based. A binding error is kept
// and reported by the next step, so binds can be chained.
//
// A statement taken from the connection's cache goes back to it (reset, its
// bindings cleared) when dropped; any other is finalized.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::nullopt_t);
    // Binds the list that the SQL function lw_collect(?N, value) appends
    // its second argument to (it returns 1, so it can stand in a WHERE
    // clause). A query that walks many rows to return few (an OFFSET, a
    // count) gathers a column of every row it passes this way without
    // stepping out for each; the order is the order SQLite visits them.
    Statement& bind_collector(int index, std::vector<std::int64_t>& into);
    // Truth values are stored as 0 and 1.
    template <std::same_as<bool> B>
    Statement& bind(int index, B value) {
        return bind(index, std::int64_t(value ? 1 : 0));
    }
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t>)
    Statement& bind(int index, I value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (value) return bind(index, *value);
        return bind(index, std::nullopt);
    }

    // While on, texts are bound where they lie instead of being copied: the
    // caller keeps each bound text alive and unchanged until the statement
    // has run and is bound again, reset or dropped. For a statement run
    // once for each of many rows that outlive it.
    Statement& borrow_texts(bool on) {
        borrow_texts_ = on;
        return *this;
    }

    // Binds the arguments to ?1, ?2, ... in order.
    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // Runs one step: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Runs the statement to its end, discarding rows. Returns the number of
    // rows the statement changed.
    Result<std::int64_t> run();
    // Makes the statement ready to run again; bindings are kept.
    void reset();
    void clear_bindings();

    // Reads a column of the current row (0-based). The stored value must
    // have the asked type: integers for std::int64_t and bool (any non-zero
    // integer is true), text for std::string; NULL only for std::optional.
    // Anything else is a conversion error that names the column.
    template <typename T>
    Result<T> get(int column) const;

    int column_count() const;
    std::string_view column_name(int column) const;
    std::string_view sql() const;

private:
    friend class Connection;
    Statement(std::shared_ptr<Connection_state> owner, sqlite3_stmt* stmt, std::optional<std::string> cache_key);
    Error error_here() const;
    void release();

    std::shared_ptr<Connection_state> owner_;
    sqlite3_stmt* stmt_ = nullptr;
    std::optional<std::string> cache_key_;  // set when the statement goes back to the cache
    std::optional<Error> bind_error_;
    bool borrow_texts_ = false;
};

template <> Result<std::int64_t> Statement::get<std::int64_t>(int column) const;
template <> Result<std::optional<std::int64_t>> Statement::get<std::optional<std::int64_t>>(int column) const;
template <> Result<bool> Statement::get<bool>(int column) const;
template <> Result<std::string> Statement::get<std::string>(int column) const;
template <> Result<std::optional<std::string>> Statement::get<std::optional<std::string>>(int column) const;

// Reads the columns of one row in turn, keeping the first failure, so that a
// record of many fields reads as a list of assignments followed by finish().
class RowReader {
public:
    explicit RowReader(const Statement& statement) : statement_(statement) {}

    template <typename T>
    T next() {
        int column = column_++;
        if (error_) return T{};
        auto value = statement_.get<T>(column);
        if (!value) {
            error_ = std::move(value).error();
            return T{};
        }
        return std::move(value).value();
    }

    Result<void> finish() {
        if (error_) return *error_;
        return {};
    }

private:
    const Statement& statement_;
    int column_ = 0;
    std::optional<Error> error_;
};

class Transaction;

enum class Begin { Deferred, Immediate };

// One connection to one database file. Confined to one thread at a time.
class Connection {
public:
    // Opens read-write, creating the file when missing. SQLite's own
    // failure text is followed by ": " and the path.
    static Result<Connection> open(const std::filesystem::path& path);

    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();

    // Runs one or more statements without parameters, discarding rows.
    Result<void> execute_batch(const Sql& sql);
    // Prepares one statement, finalized when dropped.
    Result<Statement> prepare(const Sql& sql);
    // Prepares one statement through the connection's cache: a statement run
    // again and again is parsed once per connection.
    Result<Statement> prepare_cached(const Sql& sql);

    // Prepares, binds the arguments to ?1, ?2, ... and runs one statement;
    // returns the number of rows it changed.
    template <typename... Args>
    Result<std::int64_t> execute(const Sql& sql, const Args&... args) {
        LW_TRY(auto statement, prepare(sql));
        statement.bind_all(args...);
        return statement.run();
    }

    // The first column of the first row of a query, or nothing without rows.
    template <typename T, typename... Args>
    Result<std::optional<T>> query_value(const Sql& sql, const Args&... args) {
        LW_TRY(auto statement, prepare(sql));
        statement.bind_all(args...);
        LW_TRY(bool row, statement.step());
        if (!row) return std::optional<T>();
        LW_TRY(T value, statement.template get<T>(0));
        return std::optional<T>(std::move(value));
    }

    Result<Transaction> begin(Begin kind = Begin::Deferred);
    // A step run inside every transaction that Transaction::commit ends, on
    // this connection, just before COMMIT: what it writes commits with the
    // transaction. When it fails, commit() fails with its error and the
    // transaction stays open, as after a failed COMMIT. One step per
    // connection; an empty function takes it away.
    void set_before_commit(std::function<Result<void>(Connection&)> step);

    Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
    bool in_transaction() const;
    // False only for a connection moved away from.
    bool is_open() const;
    sqlite3* handle() const;
    const std::filesystem::path& path() const;

    // How many statements the cache holds now (for tests).
    std::size_t cached_statements() const;

private:
    friend class Transaction;
    explicit Connection(std::shared_ptr<Connection_state> state) : state_(std::move(state)) {}
    std::shared_ptr<Connection_state> state_;
};

// A transaction that rolls back when dropped without commit(). A failure
// of that rollback is ignored: the connection rolls back when it closes.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    Result<void> commit();
    Result<void> rollback();

private:
    friend class Connection;
    explicit Transaction(std::shared_ptr<Connection_state> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<Connection_state> owner_;
    bool open_ = true;
};

}  // namespace lw::storage::sqlite
