// Statements, row decoding and transactions on both backends.

#include "db/conn.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "db/helpers.hpp"
#include "kit/db.hpp"

namespace scheduler::db {
namespace {

using namespace std::string_literals;

// Runs on an unmigrated database, so each test sees only the items table it creates. Its columns
// cover integer, text, bigint, boolean, double and nullable text.
class ConnTest : public lwtest::DbTest {
 protected:
  bool migrate() const override { return false; }

  void SetUp() override {
    lwtest::DbTest::SetUp();
    // Stops when the base SetUp failed or skipped, so no table is created on a connection that may
    // not be usable.
    if (HasFatalFailure() || IsSkipped()) return;
    // One text for both backends: SQLite takes these type names as affinities.
    ASSERT_TRUE(conn().execute_raw("CREATE TABLE items ("
                                   " id INTEGER PRIMARY KEY,"
                                   " name TEXT NOT NULL UNIQUE,"
                                   " n BIGINT,"
                                   " flag BOOLEAN,"
                                   " score DOUBLE PRECISION,"
                                   " note TEXT)"));
  }

  // Returns -1 when the count cannot be read, so a broken connection shows up as a count mismatch
  // and not as an exception.
  std::int64_t count_items() {
    auto row = conn().fetch_one("SELECT COUNT(*) AS c FROM items");
    EXPECT_TRUE(row.has_value());
    return row ? row->i64("c").value_or(-1) : -1;
  }
};

TEST_P(ConnTest, BindsAndDecodesEveryKindOfValue) {
  // 2^53+1 would become 9007199254740992 as a double, so reading it back exactly shows the value
  // stays a 64-bit integer throughout.
  constexpr std::int64_t kBig = 9'007'199'254'740'993;  // not exact as a double
  std::optional<std::string> none;
  // Each kind of parameter is bound here: int, string literal, int64, bool, and both nullptr and
  // an empty optional as NULL.
  auto inserted = conn().execute("INSERT INTO items (id, name, n, flag, score, note) VALUES (?, ?, ?, ?, ?, ?)",
                                 {1, "first", kBig, true, nullptr, none});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  // execute returns the number of changed rows, which is one for a single-row insert.
  EXPECT_EQ(*inserted, 1u);
  std::string empty;
  ASSERT_TRUE(conn().execute("INSERT INTO items (id, name, n, flag, score, note) VALUES (?, ?, ?, ?, 2.5, ?)",
                             {2, "sec'ond ?", -7, false, std::string_view(empty)}));

  auto rows = conn().fetch_all("SELECT id, name, n, flag, score, note FROM items ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  const Row& a = (*rows)[0];
  const Row& b = (*rows)[1];
  // Every row of a result shares one list of names.
  EXPECT_EQ(&a.names(), &b.names());
  EXPECT_EQ(a.names(), (std::vector<std::string>{"id", "name", "n", "flag", "score", "note"}));

  EXPECT_EQ(a.i64("id"), 1);
  // i32 accepts 1 because it fits in 32 bits; ReportsDecodingMistakes covers a value that does not
  // fit.
  EXPECT_EQ(a.i32("id"), 1);
  EXPECT_EQ(a.text("name"), "first");
  EXPECT_EQ(a.i64("n"), kBig);
  EXPECT_TRUE(helpers::get_bool(a, "flag"));
  EXPECT_TRUE(a.is_null("score"));
  EXPECT_EQ(a.opt_text("note").value(), std::nullopt);
  // A NULL reads as absent even through opt_i64 on a double column, so the null check comes before
  // the type check.
  EXPECT_EQ(a.opt_i64("score").value(), std::nullopt);

  EXPECT_EQ(b.text("name"), "sec'ond ?");
  EXPECT_EQ(b.i64("n"), -7);
  EXPECT_FALSE(helpers::get_bool(b, "flag"));
  // The score was inserted as the literal 2.5, and text() reads it back as "2.5".
  EXPECT_EQ(b.text("score"), "2.5");
  // The empty text is a value, not NULL.
  EXPECT_EQ(b.opt_text("note").value(), std::optional<std::string>(""));

  // Booleans differ by backend: PostgreSQL gives a BOOLEAN, while SQLite gives the integer 1.
  // helpers::get_bool above handles both.
  if (backend() == DbBackend::Postgres) {
    EXPECT_EQ(a.boolean("flag"), true);
  } else {
    EXPECT_EQ(a.i64("flag"), 1);
  }
}

TEST_P(ConnTest, ReportsDecodingMistakes) {
  // 1 << 40 is 1099511627776, which needs 41 bits; it fits i64 but must overflow i32 below.
  ASSERT_TRUE(conn().execute("INSERT INTO items (id, name, n) VALUES (1, 'x', ?)", {std::int64_t{1} << 40}));
  auto row = conn().fetch_one("SELECT id, name, n, note FROM items");
  ASSERT_TRUE(row.has_value());
  // Each decoding mistake has its own exact message, and all of them share the Decode kind, apart
  // from database failures.
  const std::vector<std::pair<DbError, std::string>> cases = {
      {row->text("missing").error(), "no column found for name: missing"},
      {row->text("note").error(),
       "error occurred while decoding column \"note\": unexpected null; try decoding as an optional value"},
      {row->i64("name").error(),
       "error occurred while decoding column \"name\": mismatched types; expected INTEGER, found TEXT"},
      {row->i32("n").error(),
       "error occurred while decoding column \"n\": value 1099511627776 does not fit a 32-bit integer"},
      {row->boolean("id").error(),
       "error occurred while decoding column \"id\": mismatched types; expected BOOLEAN, found INTEGER"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.kind, DbError::Kind::Decode);
    EXPECT_EQ(error.message, message);
  }
}

TEST_P(ConnTest, CountsChangedRowsAndFindsNoRow) {
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(conn().execute("INSERT INTO items (id, name, n) VALUES (?, ?, ?)", {i, "item" + std::to_string(i), i}));
  }
  // Only ids 2 and 3 have n >= 2, so two rows change; deleting the absent id 99 changes none.
  EXPECT_EQ(conn().execute("UPDATE items SET note = ? WHERE n >= ?", {"x", 2}), 2u);
  EXPECT_EQ(conn().execute("DELETE FROM items WHERE id = ?", {99}), 0u);

  // When there is no row, fetch_optional succeeds with an empty optional, while fetch_one fails
  // with RowNotFound.
  auto none = conn().fetch_optional("SELECT id FROM items WHERE id = ?", {99});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto missing = conn().fetch_one("SELECT id FROM items WHERE id = ?", {99});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, DbError::Kind::RowNotFound);

