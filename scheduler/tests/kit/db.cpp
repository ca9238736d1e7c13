/*
 * Builds throwaway databases and the DbTest fixture around them. ScratchDb::create makes an empty
 * SQLite file in a temporary directory or, when LOOMWRIGHT_TEST_PG_URL is set, a randomly named
 * PostgreSQL database created and later force-dropped over a separate admin connection.
 * DbTest::SetUp skips or fails PostgreSQL cases without that server, then connects a DbPool to the
 * scratch URL and runs migrations unless migrate() says not to. conn() leases one connection
 * lazily, and TearDown releases the lease, the pool and the database in that order.
 */
#include "kit/db.hpp"

#include <cassert>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "db/migrations.hpp"
#include "db/postgres_conn.hpp"

namespace lwtest {

namespace db = scheduler::db;
using db::DbBackend;

namespace {

// Each draw of the 64-bit generator gives 16 zero-padded hex digits, and the result is cut to
// `digits`; the 16 digits of a database name take exactly one draw.
std::string random_hex(std::size_t digits) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  while (out.size() < digits) out += fmt::format("{:016x}", rng());
  out.resize(digits);
  return out;
}

// The server URL with its database (the path) replaced, query kept.
std::string with_database(const std::string& server_url, const std::string& database) {
  std::size_t authority = server_url.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  std::size_t path = server_url.find_first_of("/?", authority);
  std::string base = server_url.substr(0, path);
  std::string query;
  if (path != std::string::npos) {
    std::size_t q = server_url.find('?', path);
    if (q != std::string::npos) query = server_url.substr(q);
  }
  return base + "/" + database + query;
}

// Opens a connection to the server URL as given, for CREATE and DROP DATABASE, which cannot run on
// the database they act on. The error text has the URL's password masked before it is thrown.
std::unique_ptr<db::postgres_conn::PostgresConn> admin_connection(const std::string& server_url) {
  auto conn = db::postgres_conn::PostgresConn::open(server_url, std::chrono::seconds(30));
  if (!conn) {
    throw std::runtime_error("connect to the test PostgreSQL server failed: " +
                             db::pool::mask_passwords(conn.error().message, server_url));
  }
  return std::move(*conn);
}

}  // namespace

std::string backend_name(DbBackend backend) { return backend == DbBackend::Sqlite ? "Sqlite" : "Postgres"; }

std::vector<DbBackend> backends() { return {DbBackend::Sqlite, DbBackend::Postgres}; }

std::optional<std::string> postgres_server_url() {
  const char* url = std::getenv("LOOMWRIGHT_TEST_PG_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  return std::string(url);
}

std::unique_ptr<ScratchDb> ScratchDb::create(DbBackend backend) {
  std::unique_ptr<ScratchDb> scratch(new ScratchDb());
  scratch->backend_ = backend;
  if (backend == DbBackend::Sqlite) {
    scratch->dir_ = std::make_unique<TempDir>();
    auto file = scratch->dir_->path() / "test.db";
    // An empty file is an empty database; the URL then opens it without
    // asking for creation.
    std::ofstream(file).close();
    scratch->url_ = "sqlite://" + file.string();
    return scratch;
  }

  auto server = postgres_server_url();
  // Returning nullptr rather than throwing lets the caller tell a backend that is not configured
  // apart from one that failed.
  if (!server) return nullptr;
  scratch->server_url_ = *server;
  scratch->database_ = "lw_test_" + random_hex(16);
  auto admin = admin_connection(*server);
  // The random name is double-quoted as an identifier. A creation error throws, so no ScratchDb is
  // returned and no drop is ever attempted.
  if (auto created = admin->execute_raw(fmt::format("CREATE DATABASE \"{}\"", scratch->database_)); !created) {
    throw std::runtime_error("create test database failed: " + created.error().message);
  }
  scratch->url_ = with_database(*server, scratch->database_);
  return scratch;
}

// Only PostgreSQL scratch databases set database_; the SQLite file goes away with dir_. Errors are
// reported through ADD_FAILURE so that nothing is thrown out of a destructor.
ScratchDb::~ScratchDb() {
  if (database_.empty()) return;
  try {
    auto admin = admin_connection(server_url_);
    // FORCE closes connections that a test left open (a pool copy kept alive).
    (void)admin->execute_raw(fmt::format("DROP DATABASE IF EXISTS \"{}\" WITH (FORCE)", database_));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "drop test database " << database_ << " failed: " << e.what();
  }
}

void DbTest::SetUp() {
  // A missing server is a hard failure only when CI is exactly "true"; otherwise PostgreSQL cases
  // are skipped, and SetUp returns before creating anything.
  if (GetParam() == DbBackend::Postgres && !postgres_server_url()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string_view(ci) == "true") {
      FAIL() << "LOOMWRIGHT_TEST_PG_URL is not set: PostgreSQL tests cannot run";
    }
    GTEST_SKIP() << "LOOMWRIGHT_TEST_PG_URL is not set";
  }
  // SQLite always yields a database, and PostgreSQL reaches this point only with a server
  // configured, so nullptr here means something unexpected.
  scratch_ = ScratchDb::create(GetParam());
  ASSERT_TRUE(scratch_ != nullptr);
  auto connected = db::DbPool::connect(scratch_->url());
  ASSERT_TRUE(connected.has_value()) << connected.error();
  pool_.emplace(std::move(*connected));
  // Fixtures that override migrate() to return false get an empty schema, for tests that drive the
  // migrations themselves.
  if (migrate()) {
    auto migrated = db::migrations::run_migrations(*pool_);
    ASSERT_TRUE(migrated.has_value()) << migrated.error().display();
  }
}

void DbTest::TearDown() {
  // The lease goes back to the pool before the pool closes, and the pool's connections close
  // before the database is dropped.
  lease_.reset();
  pool_.reset();
  scratch_.reset();
}

db::DbPool& DbTest::pool() {
  assert(pool_.has_value());
  return *pool_;
}

db::Conn& DbTest::conn() {
  // The first call leases one connection and later calls return that same one. With SQLite a
  // second lease from the pool would find no connection free.
  if (!lease_) {
    auto lease = pool().acquire();
    if (!lease) throw std::runtime_error("lease a test connection failed: " + lease.error().message);
    lease_.emplace(std::move(*lease));
  }
  return **lease_;
}

void DbTest::release_conn() { lease_.reset(); }

const std::string& DbTest::url() const {
  assert(scratch_ != nullptr);
  return scratch_->url();
}

}  // namespace lwtest
