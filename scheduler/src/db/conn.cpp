/*
 * Implements result rows and the transaction bookkeeping that both backends share. Row finds cells
 * by column name and converts them with typed getters whose errors are all of kind Decode. Conn
 * wraps each backend call: a statement in a doomed transaction is refused before it runs, and a
 * failed statement dooms the innermost open level. Transactions form a chain through Conn::tx_ and
 * parent_. Depth 0 issues BEGIN, COMMIT and ROLLBACK, deeper levels use numbered savepoints, and
 * after-commit hooks climb the chain on each release and run only when depth 0 commits.
 */
#include "db/conn.hpp"

#include <cassert>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace scheduler::db {

namespace {

std::string_view type_name(Row::Type type) {
  switch (type) {
    case Row::Type::Null: return "NULL";
    case Row::Type::Integer: return "INTEGER";
    case Row::Type::Real: return "REAL";
    case Row::Type::Text: return "TEXT";
    case Row::Type::Bool: return "BOOLEAN";
  }
  return "?";
}

// Decode errors never doom a transaction, because note records only Database errors.
std::unexpected<DbError> decode_error(std::string_view column, std::string_view what) {
  return std::unexpected(
      DbError{DbError::Kind::Decode, fmt::format("error occurred while decoding column \"{}\": {}", column, what)});
}

std::unexpected<DbError> missing_column(std::string_view column) {
  return std::unexpected(DbError{DbError::Kind::Decode, fmt::format("no column found for name: {}", column)});
}

std::unexpected<DbError> mismatch(std::string_view column, std::string_view expected, Row::Type found) {
  return decode_error(column, fmt::format("mismatched types; expected {}, found {}", expected, type_name(found)));
}

std::unexpected<DbError> unexpected_null(std::string_view column) {
  return decode_error(column, "unexpected null; try decoding as an optional value");
}

// An integer from a cell: an integer column, or a numeric one written as a
// whole number (PostgreSQL's SUM gives numeric).
DbResult<std::int64_t> integer_of(std::string_view column, const Row::Cell& cell) {
  switch (cell.type) {
    case Row::Type::Integer: return cell.integer;
    case Row::Type::Real: {
      std::int64_t value = 0;
      const char* first = cell.text.data();
      const char* last = first + cell.text.size();
      auto [ptr, ec] = std::from_chars(first, last, value);
      // The whole text must parse: "42" gives 42, while "42.5" stops at the dot, leaves ptr short
      // of last, and counts as a mismatch.
      if (ec == std::errc() && ptr == last) return value;
      return mismatch(column, "INTEGER", cell.type);
    }
    case Row::Type::Null: return unexpected_null(column);
    default: return mismatch(column, "INTEGER", cell.type);
  }
}

}  // namespace

const Row::Cell* Row::find(std::string_view column) const {
  const auto& names = *names_;
  // A linear scan over the names. With duplicate names the first one wins, and a row with fewer
  // cells than names finds nothing past its last cell.
  for (std::size_t i = 0; i < names.size() && i < cells_.size(); ++i) {
    if (names[i] == column) return &cells_[i];
  }
  return nullptr;
}

bool Row::has(std::string_view column) const { return find(column) != nullptr; }

bool Row::is_null(std::string_view column) const {
  const Cell* cell = find(column);
  // Unlike the getters, this treats a missing column as NULL.
  return cell == nullptr || cell->type == Type::Null;
}

DbResult<std::string> Row::text(std::string_view column) const {
  const Cell* cell = find(column);
  if (cell == nullptr) return missing_column(column);
  switch (cell->type) {
    case Type::Text:
    // Real comes back as the database wrote it; an Integer 7 becomes "7".
    case Type::Real: return cell->text;
    case Type::Integer: return std::to_string(cell->integer);
    case Type::Null: return unexpected_null(column);
    case Type::Bool: return mismatch(column, "TEXT", cell->type);
  }
  return mismatch(column, "TEXT", cell->type);
}