  // With several rows, fetch_optional gives the first one in result order, which is id 3 under
  // DESC.
  auto first = conn().fetch_optional("SELECT id FROM items ORDER BY id DESC");
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->i64("id"), 3);

  // RETURNING lets fetch_one read back a row produced by an INSERT.
  auto returned = conn().fetch_one("INSERT INTO items (id, name) VALUES (?, ?) RETURNING id", {10, "ten"});
  ASSERT_TRUE(returned.has_value()) << returned.error().message;
  EXPECT_EQ(returned->i64("id"), 10);
}

TEST_P(ConnTest, KeepsTheDatabaseMessageWhole) {
  ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (1, ?)", {"dup"}));
  // The constraint message is passed on verbatim from each backend, with no prefix added.
  auto again = conn().execute("INSERT INTO items (id, name) VALUES (2, ?)", {"dup"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, DbError::Kind::Database);
  if (backend() == DbBackend::Sqlite) {
    EXPECT_EQ(again.error().message, "UNIQUE constraint failed: items.name");
  } else {
    EXPECT_EQ(again.error().message, "duplicate key value violates unique constraint \"items_name_key\"");
  }

  auto bad = conn().fetch_all("SELECT nope FROM items");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("nope"), std::string::npos) << bad.error().message;

  // Too few parameters for the text is refused, not run with NULLs.
  auto short_params = conn().execute("UPDATE items SET note = ? WHERE id = ?", {"x"});
  ASSERT_FALSE(short_params.has_value());
  // The connection stays usable after failures.
  EXPECT_EQ(count_items(), 1);
}

