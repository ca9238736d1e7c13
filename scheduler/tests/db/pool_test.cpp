#include "db/pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "db/postgres_conn.hpp"
#include "kit/db.hpp"
#include "kit/temp_dir.hpp"

namespace scheduler::db::pool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Dialect

TEST(AdaptSql, NumbersPlaceholdersOnPostgresOnly) {
  struct Case {
    std::string_view sql;
    std::string_view postgres;  // what PostgreSQL runs
  };
  const Case cases[] = {
      {"INSERT INTO events (execution_id, session_id, event_type, payload) VALUES (?, ?, ?, ?) RETURNING id",
       "INSERT INTO events (execution_id, session_id, event_type, payload) VALUES ($1, $2, $3, $4) RETURNING id"},
      {"SELECT id FROM t WHERE note = 'why?' AND id = ?", "SELECT id FROM t WHERE note = 'why?' AND id = $1"},
      {"SELECT 'it''s ?', \"col?\", `b?` FROM t WHERE a = ?", "SELECT 'it''s ?', \"col?\", `b?` FROM t WHERE a = $1"},
      {"SELECT a -- is it?\nFROM t /* or ? */ WHERE b = ? AND c = ?",
       "SELECT a -- is it?\nFROM t /* or ? */ WHERE b = $1 AND c = $2"},
      {"UPDATE s SET x = ? WHERE updated_at < ?::timestamptz", "UPDATE s SET x = $1 WHERE updated_at < $2::timestamptz"},
      {"SELECT a FROM t WHERE a != b", "SELECT a FROM t WHERE a <> b"},
      {"SELECT ?1, $1, ?, ?", "SELECT ?1, $1, $1, $2"},
      {"SELECT 'unclosed ? FROM t WHERE id = ?", "SELECT 'unclosed ? FROM t WHERE id = ?"},
      {"SELECT \"unclosed FROM t WHERE id = ?", "SELECT \"unclosed FROM t WHERE id = ?"},
      {"SELECT 1 /* unclosed ? ", "SELECT 1 /* unclosed ? "},
      {"  SELECT\n\t1  ", "  SELECT\n\t1  "},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(adapt_sql(DbBackend::Postgres, c.sql), c.postgres) << c.sql;
    EXPECT_EQ(adapt_sql(DbBackend::Sqlite, c.sql), c.sql) << c.sql;
  }
}

TEST(TsExpr, RendersEachColumnPerBackend) {
  EXPECT_EQ(ts_expr(DbBackend::Sqlite, TimestampColumn::CreatedAt), "strftime('%Y-%m-%dT%H:%M:%SZ', created_at)");
  EXPECT_EQ(ts_expr(DbBackend::Postgres, TimestampColumn::UpdatedAt),
            "to_char(updated_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");
  EXPECT_EQ(ts_expr(DbBackend::Sqlite, TimestampColumn::CompletedAt), "strftime('%Y-%m-%dT%H:%M:%SZ', completed_at)");
  EXPECT_EQ(ts_expr(DbBackend::Postgres, TimestampColumn::LastProgressAt),
            "to_char(last_progress_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')");

  const support::UtcTime t =
      std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + 8h + 5min + 9s + std::chrono::microseconds(42);
  EXPECT_EQ(timestamp_param(DbBackend::Sqlite, t), "2025-03-01 08:05:09");
  EXPECT_EQ(timestamp_param(DbBackend::Postgres, t), "2025-03-01 08:05:09.000042+00");
  // Offsets can carry a valid text past year 9999 or before year 1.
  const auto far_future = std::chrono::sys_days(std::chrono::year(10000) / 1 / 1) + 1h;
  EXPECT_EQ(timestamp_param(DbBackend::Sqlite, far_future), "9999-12-31 23:59:59");
  EXPECT_EQ(timestamp_param(DbBackend::Postgres, far_future), "9999-12-31 23:59:59.999999+00");
  const auto before_year_one = std::chrono::sys_days(std::chrono::year(1) / 1 / 1) - 1h;
  EXPECT_EQ(timestamp_param(DbBackend::Postgres, before_year_one), "0001-01-01 00:00:00.000000+00");
  EXPECT_EQ(timestamp_placeholder(DbBackend::Sqlite), "?");
  EXPECT_EQ(timestamp_placeholder(DbBackend::Postgres), "?::timestamptz");
}

