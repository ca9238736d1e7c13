#pragma once

// The database access layer: connections, parameters, result rows and
// transactions over SQLite and PostgreSQL. Repositories are plain synchronous
// functions over `Conn&`; they never see which backend runs underneath except
// through `Conn::backend()` for the few statements written twice.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace scheduler::db {

enum class DbBackend { Sqlite, Postgres };

// An error of the access layer. `message` is the full text the database or the
// pool reported; repositories quote it whole after their own " failed: ".
struct DbError {
  enum class Kind {
    RowNotFound,  // fetch_one found no row
    PoolTimeout,  // no free connection within the pool's wait limit
    Database,     // the database refused or failed the statement
    Decode,       // a column is missing or holds a value of another type
  };
  Kind kind;
  std::string message;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// A bound statement parameter: text, 64-bit integer, boolean or NULL.
// Text is borrowed: it must outlive the call it is passed to.
class Param {
 public:
  using Value = std::variant<std::monostate, std::string_view, std::int64_t, bool>;

  Param(std::nullptr_t) {}
  Param(std::nullopt_t) {}
  Param(std::string_view s) : v_(s) {}
  Param(const std::string& s) : v_(std::string_view(s)) {}
  Param(const char* s) : v_(std::string_view(s)) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Param(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <class B>
    requires std::same_as<B, bool>
  Param(B b) : v_(b) {}
  template <class T>
  Param(const std::optional<T>& o) {
    if (o) *this = Param(*o);
  }

  const Value& value() const { return v_; }

 private:
  Value v_;
};

using Params = std::span<const Param>;

// One result row. Columns are addressed by name (every select list names its
// columns). Values are kept as the backend delivered them: SQLite's storage
// class, PostgreSQL's text form with its type.
class Row {
 public:
  enum class Type { Null, Integer, Real, Text, Bool };
  struct Cell {
    Type type = Type::Null;
    std::int64_t integer = 0;  // Integer and Bool (0/1)
    std::string text;          // Text and Real (as written by the database)
  };

  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Cell> cells)
      : names_(std::move(names)), cells_(std::move(cells)) {}

  bool has(std::string_view column) const;
  bool is_null(std::string_view column) const;

  DbResult<std::string> text(std::string_view column) const;
  DbResult<std::optional<std::string>> opt_text(std::string_view column) const;
  DbResult<std::int64_t> i64(std::string_view column) const;
  DbResult<std::optional<std::int64_t>> opt_i64(std::string_view column) const;
  DbResult<std::int32_t> i32(std::string_view column) const;
  // A boolean column; fails when the value is an integer (use i32 for those).
  DbResult<bool> boolean(std::string_view column) const;

  std::size_t size() const { return cells_.size(); }
  const std::vector<std::string>& names() const { return *names_; }
  const Cell& cell(std::size_t i) const { return cells_[i]; }

 private:
  const Cell* find(std::string_view column) const;

  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Cell> cells_;
};

class Transaction;
namespace pool {
class PoolImpl;
}

// One leased database connection. Not thread-safe: one user at a time.
//
// Statement texts are written once, in SQLite syntax with `?` placeholders.
// The PostgreSQL connection passes them through `pool::adapt_sql` itself (and
// keeps the adapted text with its prepared statement), so callers hand the
// same text to either backend.
//
// Failures inside a transaction behave alike on both backends, the way
// PostgreSQL defines them: once a statement of a transaction fails (a
// DbError::Kind::Database error), the transaction is doomed. Every further
// statement on the connection fails with "current transaction is aborted,
// commands ignored until end of transaction block", and `commit()` fails,
// rolls everything back and runs no after-commit hook. Only rolling back
// ends that state. A statement that may fail on purpose (an insert that may
// meet a unique key, say) runs inside a `Savepoint` (or `in_savepoint`):
// rolling the savepoint back undoes just its own work and leaves the
// enclosing transaction usable. Decode errors and RowNotFound are verdicts on
// a result the database delivered, not failed statements, and doom nothing.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual DbBackend backend() const = 0;

  // Runs a statement; returns the number of rows it changed.
  DbResult<std::uint64_t> execute(std::string_view sql, Params params);
  DbResult<std::uint64_t> execute(std::string_view sql, std::initializer_list<Param> params = {}) {
    return execute(sql, Params(params.begin(), params.size()));
  }

  DbResult<std::vector<Row>> fetch_all(std::string_view sql, Params params);
  DbResult<std::vector<Row>> fetch_all(std::string_view sql, std::initializer_list<Param> params = {}) {
    return fetch_all(sql, Params(params.begin(), params.size()));
  }

  // The first row; DbError::Kind::RowNotFound when there is none.
  DbResult<Row> fetch_one(std::string_view sql, Params params);
  DbResult<Row> fetch_one(std::string_view sql, std::initializer_list<Param> params = {}) {
    return fetch_one(sql, Params(params.begin(), params.size()));
  }