TEST_P(ConnTest, NeverCutsTextAtAnEmbeddedNul) {
  // Built with an explicit length, because constructing from the literal alone would stop at the
  // NUL; on SQLite all three bytes must come back.
  const std::string with_nul("a\0b", 3);
  auto inserted = conn().execute("INSERT INTO items (id, name) VALUES (1, ?)", {with_nul});
  if (backend() == DbBackend::Postgres) {
    // PostgreSQL text cannot hold NUL: refused, never stored as "a".
    ASSERT_FALSE(inserted.has_value());
    EXPECT_EQ(inserted.error().kind, DbError::Kind::Database);
    EXPECT_EQ(count_items(), 0);
    return;
  }
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  auto row = conn().fetch_one("SELECT name FROM items WHERE id = 1");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->text("name"), with_nul);
}

TEST_P(ConnTest, RunsRawTextsOfSeveralStatements) {
  // execute_raw runs several statements at once without parameters, so "b? it''s" is read as plain
  // text and not as a placeholder.
  ASSERT_TRUE(conn().execute_raw("INSERT INTO items (id, name) VALUES (1, 'a'); INSERT INTO items (id, name) "
                                 "VALUES (2, 'b? it''s');"));
  EXPECT_EQ(count_items(), 2);
  auto failed = conn().execute_raw("INSERT INTO nowhere VALUES (1)");
  ASSERT_FALSE(failed.has_value());
  // The failure message must name the table that does not exist.
  EXPECT_NE(failed.error().message.find("nowhere"), std::string::npos);
}

// Covers three endings: commit keeps the rows and runs the hooks, destruction without commit rolls
// back and drops the hooks, and an explicit rollback does the same and makes a later commit fail.
TEST_P(ConnTest, CommitsKeepAndDropsRollBack) {
  std::vector<std::string> hooks;
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value()) << tx.error().message;
    EXPECT_TRUE(conn().in_transaction());
    ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (1, 'kept')"));
    // A hook registered inside a transaction waits for the commit.
    conn().after_commit([&] { hooks.push_back("committed"); });
    EXPECT_TRUE(hooks.empty());
    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(hooks, std::vector<std::string>{"committed"});
    EXPECT_FALSE(conn().in_transaction());
  }
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (2, 'dropped')"));
    conn().after_commit([&] { hooks.push_back("never"); });
  }  // destroyed without commit
  // The destructor rolled back and cleared the connection's transaction state.
  EXPECT_FALSE(conn().in_transaction());
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (3, 'rolled back')"));
    conn().after_commit([&] { hooks.push_back("never"); });
    ASSERT_TRUE(tx->rollback());
    // After rollback the transaction is closed, so committing it is an error.
    EXPECT_FALSE(tx->commit().has_value());
  }
  // Outside a transaction the hook runs at once.
  conn().after_commit([&] { hooks.push_back("at once"); });
  EXPECT_EQ(hooks, (std::vector<std::string>{"committed", "at once"}));
  auto names = conn().fetch_all("SELECT name FROM items ORDER BY id");
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].text("name"), "kept");
}