TEST(MaskUrl, HidesPasswordsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"postgres://user:secret@db.example:5432/app", "postgres://user:********@db.example:5432/app"},
      {"postgresql://user:p%40ss%2Fw@host/app?sslmode=require",
       "postgresql://user:********@host/app?sslmode=require"},
      {"postgres://user@host/app", "postgres://user@host/app"},
      {"postgres://host/app", "postgres://host/app"},
      {"postgres://user:@host/app", "postgres://user:@host/app"},
      {"postgres://user:pa/ss@host/app", "postgres://user:********@host/app"},
      {"postgres://host/app?user=u&password=secret&sslmode=disable",
       "postgres://host/app?user=u&password=********&sslmode=disable"},
      {"host=db user=u password=secret dbname=app", "host=db user=u password=******** dbname=app"},
      {"host=db password = 'sec ret\\'x' dbname=app", "host=db password = '********' dbname=app"},
      {"sqlite://scheduler.db", "sqlite://scheduler.db"},
      {"sqlite:data.db?mode=rwc", "sqlite:data.db?mode=rwc"},
      {"", ""},
      {"://@:", "://@:"},
      {"password=", "password="},
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(mask_url(url), masked) << url;
}

TEST(MaskUrl, HidesPasswordsQuotedInMessages) {
  EXPECT_EQ(mask_passwords("could not parse \"postgres://u:hunter2@[::1\": bad host", "postgres://u:hunter2@[::1"),
            "could not parse \"postgres://u:********@[::1\": bad host");
  EXPECT_EQ(mask_passwords("failed for mysql://root:toor@h/db and password=abc"),
            "failed for mysql://root:********@h/db and password=********");
}

// ---------------------------------------------------------------------------
// Connecting

// A local TCP port that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(Connect, RefusesUnsupportedUrls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"SQLITE://x.db", "SQLITE://x.db"},
      {"postgres//host/db", "postgres//host/db"},
      {"Postgres://host/db", "Postgres://host/db"},
      {"mysql://root:toor@host/db", "mysql://root:********@host/db"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) {
    auto pool = DbPool::connect(url);
    ASSERT_FALSE(pool.has_value()) << url;
    EXPECT_EQ(pool.error(), "Unsupported database URL: " + std::string(shown) +
                                ". Only SQLite (sqlite://) and PostgreSQL (postgres:// or postgresql://) are "
                                "supported.");
  }
}

TEST(Connect, SqliteFailuresNameTheBackend) {
  lwtest::TempDir dir;
  const std::string missing = (dir.path() / "missing.db").string();
  const std::pair<std::string, std::string> cases[] = {
      {"sqlite://" + missing, "connect to SQLite failed: unable to open database file: " + missing},
      {"sqlite:" + missing + "?mode=rw", "connect to SQLite failed: unable to open database file: " + missing},
      {"sqlite:" + missing + "?journal=wal",
       "connect to SQLite failed: unknown query parameter `journal` while parsing connection URL"},
      {"sqlite:" + missing + "?mode=fast", "connect to SQLite failed: unknown value \"fast\" for `mode`"},
  };
  for (const auto& [url, message] : cases) {
    auto pool = DbPool::connect(url);
    ASSERT_FALSE(pool.has_value()) << url;
    EXPECT_EQ(pool.error(), message);
  }
  // Failing to open creates nothing.
  EXPECT_FALSE(fs::exists(missing));
}

