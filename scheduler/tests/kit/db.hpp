#pragma once

// Database fixtures for tests that run on both backends from one table of
// cases. PostgreSQL tests need LOOMWRIGHT_TEST_PG_URL (a server where the test
// user may create databases); without it they are skipped, or fail when the
// environment has CI=true.
//
//   class EventsRepo : public lwtest::DbTest {};
//   TEST_P(EventsRepo, InsertsAndLists) { ... conn() ... pool() ... }
//   LW_INSTANTIATE_BACKENDS(EventsRepo);

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/pool.hpp"
#include "kit/temp_dir.hpp"

namespace lwtest {
std::string backend_name(scheduler::db::DbBackend backend);
}  // namespace lwtest

namespace scheduler::db {
// Lets GoogleTest name the backend in test listings instead of dumping bytes.
inline void PrintTo(DbBackend backend, std::ostream* os) { *os << ::lwtest::backend_name(backend); }
}  // namespace scheduler::db

namespace lwtest {

std::string backend_name(scheduler::db::DbBackend backend);  // "Sqlite" / "Postgres"
std::vector<scheduler::db::DbBackend> backends();           // {Sqlite, Postgres}

// The server of the PostgreSQL tests (LOOMWRIGHT_TEST_PG_URL), if configured.
std::optional<std::string> postgres_server_url();

// A fresh empty database: an SQLite file in a new temporary directory, or a
// new PostgreSQL database "lw_test_<random hex>" on the server of
// LOOMWRIGHT_TEST_PG_URL, dropped (closing its connections) at destruction.
class ScratchDb {
 public:
  // nullptr when the backend is not available (PostgreSQL without
  // LOOMWRIGHT_TEST_PG_URL). Throws when the database cannot be made.
  static std::unique_ptr<ScratchDb> create(scheduler::db::DbBackend backend);

  const std::string& url() const { return url_; }
  scheduler::db::DbBackend backend() const { return backend_; }
  ~ScratchDb();

  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

 private:
  ScratchDb() = default;

  scheduler::db::DbBackend backend_ = scheduler::db::DbBackend::Sqlite;
  std::string url_;
  std::unique_ptr<TempDir> dir_;  // SQLite
  std::string server_url_;        // PostgreSQL: where to drop it from
  std::string database_;          // PostgreSQL: its name
};

// Base fixture for tests over both backends. SetUp creates a ScratchDb,
// connects a DbPool and, when migrate() is true, brings the schema up to date.
class DbTest : public ::testing::TestWithParam<scheduler::db::DbBackend> {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual bool migrate() const { return true; }

  scheduler::db::DbPool& pool();
  // A connection leased on first use and held until release_conn() or the end
  // of the test. With SQLite it is the pool's only connection: release it
  // before using the pool for anything else.
  scheduler::db::Conn& conn();
  void release_conn();
  const std::string& url() const;
  scheduler::db::DbBackend backend() const { return GetParam(); }

 private:
  // Destroyed bottom-up: the lease, then the pool, then the database.
  std::unique_ptr<ScratchDb> scratch_;
  std::optional<scheduler::db::DbPool> pool_;
  std::optional<scheduler::db::pool::Lease> lease_;
};

}  // namespace lwtest

#define LW_INSTANTIATE_BACKENDS(Suite)                                                  \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::ValuesIn(::lwtest::backends()), \
                           [](const auto& info) { return ::lwtest::backend_name(info.param); })