// A Transaction begun inside another one is a savepoint: its rollback undoes only its own rows,
// and its hooks wait for the outermost commit.
TEST_P(ConnTest, NestedTransactionsAreSavepoints) {
  std::vector<std::string> hooks;
  auto outer = Transaction::begin(conn());
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (1, 'outer')"));
  {
    auto inner = Transaction::begin(conn());
    ASSERT_TRUE(inner.has_value()) << inner.error().message;
    ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (2, 'inner dropped')"));
    // A failed statement inside the savepoint does not doom the outer work.
    EXPECT_FALSE(conn().execute("INSERT INTO items (id, name) VALUES (3, 'outer')").has_value());
  }
  {
    auto inner = Transaction::begin(conn());
    ASSERT_TRUE(inner.has_value());
    ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (4, 'inner kept')"));
    conn().after_commit([&] { hooks.push_back("inner"); });
    ASSERT_TRUE(inner->commit());
    // Waits for the outermost commit.
    EXPECT_TRUE(hooks.empty());
  }
  // Moving the open transaction keeps it the connection's current one.
  Transaction moved(std::move(*outer));
  // The moved-to object must commit as the outermost transaction and run both hooks in the order
  // they were registered.
  conn().after_commit([&] { hooks.push_back("outer"); });
  ASSERT_TRUE(moved.commit());
  EXPECT_EQ(hooks, (std::vector<std::string>{"inner", "outer"}));
  auto names = conn().fetch_all("SELECT name FROM items ORDER BY id");
  ASSERT_TRUE(names.has_value());
  std::vector<std::string> got;
  for (const auto& r : *names) got.push_back(r.text("name").value_or("?"));
  // Id 2 left with its dropped savepoint, and id 3 never inserted.
  EXPECT_EQ(got, (std::vector<std::string>{"outer", "inner kept"}));
}

TEST_P(ConnTest, AFailedStatementDoomsTheTransactionOnBothBackends) {
  ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (1, 'taken')"));
  // Each way a statement can fail inside the transaction.
  const std::vector<std::pair<std::string, std::function<bool(Conn&)>>> failures = {
      {"unique key", [](Conn& c) { return c.execute("INSERT INTO items (id, name) VALUES (3, 'taken')").has_value(); }},
      {"unknown column", [](Conn& c) { return c.fetch_all("SELECT nope FROM items").has_value(); }},
      {"raw text", [](Conn& c) { return c.execute_raw("INSERT INTO nowhere VALUES (1)").has_value(); }},
  };
  // Outside a savepoint, a failure marks the transaction failed. After that, every statement and
  // savepoint is refused, commit rolls back and says why, and the hooks never run. This holds for
  // execute, fetch_all and execute_raw alike.
  for (const auto& [name, fail] : failures) {
    SCOPED_TRACE(name);
    bool hook_ran = false;
    {
      auto tx = Transaction::begin(conn());
      ASSERT_TRUE(tx.has_value()) << tx.error().message;
      // Id 2 is written before the failure, so the final check can show it was rolled back.
      ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (2, 'before the failure')"));
      conn().after_commit([&] { hook_ran = true; });
      ASSERT_FALSE(fail(conn()));
      EXPECT_TRUE(tx->failed());

      // Nothing more runs in it, not even a savepoint.
      auto after = conn().execute("INSERT INTO items (id, name) VALUES (4, 'after the failure')");
      ASSERT_FALSE(after.has_value());
      // Each backend reports the aborted transaction in this same wording.
      EXPECT_EQ(after.error().message,
                "current transaction is aborted, commands ignored until end of transaction block");
      EXPECT_FALSE(Savepoint::begin(conn()).has_value());

      auto committed = tx->commit();
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error().kind, DbError::Kind::Database);
      EXPECT_TRUE(committed.error().message.starts_with(
          "the transaction was rolled back because a statement in it failed: "))
          << committed.error().message;
      // A failed commit still ends the transaction, which leaves the connection ready for the next
      // iteration.
      EXPECT_FALSE(conn().in_transaction());
    }
    EXPECT_FALSE(hook_ran);
    // The statement before the failure is gone; the connection works again.
    auto names = conn().fetch_all("SELECT name FROM items ORDER BY id");
    ASSERT_TRUE(names.has_value()) << names.error().message;
    ASSERT_EQ(names->size(), 1u);
    EXPECT_EQ((*names)[0].text("name"), "taken");
  }
}