TEST(Connect, PostgresFailuresHideThePassword) {
  const std::string urls[] = {
      "postgres://loomwright:hunter2secret@127.0.0.1:" + std::to_string(closed_port()) + "/db",
      "postgresql://loomwright:hunter2secret@[::1",
      "postgres:loomwright:hunter2secret@localhost/db",
  };
  for (const auto& url : urls) {
    auto pool = DbPool::connect(url);
    ASSERT_FALSE(pool.has_value()) << url;
    EXPECT_TRUE(pool.error().starts_with("connect to PostgreSQL failed: ")) << pool.error();
    EXPECT_EQ(pool.error().find("hunter2secret"), std::string::npos) << pool.error();
    EXPECT_EQ(pool.error().find('\n'), std::string::npos) << pool.error();
  }
}

// Runs the scope in another working directory.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : before_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(before_); }

 private:
  fs::path before_;
};

TEST(Connect, TakesRelativeSqliteFilesAndCreatesOnRequest) {
  lwtest::TempDir dir;
  {
    InDirectory here(dir.path());
    std::ofstream("scheduler-9456.db").close();
    std::ofstream("data.db").close();
    for (std::string_view url : {"sqlite://scheduler-9456.db", "sqlite:data.db", "sqlite:fresh.db?mode=rwc"}) {
      auto pool = DbPool::connect(url);
      ASSERT_TRUE(pool.has_value()) << url << ": " << pool.error();
      EXPECT_EQ(pool->backend(), DbBackend::Sqlite);
      auto lease = pool->acquire();
      ASSERT_TRUE(lease.has_value());
      EXPECT_TRUE((*lease)->execute_raw("CREATE TABLE t (x INTEGER)")) << url;
    }
  }
  EXPECT_TRUE(fs::exists(dir.path() / "fresh.db"));
}

std::string first_value(const Row& row) {
  const auto& cell = row.cell(0);
  return cell.type == Row::Type::Integer ? std::to_string(cell.integer) : cell.text;
}

// A file database is written through the write-ahead log with a sync at every
// commit; one opened read-only is left in the mode its file holds, and one in
// memory has no log.
TEST(Connect, SqliteFilesUseTheWriteAheadLogWithFullSync) {
  lwtest::TempDir dir;
  const std::string file = (dir.path() / "data.db").string();
  const auto pragma = [](const DbPool& pool, std::string_view name) {
    auto lease = pool.acquire();
    EXPECT_TRUE(lease.has_value());
    auto row = (*lease)->fetch_one(fmt::format("PRAGMA {}", name));
    EXPECT_TRUE(row.has_value()) << name;
    return first_value(*row);
  };
  {
    auto pool = DbPool::connect("sqlite:" + file + "?mode=rwc");
    ASSERT_TRUE(pool.has_value()) << pool.error();
    EXPECT_EQ(pragma(*pool, "journal_mode"), "wal");
    EXPECT_EQ(pragma(*pool, "synchronous"), "2");
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->execute_raw("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7)"));
  }
  // Closed: the log is folded into the file, which alone holds the data.
  EXPECT_FALSE(fs::exists(file + "-wal"));
  {
    auto pool = DbPool::connect("sqlite:" + file + "?mode=ro");
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    auto row = (*lease)->fetch_one("SELECT x FROM t");
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(first_value(*row), "7");
  }

  const std::string plain = (dir.path() / "plain.db").string();
  {
    auto pool = DbPool::connect("sqlite:" + plain + "?mode=rwc");
    ASSERT_TRUE(pool.has_value()) << pool.error();
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->execute_raw("PRAGMA journal_mode = DELETE; CREATE TABLE t (x INTEGER)"));
  }
  auto read_only = DbPool::connect("sqlite:" + plain + "?mode=ro");
  ASSERT_TRUE(read_only.has_value()) << read_only.error();
  EXPECT_EQ(pragma(*read_only, "journal_mode"), "delete");

  auto memory = DbPool::connect("sqlite::memory:");
  ASSERT_TRUE(memory.has_value()) << memory.error();
  EXPECT_EQ(pragma(*memory, "journal_mode"), "memory");
}

