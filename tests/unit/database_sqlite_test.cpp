// The RAII layer over SQLite: statements, the cache, checked reads, transactions.
#include "storage/sqlite.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace lw::storage::sqlite {
namespace {

// Each test gets its own folder and a new database holding one empty table. Members are destroyed
// in reverse order of declaration, so db_ closes its connection before the destructor of dir_
// runs; keep dir_ declared first.
class SqliteTest : public ::testing::Test {
protected:
    // db_ is an optional because the fixture object exists before opening has succeeded. A failed
    // ASSERT here is fatal, so GoogleTest skips the test body and no test dereferences an empty
    // db_.
    void SetUp() override {
        auto opened = Connection::open(dir_ / "t.db");
        ASSERT_TRUE(opened.ok()) << opened.error().full();
        db_.emplace(std::move(opened).value());
        ASSERT_TRUE(db_->execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY, n INTEGER, s TEXT)").ok());
    }
    // The first value() unwraps the result of the query, the second the optional row value.
    // COUNT(*) yields one row even for an empty table, so the inner optional is filled whenever
    // the query succeeds.
    std::int64_t count() { return db_->query_value<std::int64_t>("SELECT COUNT(*) FROM t").value().value(); }

    test::TempDir dir_;
    std::optional<Connection> db_;
};

TEST_F(SqliteTest, BindsEveryKindAndReadsItBack) {
    // The optional needs a declared type so that an empty one can still be bound, here as NULL in
    // a text column.
    std::optional<std::string> none;
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (?1, ?2, ?3)", "a", true, none).ok());
    // 4000000000 is above the signed 32-bit maximum of 2147483647. Bound through a 32-bit int it
    // would come back as -294967296, so this row shows that the value is widened to 64 bits first.
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (?1, ?2, ?3)", std::string("b"), std::uint32_t(4000000000u),
                             std::string_view("x'); DROP TABLE t; --"))
                    .ok());
    auto s = db_->prepare("SELECT k, n, s FROM t ORDER BY k").value();
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.get<std::string>(0).value(), "a");
    EXPECT_EQ(s.get<std::int64_t>(1).value(), 1);
    EXPECT_TRUE(s.get<bool>(1).value());
    EXPECT_EQ(s.get<std::optional<std::string>>(2).value(), std::nullopt);
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.get<std::int64_t>(1).value(), 4000000000);
    // Text goes in as a value, never as SQL.
    EXPECT_EQ(s.get<std::string>(2).value(), "x'); DROP TABLE t; --");
    EXPECT_FALSE(s.step().value());
}

// Columns count from 0, and each message gives both the index and the name. An optional target
// turns NULL into nullopt but does not loosen the type: text read as an optional integer is still
// an error.
TEST_F(SqliteTest, ReadsOfTheWrongTypeNameTheColumn) {
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES ('a', NULL, 'yes')").ok());
    auto s = db_->prepare("SELECT k, n, s FROM t").value();
    ASSERT_TRUE(s.step().value());
    EXPECT_EQ(s.get<bool>(1).error().message(), "Could not read column 1 (n): expected an integer, found NULL");
    EXPECT_EQ(s.get<std::int64_t>(2).error().message(), "Could not read column 2 (s): expected an integer, found text");
    EXPECT_EQ(s.get<std::optional<std::int64_t>>(2).error().message(),
              "Could not read column 2 (s): expected an integer, found text");
    EXPECT_EQ(s.get<std::string>(1).error().message(), "Could not read column 1 (n): expected text, found NULL");
    EXPECT_TRUE(s.get<std::optional<std::int64_t>>(1).value() == std::nullopt);

    // A reader keeps the first failure and reports it once the row is read.
    RowReader r(s);
    // The reader moves one column per call. Column 0 gives "a", column 1 is NULL and fails as a
    // bool, and column 2 then gives "" although it holds 'yes'. Values after a failure are only
    // placeholders, so a caller must check finish() before using any of them.
    EXPECT_EQ(r.next<std::string>(), "a");
    EXPECT_EQ(r.next<bool>(), false);
    EXPECT_EQ(r.next<std::string>(), "");
    EXPECT_EQ(r.finish().error().message(), "Could not read column 1 (n): expected an integer, found NULL");
}