DbResult<std::optional<std::string>> Row::opt_text(std::string_view column) const {
  const Cell* cell = find(column);
  if (cell == nullptr) return missing_column(column);
  // Only a NULL cell becomes nullopt; a missing column is still an error.
  if (cell->type == Type::Null) return std::nullopt;
  auto value = text(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::string>(std::move(*value));
}

DbResult<std::int64_t> Row::i64(std::string_view column) const {
  const Cell* cell = find(column);
  if (cell == nullptr) return missing_column(column);
  return integer_of(column, *cell);
}

DbResult<std::optional<std::int64_t>> Row::opt_i64(std::string_view column) const {
  const Cell* cell = find(column);
  if (cell == nullptr) return missing_column(column);
  if (cell->type == Type::Null) return std::nullopt;
  auto value = integer_of(column, *cell);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

DbResult<std::int32_t> Row::i32(std::string_view column) const {
  auto value = i64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  // For example, 3000000000 passes i64 but fails here with a Decode error that names the value.
  if (*value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
    return decode_error(column, fmt::format("value {} does not fit a 32-bit integer", *value));
  }
  return static_cast<std::int32_t>(*value);
}

DbResult<bool> Row::boolean(std::string_view column) const {
  const Cell* cell = find(column);
  if (cell == nullptr) return missing_column(column);
  // Bool cells keep their value in integer; an Integer cell holding 0 or 1 still falls through to
  // the mismatch below.
  if (cell->type == Type::Bool) return cell->integer != 0;
  if (cell->type == Type::Null) return unexpected_null(column);
  return mismatch(column, "BOOLEAN", cell->type);
}

namespace {

// PostgreSQL's own words for a statement in a doomed transaction; SQLite
// connections answer the same.
constexpr std::string_view kAborted = "current transaction is aborted, commands ignored until end of transaction block";

}  // namespace

std::optional<DbError> Conn::refused() const {
  // Only the innermost level is checked: once a failed savepoint is rolled back, its parent
  // becomes current again and accepts statements.
  if (tx_ == nullptr || !tx_->failed()) return std::nullopt;
  return DbError{DbError::Kind::Database, std::string(kAborted)};
}

void Conn::note(const DbError& error) {
  // Only the first Database error is kept, and only on the innermost level; Decode, RowNotFound
  // and PoolTimeout errors doom nothing.
  if (tx_ != nullptr && error.kind == DbError::Kind::Database && !tx_->failure_) tx_->failure_ = error.message;
}

DbResult<std::uint64_t> Conn::execute(std::string_view sql, Params params) {
  // Every public statement follows this shape: refuse inside a doomed transaction, run the backend
  // call, then note any failure.
  if (auto no = refused()) return std::unexpected(std::move(*no));
  auto done = do_execute(sql, params);
  if (!done) note(done.error());
  return done;
}

DbResult<std::vector<Row>> Conn::fetch_all(std::string_view sql, Params params) {
  if (auto no = refused()) return std::unexpected(std::move(*no));
  auto rows = do_fetch_all(sql, params);
  if (!rows) note(rows.error());
  return rows;
}

DbResult<std::optional<Row>> Conn::fetch_optional(std::string_view sql, Params params) {
  if (auto no = refused()) return std::unexpected(std::move(*no));
  auto row = do_fetch_optional(sql, params);
  if (!row) note(row.error());
  return row;
}

DbResult<void> Conn::execute_raw(std::string_view sql) {
  if (auto no = refused()) return std::unexpected(std::move(*no));
  auto done = do_execute_raw(sql);
  if (!done) note(done.error());
  return done;
}

DbResult<Row> Conn::fetch_one(std::string_view sql, Params params) {
  // Going through fetch_optional keeps the refusal and the noting; the RowNotFound built below is
  // never noted.
  auto row = fetch_optional(sql, params);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    return std::unexpected(
        DbError{DbError::Kind::RowNotFound, "no rows returned by a query that expected to return at least one row"});
  }
  return std::move(**row);
}

void Conn::after_commit(std::function<void()> fn) {
  // Hooks attach to the innermost level. Outside a transaction, fn runs at once on this thread,
  // before after_commit returns.
  if (tx_ != nullptr) {
    tx_->after_commit_.push_back(std::move(fn));
  } else {
    fn();
  }
}

Transaction::Transaction(Conn& conn) : conn_(&conn), parent_(conn.tx_) {
  // Example: a top-level transaction has depth 0 and the first savepoint inside it has depth 1,
  // which matches lw_savepoint_1 opened by begin.
  depth_ = parent_ == nullptr ? 0 : parent_->depth_ + 1;
  conn.tx_ = this;
}

DbResult<Transaction> Transaction::begin(Conn& conn) {
  // A doomed transaction cannot open a savepoint. The backend calls below bypass execute_raw, so a
  // failure is noted by hand.
  if (auto no = conn.refused()) return std::unexpected(std::move(*no));
  DbResult<void> started;
  if (conn.tx_ == nullptr) {
    // IMMEDIATE takes SQLite's write lock at once, so a transaction that reads
    // before it writes waits for the busy timeout instead of failing midway.
    started = conn.do_execute_raw(conn.backend() == DbBackend::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN");
  } else {
    // The name uses depth + 1, the depth the new Transaction will compute from its parent.
    started = conn.do_execute_raw(fmt::format("SAVEPOINT lw_savepoint_{}", conn.tx_->depth_ + 1));
  }
  if (!started) {
    conn.note(started.error());
    return std::unexpected(std::move(started.error()));
  }
  // The object is moved into the DbResult; the move constructor repoints conn.tx_ from this
  // temporary to the moved copy.
  return Transaction(conn);
}

DbResult<Savepoint> Savepoint::begin(Conn& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  return Savepoint(std::move(*tx));
}

// Taking conn_ leaves the source holding nullptr, so the source's destructor rolls nothing back.
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      parent_(other.parent_),
      depth_(other.depth_),
      failure_(std::move(other.failure_)),
      after_commit_(std::move(other.after_commit_)) {
  if (conn_ == nullptr) return;
  // Whoever pointed at the moved-from object (the connection, or a savepoint
  // opened inside it) must now point here.
  if (conn_->tx_ == &other) {
    conn_->tx_ = this;
  } else {
    for (Transaction* t = conn_->tx_; t != nullptr; t = t->parent_) {
      if (t->parent_ == &other) {
        t->parent_ = this;
        break;
      }
    }
  }
}

Transaction::~Transaction() {
  // A level that is still attached is rolled back, and the error of that rollback is dropped.
  if (conn_ != nullptr) (void)rollback();
}

void Transaction::detach() {
  // Savepoints end innermost first; a transaction ended out of order is a
  // programmer error.
  assert(conn_->tx_ == this);
  conn_->tx_ = parent_;
  conn_ = nullptr;
}

DbResult<void> Transaction::commit() {
  if (conn_ == nullptr) {
    return std::unexpected(DbError{DbError::Kind::Database, "transaction already finished"});
  }
  // The failure is kept on this level only; when this level is a savepoint, the parent stays
  // usable after the rollback.
  if (failure_) {
    // What PostgreSQL does with a COMMIT of a doomed transaction, but said as
    // a failure: the caller must not believe its work was stored.
    DbError error{DbError::Kind::Database,
                  fmt::format("the transaction was rolled back because a statement in it failed: {}", *failure_)};
    (void)rollback();
    return std::unexpected(std::move(error));
  }
  Conn& conn = *conn_;
  DbResult<void> done = depth_ == 0 ? conn.do_execute_raw("COMMIT")
                                    : conn.do_execute_raw(fmt::format("RELEASE SAVEPOINT lw_savepoint_{}", depth_));
  if (!done) {
    // A failed COMMIT can leave SQLite's transaction open (PostgreSQL ends
    // it); either way nothing of it stays.
    (void)rollback();
    return done;
  }
  Transaction* parent = parent_;
  // Hooks are taken before detach, so at depth 0 they run with the connection outside any
  // transaction, and an after_commit call inside a hook runs at once.
  auto hooks = std::move(after_commit_);
  detach();
  if (parent != nullptr) {
    // A released savepoint's hooks join its parent's list and wait for the outermost commit.
    for (auto& hook : hooks) parent->after_commit_.push_back(std::move(hook));
  } else {
    for (auto& hook : hooks) hook();
  }
  return {};
}

DbResult<void> Transaction::rollback() {
  if (conn_ == nullptr) {
    return std::unexpected(DbError{DbError::Kind::Database, "transaction already finished"});
  }
  Conn& conn = *conn_;
  DbResult<void> done;
  if (depth_ == 0) {
    done = conn.do_execute_raw("ROLLBACK");
  } else {
    // ROLLBACK TO leaves the savepoint open, so RELEASE follows to remove it; both statements go
    // in one raw call.
    done = conn.do_execute_raw(
        fmt::format("ROLLBACK TO SAVEPOINT lw_savepoint_{0}; RELEASE SAVEPOINT lw_savepoint_{0}", depth_));
  }
  // Hooks are dropped and the level is detached even when the rollback statement failed.
  after_commit_.clear();
  detach();
  return done;
}

}  // namespace scheduler::db