TEST(Connect, ChoosesPostgresForBothSchemes) {
  auto server = lwtest::postgres_server_url();
  if (!server) GTEST_SKIP() << "LOOMWRIGHT_TEST_PG_URL is not set";
  std::string rest = server->substr(server->find("://"));
  for (const std::string scheme : {"postgres", "postgresql"}) {
    auto pool = DbPool::connect(scheme + rest);
    ASSERT_TRUE(pool.has_value()) << pool.error();
    EXPECT_EQ(pool->backend(), DbBackend::Postgres);
    auto lease = pool->acquire();
    ASSERT_TRUE(lease.has_value());
    EXPECT_TRUE((*lease)->fetch_one("SELECT 1 AS one").has_value());
  }
}

// ---------------------------------------------------------------------------
// The pool

class PoolTest : public lwtest::DbTest {
 protected:
  bool migrate() const override { return false; }

  DbPool connect_with(PoolSettings settings) {
    auto pool = DbPool::connect(url(), settings);
    if (!pool) throw std::runtime_error(pool.error());
    return std::move(*pool);
  }
};

TEST_P(PoolTest, EnforcesForeignKeysOnEveryConnection) {
  ASSERT_TRUE(conn().execute_raw("CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                                 "CREATE TABLE child (id INTEGER PRIMARY KEY,"
                                 " parent_id INTEGER NOT NULL REFERENCES parent(id) ON DELETE CASCADE)"));
  release_conn();
  // Retire every connection at once, so each acquire opens a new one.
  PoolSettings settings = PoolSettings::defaults(backend());
  settings.min_connections = 0;
  settings.max_lifetime = 0ms;
  DbPool pool = connect_with(settings);
  for (int round = 0; round < 3; ++round) {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    auto orphan = (*lease)->execute("INSERT INTO child (id, parent_id) VALUES (?, ?)", {round, 42});
    ASSERT_FALSE(orphan.has_value());
    const std::string words = backend() == DbBackend::Sqlite ? "FOREIGN KEY constraint failed" : "foreign key";
    EXPECT_NE(orphan.error().message.find(words), std::string::npos) << orphan.error().message;
  }
}

TEST_P(PoolTest, TimesOutWhenNoConnectionFrees) {
  release_conn();
  PoolSettings settings = PoolSettings::defaults(backend());
  settings.max_connections = 1;
  settings.min_connections = 0;
  settings.acquire_timeout = 50ms;
  DbPool pool = connect_with(settings);
  {
    auto held = pool.acquire();
    ASSERT_TRUE(held.has_value());
    auto late = pool.acquire();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind, DbError::Kind::PoolTimeout);
    EXPECT_EQ(late.error().message, "pool timed out while waiting for an open connection");
    EXPECT_EQ(pool.status().waiting, 0u);

    // The bridge for coroutines reports it as a database error.
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(
        io, pool.run([](Conn&) -> Result<int> { return 1; }), boost::asio::use_future);
    io.run();
    EXPECT_EQ(result.get(), std::unexpected(ApiError::database(
                                "acquire connection failed: pool timed out while waiting for an open connection")));
  }
  auto after = pool.acquire();
  EXPECT_TRUE(after.has_value());
}

TEST_P(PoolTest, ServesWaitersInArrivalOrder) {
  release_conn();
  PoolSettings settings = PoolSettings::defaults(backend());
  settings.max_connections = 1;
  settings.min_connections = 0;
  DbPool pool = connect_with(settings);

  std::optional<Lease> held;
  held.emplace(*pool.acquire());
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = pool.acquire();
      std::lock_guard lock(mu);
      order.push_back(lease.has_value() ? i : -1);
    });
    // Each waiter queues before the next one starts.
    while (pool.status().waiting < static_cast<std::size_t>(i + 1)) std::this_thread::yield();
  }
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_P(PoolTest, DiscardClosesTheConnection) {
  release_conn();
  PoolSettings settings = PoolSettings::defaults(backend());
  settings.min_connections = 0;
  DbPool pool = connect_with(settings);
  const auto open_before = pool.status().open;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    lease->discard();
  }
  EXPECT_EQ(pool.status().open, open_before - 1);
  auto again = pool.acquire();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE((*again)->fetch_one("SELECT 1 AS one").has_value());
}