TEST_F(SqliteTest, ErrorsCarrySqlitesText) {
    EXPECT_EQ(db_->prepare("SELEKT 1").error().message(), "near \"SELEKT\": syntax error");
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES ('a', 1, NULL)").ok());
    EXPECT_EQ(db_->execute("INSERT INTO t VALUES ('a', 2, NULL)").error().message(),
              "UNIQUE constraint failed: t.k");
    // A bad binding is reported by the step that would have used it.
    auto s = db_->prepare("SELECT ?1").value();
    // The statement has one parameter, so index 2 is out of range. The bind call itself returns
    // nothing that is checked here; the error is held until step().
    s.bind(2, std::int64_t(1));
    EXPECT_EQ(s.step().error().message(), "column index out of range");
}

// cached_statements() counts idle statements only: one that is handed out leaves the count and
// returns to it when its handle is destroyed.
TEST_F(SqliteTest, CachedStatementsAreReusedAndNeverShared) {
    const Sql query = "SELECT n FROM t WHERE k = ?1";
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES ('a', 1, NULL), ('b', 2, NULL)").ok());
    EXPECT_EQ(db_->cached_statements(), 0u);
    {
        auto first = db_->prepare_cached(query).value();
        first.bind(1, "a");
        ASSERT_TRUE(first.step().value());
        // The same text while the first is still stepping gets a statement of its own.
        auto second = db_->prepare_cached(query).value();
        second.bind(1, "b");
        ASSERT_TRUE(second.step().value());
        EXPECT_EQ(first.get<std::int64_t>(0).value(), 1);
        EXPECT_EQ(second.get<std::int64_t>(0).value(), 2);
    }
    // Two statements with the same text were released at the end of the scope, yet the count is 1:
    // the cache keeps a single idle statement per text.
    EXPECT_EQ(db_->cached_statements(), 1u);
    // Back from the cache, reset and with its bindings cleared.
    auto again = db_->prepare_cached(query).value();
    EXPECT_EQ(db_->cached_statements(), 0u);
    // With ?1 cleared it is NULL, and k = NULL is never true in SQL, so no row matches. Had "a" or
    // "b" stayed bound, step() would have found a row.
    EXPECT_FALSE(again.step().value());
}

TEST_F(SqliteTest, JoinedTextIsBuiltFromProgramText) {
    const Sql parts[] = {"n = ?", "s = ?"};
    Sql sql = Sql("UPDATE t SET ") + Sql::join(parts, ", ") + Sql(" WHERE k = ?");
    EXPECT_EQ(sql.text(), "UPDATE t SET n = ?, s = ? WHERE k = ?");
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES ('a', 1, NULL)").ok());
    // Plain ? marks are numbered from left to right across the joined text, so 7 goes to n,
    // "seven" to s and "a" to k. The result is the number of rows changed.
    EXPECT_EQ(db_->execute(sql, 7, "seven", "a").value(), 1);
    EXPECT_EQ(db_->query_value<std::string>("SELECT s FROM t WHERE n = 7").value(), "seven");
}

TEST_F(SqliteTest, TransactionsCommitOrRollBack) {
    {
        // The handle must have a name: a temporary would be destroyed at the end of this statement
        // and roll back before the insert ran.
        auto tx = db_->begin().value();
        ASSERT_TRUE(db_->execute("INSERT INTO t VALUES ('a', 1, NULL)").ok());
        EXPECT_TRUE(db_->in_transaction());
    }  // dropped without commit
    EXPECT_FALSE(db_->in_transaction());
    EXPECT_EQ(count(), 0);
    {
        // Immediate makes SQLite take the write lock at BEGIN rather than at the first write. The
        // handle is still destroyed after the commit, and the count of 1 below shows that this
        // does not undo it.
        auto tx = db_->begin(Begin::Immediate).value();
        ASSERT_TRUE(db_->execute("INSERT INTO t VALUES ('a', 1, NULL)").ok());
        ASSERT_TRUE(tx.commit().ok());
    }
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(db_->begin().value().rollback().ok(), true);
}

// SQLite creates a missing database file but not a missing parent folder, which makes this open
// fail. The last check shows that the wrapper does not create the folder either.
TEST(SqliteOpen, MissingFolderFailsWithThePathAndCreatesNothing) {
    test::TempDir dir;
    auto path = dir / "missing" / "messages.db";
    auto opened = Connection::open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "unable to open database file: " + path.string());
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace lw::storage::sqlite
