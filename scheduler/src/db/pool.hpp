#pragma once

// The database handle: connection pool plus backend, the SQL dialect helpers,
// and the bridge that runs database work off the I/O threads.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "db/conn.hpp"
#include "support/blocking.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::pool {

using db::DbBackend;

enum class TimestampColumn { CreatedAt, UpdatedAt, CompletedAt, LastProgressAt };

class PoolImpl;

// A connection leased from the pool; returned to it on destruction.
class Lease {
 public:
  Lease(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Conn> conn);
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();

  Conn& operator*() const { return *conn_; }
  Conn* operator->() const { return conn_.get(); }

  // Closes the connection instead of returning it (a connection left in a state
  // that no later user may inherit).
  void discard();

 private:
  std::shared_ptr<PoolImpl> pool_;
  std::unique_ptr<Conn> conn_;
};

// The dialect helpers as free functions, for code that holds a `Conn&`
// (`conn.backend()`) rather than the pool.
std::string adapt_sql(DbBackend backend, std::string_view sql);
std::string ts_expr(DbBackend backend, TimestampColumn column);

// An instant of the program's own (a cut-off) compared with a stored
// timestamp: the placeholder to write in the SQLite-syntax text ("?::timestamptz"
// on PostgreSQL, "?" on SQLite) and the text to bind to it (microseconds and
// "+00" on PostgreSQL; whole seconds in CURRENT_TIMESTAMP's form on SQLite).
std::string_view timestamp_placeholder(DbBackend backend);
std::string timestamp_param(DbBackend backend, support::UtcTime instant);

// How a pool manages its connections. `defaults` gives the production values.
struct PoolSettings {
  std::size_t max_connections = 1;
  std::size_t min_connections = 0;  // kept open even when idle
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  bool test_before_acquire = true;  // probe an idle connection before handing it out

  static PoolSettings defaults(DbBackend backend);
};

// A snapshot of a pool's connections, for tests and diagnostics.
struct PoolStatus {
  std::size_t open = 0;     // idle, leased and being opened
  std::size_t idle = 0;
  std::size_t waiting = 0;  // callers queued in acquire()
};

// Cheap to copy: copies share one pool, closed when the last copy goes.
class DbPool {
 public:
  // Opens the pool for a database URL ("sqlite:...", "postgres://...",
  // "postgresql://..."). The error is a one-line message, any password masked.
  static std::expected<DbPool, std::string> connect(std::string_view url);
  // The same with settings of the caller's (tests shorten the waits).
  static std::expected<DbPool, std::string> connect(std::string_view url, const PoolSettings& settings);

  DbPool(std::shared_ptr<PoolImpl> pool, DbBackend backend);

  DbBackend backend() const { return backend_; }

  // The statement text for this backend of a statement written in SQLite syntax
  // with `?` placeholders (renumbered $1, $2, ... on PostgreSQL).
  std::string adapt_sql(std::string_view sql) const;

  // The expression that renders a timestamp column as RFC 3339 UTC text with
  // whole seconds and the suffix Z.
  std::string ts_expr(TimestampColumn column) const;
  std::string_view timestamp_placeholder() const { return pool::timestamp_placeholder(backend_); }
  std::string timestamp_param(support::UtcTime instant) const { return pool::timestamp_param(backend_, instant); }

  // Leases a connection, waiting up to the pool's limit (30 s). Callers are
  // served in arrival order.
  DbResult<Lease> acquire() const;

  PoolStatus status() const;

  // Runs `fn(Conn&)` on the blocking pool with a leased connection. `fn` returns
  // a Result<T>; a connection that cannot be leased gives ApiError::Database.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Conn&>> run(F fn) const {
    co_return co_await support::run_blocking([this, &fn]() -> std::invoke_result_t<F&, Conn&> {
      auto lease = acquire();
      if (!lease) return fail(ApiError::database("acquire connection failed: " + lease.error().message));
      return fn(**lease);
    });
  }

 private:
  std::shared_ptr<PoolImpl> pool_;
  DbBackend backend_;
};

// The URL with its password, if any, replaced by "********": the password of
// user:password@host, and any password=... setting (URL query or libpq
// key=value text). Never fails; text it cannot read is returned as is.
std::string mask_url(std::string_view url);

// A message (such as a database client's error) with every password in it
// masked: URLs with user info, password=... settings, and `url` itself
// wherever it is quoted.
std::string mask_passwords(std::string_view text, std::string_view url = {});

}  // namespace scheduler::db::pool

namespace scheduler::db {
using pool::DbPool;
using pool::TimestampColumn;
}  // namespace scheduler::db