TEST_P(ConnTest, ASavepointKeepsAnExpectedFailureFromDoomingTheTransaction) {
  ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (1, 'taken')"));
  std::vector<std::string> hooks;
  // in_savepoint wraps one step so that its failure rolls back only that step and keeps the outer
  // transaction usable; the step's own result passes through.
  auto tx = Transaction::begin(conn());
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (2, 'outer')"));

  auto clash = in_savepoint(conn(), [&] {
    // A hook registered in a savepoint that fails is dropped along with it.
    conn().after_commit([&] { hooks.push_back("undone"); });
    return conn().execute("INSERT INTO items (id, name) VALUES (3, 'taken')");
  });
  ASSERT_FALSE(clash.has_value());
  EXPECT_FALSE(tx->failed());

  auto kept = in_savepoint(conn(), [&] {
    conn().after_commit([&] { hooks.push_back("kept"); });
    return conn().execute("INSERT INTO items (id, name) VALUES (4, 'inner')");
  });
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(*kept, 1u);

  // Repositories' own results pass through as they are.
  auto repository_clash = in_savepoint(conn(), [&]() -> Result<int> {
    auto inserted = conn().execute("INSERT INTO items (id, name) VALUES (8, 'taken')");
    if (!inserted) return fail(ApiError::database("insert item failed: " + inserted.error().message));
    return 8;
  });
  ASSERT_FALSE(repository_clash.has_value());
  EXPECT_TRUE(repository_clash.error().message().starts_with("insert item failed: "));
  EXPECT_FALSE(tx->failed());

  {
    // Released despite a failure inside: the release fails and undoes only the savepoint.
    auto savepoint = Savepoint::begin(conn());
    ASSERT_TRUE(savepoint.has_value());
    ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (5, 'undone')"));
    ASSERT_FALSE(conn().execute("INSERT INTO items (id, name) VALUES (6, 'taken')").has_value());
    EXPECT_FALSE(savepoint->release().has_value());
  }
  {
    // Dropped without release.
    auto savepoint = Savepoint::begin(conn());
    ASSERT_TRUE(savepoint.has_value());
    ASSERT_TRUE(conn().execute("INSERT INTO items (id, name) VALUES (7, 'undone')"));
  }

  // Only the hook from the successful savepoint survives, and it still waits for the outer commit.
  EXPECT_TRUE(hooks.empty());
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(hooks, std::vector<std::string>{"kept"});
  auto names = conn().fetch_all("SELECT name FROM items ORDER BY id");
  ASSERT_TRUE(names.has_value());
  std::vector<std::string> got;
  for (const auto& r : *names) got.push_back(r.text("name").value_or("?"));
  // Ids 5 and 7 were undone with their savepoints, and ids 3, 6 and 8 never inserted.
  EXPECT_EQ(got, (std::vector<std::string>{"taken", "outer", "inner"}));
}

TEST_P(ConnTest, AServerSideRollbackIsNoCommit) {
  if (backend() != DbBackend::Postgres) GTEST_SKIP() << "the server answers COMMIT with ROLLBACK";
  // Raw transaction control, outside the connection's own bookkeeping: the
  // server's "ROLLBACK" answer to COMMIT alone must tell the failure.
  ASSERT_TRUE(conn().execute_raw("BEGIN"));
  ASSERT_FALSE(conn().execute_raw("INSERT INTO nowhere VALUES (1)").has_value());
  // The lower case and the trailing semicolon check that the COMMIT is recognised however it is
  // written.
  auto committed = conn().execute_raw("commit;");
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message, "the server rolled the transaction back instead of committing it");
  // The insert was rolled back on the server, and the connection still answers queries.
  EXPECT_EQ(count_items(), 0);
}

TEST_P(ConnTest, AdaptsStatementsOnItsOwn) {
  // Texts in SQLite syntax, with marks inside literals and comments that must
  // stay put, run unchanged on either backend.
  ASSERT_TRUE(conn().execute("INSERT INTO items (id, name, note) VALUES (?, 'why?', ? /* ? */)", {1, "n"}));
  auto row = conn().fetch_one("SELECT name, note FROM items WHERE id = ? AND name != ? -- ?\n", {1, "x"});
  ASSERT_TRUE(row.has_value()) << row.error().message;
  EXPECT_EQ(row->text("name"), "why?");
  EXPECT_EQ(row->text("note"), "n");
}

LW_INSTANTIATE_BACKENDS(ConnTest);

}  // namespace
}  // namespace scheduler::db