  // The first row, or nothing.
  DbResult<std::optional<Row>> fetch_optional(std::string_view sql, Params params);
  DbResult<std::optional<Row>> fetch_optional(std::string_view sql, std::initializer_list<Param> params = {}) {
    return fetch_optional(sql, Params(params.begin(), params.size()));
  }

  // Runs one or more statements without parameters (pragmas, schema changes).
  // Transactions are opened with `Transaction`, never with raw BEGIN/COMMIT.
  DbResult<void> execute_raw(std::string_view sql);

  // Runs `fn` once the current transaction commits, or at once outside a
  // transaction. Dropped when the transaction rolls back. Used to wake task
  // queue waiters only after the rows they look for are visible.
  void after_commit(std::function<void()> fn);

  bool in_transaction() const { return tx_ != nullptr; }

  // Health checks used by the pool; repositories have no use for them.
  // Whether the connection still answers (one exchange with a server).
  virtual bool ping() { return execute_raw("SELECT 1").has_value(); }
  // Brings the connection back to a clean idle state (rolling back a
  // transaction left open by raw statements) if it can; false when it must be
  // closed instead of going back to the pool.
  virtual bool recycle() { return !in_transaction(); }

 protected:
  // What each backend implements; the public functions above add the
  // transaction bookkeeping around them.
  virtual DbResult<std::uint64_t> do_execute(std::string_view sql, Params params) = 0;
  virtual DbResult<std::vector<Row>> do_fetch_all(std::string_view sql, Params params) = 0;
  virtual DbResult<std::optional<Row>> do_fetch_optional(std::string_view sql, Params params) = 0;
  virtual DbResult<void> do_execute_raw(std::string_view sql) = 0;

 private:
  friend class Transaction;
  friend class pool::PoolImpl;

  // The refusal of a statement in a doomed transaction, if it is one.
  std::optional<DbError> refused() const;
  // Dooms the current transaction when `error` is a failed statement.
  void note(const DbError& error);

  Transaction* tx_ = nullptr;  // the open transaction on this connection, if any
  std::chrono::steady_clock::time_point born_{};  // when the pool opened it
};

// RAII transaction on a connection: rolled back on destruction unless committed.
// Statements of the transaction are run on the same `Conn` as usual. Beginning
// a transaction on a connection that already has one opens a savepoint, so a
// function that takes its own transaction can run inside a caller's; its
// after-commit hooks then wait for the outermost commit. A failed statement
// dooms the innermost open transaction or savepoint (see `Conn`): its
// `commit()` then fails and rolls it back.
class Transaction {
 public:
  static DbResult<Transaction> begin(Conn& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  DbResult<void> commit();
  DbResult<void> rollback();

  // Whether a statement failed inside it, so that only a rollback can end it.
  bool failed() const { return failure_.has_value(); }

 private:
  explicit Transaction(Conn& conn);
  friend class Conn;

  // Ends this transaction on the connection: the enclosing one becomes current.
  void detach();

  Conn* conn_;  // nullptr once committed, rolled back or moved from
  Transaction* parent_ = nullptr;  // the enclosing transaction of a savepoint
  unsigned depth_ = 0;             // 0: BEGIN/COMMIT; above: savepoint number
  std::optional<std::string> failure_;  // the first failed statement's error
  std::vector<std::function<void()>> after_commit_;
};

// RAII savepoint: work that may fail without dooming the caller's
// transaction. `release()` keeps its work as part of the enclosing
// transaction (its after-commit hooks wait for the outermost commit);
// `rollback()`, or destruction without release, undoes only its own work.
// Outside a transaction it is a transaction of its own.
class Savepoint {
 public:
  static DbResult<Savepoint> begin(Conn& conn);

  DbResult<void> release() { return tx_.commit(); }
  DbResult<void> rollback() { return tx_.rollback(); }

 private:
  explicit Savepoint(Transaction tx) : tx_(std::move(tx)) {}
  Transaction tx_;
};

// Runs `fn()` inside a savepoint: kept when it succeeds, undone when it
// fails, so the caller may handle the failure and go on with its transaction.
// `fn` returns a DbResult or a Result (ApiError); what it returned comes back,
// or the error of opening or releasing the savepoint (for a Result, as
// ApiError::database with the database's message).
template <class Fn>
auto in_savepoint(Conn& conn, Fn&& fn) -> decltype(fn()) {
  using Out = decltype(fn());
  auto lift = [](DbError error) -> Out {
    if constexpr (std::is_same_v<typename Out::error_type, DbError>) {
      return std::unexpected(std::move(error));
    } else {
      return std::unexpected(ApiError::database(std::move(error.message)));
    }
  };
  auto savepoint = Savepoint::begin(conn);
  if (!savepoint) return lift(std::move(savepoint.error()));
  auto result = fn();
  if (!result) {
    (void)savepoint->rollback();
    return result;
  }
  if (auto released = savepoint->release(); !released) return lift(std::move(released.error()));
  return result;
}

}  // namespace scheduler::db