TEST_P(PoolTest, ClosesATransactionLeftOpenByRawStatements) {
  release_conn();
  ASSERT_TRUE(pool().acquire().value()->execute_raw("CREATE TABLE t (x INTEGER)"));
  {
    auto lease = pool().acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->execute_raw("BEGIN"));
    ASSERT_TRUE((*lease)->execute("INSERT INTO t (x) VALUES (1)"));
  }  // returned to the pool with the transaction open
  auto lease = pool().acquire();
  ASSERT_TRUE(lease.has_value());
  auto count = (*lease)->fetch_one("SELECT COUNT(*) AS c FROM t");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->i64("c"), 0);
  EXPECT_TRUE((*lease)->execute_raw("BEGIN; COMMIT"));
}

LW_INSTANTIATE_BACKENDS(PoolTest);

class PostgresPool : public PoolTest {};

TEST_P(PostgresPool, ReplacesAConnectionTheServerDropped) {
  release_conn();
  PoolSettings settings = PoolSettings::defaults(DbBackend::Postgres);
  settings.max_connections = 1;
  settings.min_connections = 0;
  DbPool pool = connect_with(settings);
  std::int64_t pid = 0;
  {
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    pid = (*lease)->fetch_one("SELECT pg_backend_pid() AS pid").value().i64("pid").value();
  }
  auto admin = postgres_conn::PostgresConn::open(url(), 10s);
  ASSERT_TRUE(admin.has_value());
  // With a time limit the call returns once the backend has gone.
  auto done = (*admin)->fetch_one("SELECT pg_terminate_backend(?::int, 10000) AS done", {pid});
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(done->boolean("done"), true);

  // The idle connection is probed before hand-out, found dead and replaced.
  auto lease = pool.acquire();
  ASSERT_TRUE(lease.has_value()) << lease.error().message;
  auto row = (*lease)->fetch_one("SELECT pg_backend_pid() AS pid");
  ASSERT_TRUE(row.has_value()) << row.error().message;
  EXPECT_NE(row->i64("pid"), pid);
}

TEST_P(PostgresPool, SharesConnectionsBetweenThreads) {
  ASSERT_TRUE(conn().execute_raw("CREATE TABLE hits (worker INTEGER NOT NULL, n INTEGER NOT NULL)"));
  release_conn();
  constexpr int kThreads = 16;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::atomic<std::size_t> most_open{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < kRounds; ++n) {
        auto lease = pool().acquire();
        if (!lease) {
          ++failures;
          continue;
        }
        auto tx = Transaction::begin(**lease);
        bool ok = tx && (*lease)->execute("INSERT INTO hits (worker, n) VALUES (?, ?)", {w, n}) && tx->commit();
        if (!ok) ++failures;
        std::size_t open = pool().status().open;
        std::size_t seen = most_open.load();
        while (open > seen && !most_open.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(most_open.load(), 10u);
  auto count = pool().acquire().value()->fetch_one("SELECT COUNT(*) AS c, COUNT(DISTINCT worker) AS w FROM hits");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->i64("c"), kThreads * kRounds);
  EXPECT_EQ(count->i64("w"), kThreads);
}

INSTANTIATE_TEST_SUITE_P(Backends, PostgresPool, ::testing::Values(DbBackend::Postgres),
                         [](const auto& info) { return ::lwtest::backend_name(info.param); });

}  // namespace
}  // namespace scheduler::db::pool
