#include "db/sqlite_conn.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace scheduler::db::sqlite_conn {

namespace {

// Milliseconds SQLite keeps retrying a locked database before a statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;
// Once this many statements are cached, the whole cache is finalized and emptied rather than
// trimmed one entry at a time.
constexpr std::size_t kStatementCacheLimit = 512;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each "%XY" becomes one byte, so "my%20db" decodes to "my db". A `%` without two hex digits after
// it fails the whole text instead of passing through.
std::expected<std::string, std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected(fmt::format("invalid percent-encoding in \"{}\"", text));
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// Resets a statement after use so it holds no lock and no borrowed parameter.
struct ResetGuard {
  sqlite3_stmt* stmt;
  // Runs on every exit from run(), including early error returns and the break in First mode.
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

}  // namespace

std::expected<Target, std::string> parse_url(std::string_view url) {
  constexpr std::string_view kScheme = "sqlite:";
  if (!url.starts_with(kScheme)) return std::unexpected(std::string("not an sqlite: URL"));
  std::string_view rest = url.substr(kScheme.size());
  if (rest.starts_with("//")) rest.remove_prefix(2);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  Target target;
  // Only the exact text ":memory:" selects memory here, before any decoding. Only that form gets
  // create access by default; a file needs mode=rwc to be created.
  if (rest == ":memory:") {
    target.path = ":memory:";
    target.memory = true;
    target.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  } else {
    auto path = percent_decode(rest);
    if (!path) return std::unexpected(path.error());
    target.path = std::move(*path);
    target.flags = SQLITE_OPEN_READWRITE;
  }
  if (target.path.empty()) return std::unexpected(std::string("the URL names no database file"));

  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a&&b" or after a trailing "&", are skipped.
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // A key with no `=` gets an empty value, which neither known key accepts.
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    if (key == "mode") {
      int access = 0;
      if (*value == "ro") {
        access = SQLITE_OPEN_READONLY;
      } else if (*value == "rw") {
        access = SQLITE_OPEN_READWRITE;
      } else if (*value == "rwc") {
        access = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      } else if (*value == "memory") {
        access = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
        target.memory = true;
      } else {
        return std::unexpected(fmt::format("unknown value \"{}\" for `mode`", *value));
      }
      // Only the access bits are replaced, so a later `mode` overrides an earlier one:
      // "?mode=ro&mode=rwc" opens read-write and may create the file.
      target.flags = (target.flags & ~(SQLITE_OPEN_READONLY | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | access;
    } else if (key == "cache") {
      target.flags &= ~(SQLITE_OPEN_SHAREDCACHE | SQLITE_OPEN_PRIVATECACHE);
      if (*value == "shared") {
        target.flags |= SQLITE_OPEN_SHAREDCACHE;
      } else if (*value == "private") {
        target.flags |= SQLITE_OPEN_PRIVATECACHE;
      } else {
        return std::unexpected(fmt::format("unknown value \"{}\" for `cache`", *value));
      }
    } else {
      return std::unexpected(fmt::format("unknown query parameter `{}` while parsing connection URL", key));
    }
  }
  return target;
}

DbResult<std::unique_ptr<SqliteConn>> SqliteConn::open(const Target& target) {
  sqlite3* db = nullptr;
  // One user at a time per connection (the pool leases it whole), so
  // SQLite's own per-connection mutex would only cost.
  int rc = sqlite3_open_v2(target.path.c_str(), &db, target.flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // The handle can be set even when opening fails, and it then holds the more specific message.
    // It is closed either way.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return std::unexpected(DbError{DbError::Kind::Database, fmt::format("{}: {}", message, target.path)});
  }
  // The handle is owned from here, so any later failing return closes it through the destructor.
  std::unique_ptr<SqliteConn> conn(new SqliteConn(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The schema's cascades and restrictions depend on it, on every connection.
  if (auto on = conn->execute_raw("PRAGMA foreign_keys = ON"); !on) return std::unexpected(std::move(on.error()));
  // The write-ahead log makes a commit one synced append instead of the
  // rollback journal's several syncs (event intake runs about six times
  // faster; scripts/bench/sqlite-journal), and readers no longer wait for a
  // writer. FULL syncs the log at every commit, so a committed row survives a
  // power cut as it did with the journal. The mode is stored in the file, so
  // a database opened read-only is left as it is; one in memory has no log.
  if (!target.memory && (target.flags & SQLITE_OPEN_READONLY) == 0) {
    if (auto wal = conn->execute_raw("PRAGMA journal_mode = WAL"); !wal) return std::unexpected(std::move(wal.error()));
  }
  // Applies to in-memory and read-only databases too, unlike the journal mode above.
  if (auto full = conn->execute_raw("PRAGMA synchronous = FULL"); !full) return std::unexpected(std::move(full.error()));
  return conn;
}

SqliteConn::~SqliteConn() {
  // Statements are finalized before the handle is closed, so the close does not wait on them.
  clear_cache();
  sqlite3_close_v2(db_);
}

void SqliteConn::clear_cache() {
  for (auto& [sql, statement] : cache_) sqlite3_finalize(statement.stmt);
  cache_.clear();
}

DbError SqliteConn::error(std::string_view context) const {
  std::string message = sqlite3_errmsg(db_);
  if (!context.empty()) message = fmt::format("{}: {}", context, message);
  return DbError{DbError::Kind::Database, std::move(message)};
}

DbResult<SqliteConn::Statement*> SqliteConn::prepare(std::string_view sql) {
  // The transparent hash lets a string_view look up a std::string key, so a cache hit allocates
  // nothing.
  if (auto it = cache_.find(sql); it != cache_.end()) return &it->second;

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error());
  // Text that holds only whitespace or comments prepares to no statement at all.
  if (stmt == nullptr) return std::unexpected(DbError{DbError::Kind::Database, "the statement text is empty"});

  // Parameters bind to one statement: a second one in the text would be
  // silently dropped, so refuse it.
  const char* end = sql.data() + sql.size();
  // Each remaining piece is prepared and thrown away. Trailing whitespace, comments or semicolons
  // yield no statement and are accepted; anything that prepares or fails to parse is refused.
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, &next);
    sqlite3_finalize(extra);
    if (rc != SQLITE_OK || extra != nullptr) {
      sqlite3_finalize(stmt);
      return std::unexpected(
          DbError{DbError::Kind::Database, "the statement text holds more than one statement"});
    }
    if (next == tail) break;
    tail = next;
  }

  if (cache_.size() >= kStatementCacheLimit) clear_cache();
  Statement entry;
  entry.stmt = stmt;
  int columns = sqlite3_column_count(stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<std::size_t>(columns));
  // Column names are read once per statement and shared by pointer with every row, so rows keep
  // them even after the cache is cleared.
  for (int i = 0; i < columns; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
  entry.names = std::move(names);
  auto [it, inserted] = cache_.emplace(std::string(sql), std::move(entry));
  return &it->second;
}

DbResult<std::uint64_t> SqliteConn::run(std::string_view sql, Params params, Mode mode, std::vector<Row>* rows) {
  auto prepared = prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  Statement& statement = **prepared;
  sqlite3_stmt* stmt = statement.stmt;
  ResetGuard guard{stmt};

  // SQLite counts up to the highest parameter index, so "?3" alone expects three values. Numbered
  // placeholders must run from 1 without gaps to match `params`.
  int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return std::unexpected(DbError{DbError::Kind::Database,
                                   fmt::format("{} parameters were supplied but the statement expects {}",
                                               params.size(), expected)});
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    int index = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::monostate>) {
            return sqlite3_bind_null(stmt, index);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            // A null data pointer would bind NULL, not the empty text.
            const char* data = v.data() != nullptr ? v.data() : "";
            // SQLite uses the caller's bytes without copying them. The guard clears the bindings
            // before run returns, so no pointer into the caller's text outlives this call.
            return sqlite3_bind_text64(stmt, index, data, v.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else if constexpr (std::is_same_v<V, bool>) {
            return sqlite3_bind_int64(stmt, index, v ? 1 : 0);
          } else {
            // Any other alternative is bound as a 64-bit integer.
            return sqlite3_bind_int64(stmt, index, v);
          }
        },
        params[i].value());
    if (rc != SQLITE_OK) return std::unexpected(error(fmt::format("bind parameter {}", index)));
  }

  int columns = sqlite3_column_count(stmt);
  if (mode != Mode::Execute && static_cast<std::size_t>(columns) != statement.names->size()) {
    // The schema changed under a cached "SELECT *": read the names again.
    auto names = std::make_shared<std::vector<std::string>>();
    for (int i = 0; i < columns; ++i) names->emplace_back(sqlite3_column_name(stmt, i));
    statement.names = std::move(names);
  }

  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(error());
    // Execute mode still steps to the end, since a write takes effect as the statement runs.
    if (mode == Mode::Execute) continue;
    std::vector<Row::Cell> cells(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      Row::Cell& cell = cells[static_cast<std::size_t>(i)];
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
          cell.type = Row::Type::Integer;
          cell.integer = sqlite3_column_int64(stmt, i);
          break;
        case SQLITE_NULL: cell.type = Row::Type::Null; break;
        default: {
          // Floats, text and blobs all come back as text through sqlite3_column_text, and only the
          // Real marker tells a float apart.
          cell.type = sqlite3_column_type(stmt, i) == SQLITE_FLOAT ? Row::Type::Real : Row::Type::Text;
          const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
          // Read after sqlite3_column_text, so the byte count is that of the converted text.
          int size = sqlite3_column_bytes(stmt, i);
          if (data != nullptr) cell.text.assign(data, static_cast<std::size_t>(size));
          break;
        }
      }
    }
    rows->emplace_back(statement.names, std::move(cells));
    // First mode stops after one row, and the guard then resets the unfinished statement.
    if (mode == Mode::First) break;
  }
  // sqlite3_changes64 keeps the count of the last INSERT, UPDATE or DELETE, which would be stale
  // after a read, so read-only statements report 0.
  if (sqlite3_stmt_readonly(stmt)) return 0;
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

DbResult<std::uint64_t> SqliteConn::do_execute(std::string_view sql, Params params) {
  return run(sql, params, Mode::Execute, nullptr);
}

DbResult<std::vector<Row>> SqliteConn::do_fetch_all(std::string_view sql, Params params) {
  std::vector<Row> rows;
  auto done = run(sql, params, Mode::All, &rows);
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

DbResult<std::optional<Row>> SqliteConn::do_fetch_optional(std::string_view sql, Params params) {
  std::vector<Row> rows;
  auto done = run(sql, params, Mode::First, &rows);
  if (!done) return std::unexpected(std::move(done.error()));
  if (rows.empty()) return std::nullopt;
  return std::optional<Row>(std::move(rows.front()));
}

DbResult<void> SqliteConn::do_execute_raw(std::string_view sql) {
  // sqlite3_exec wants a terminated string.
  std::string text(sql);
  char* message = nullptr;
  // Unlike run(), nothing is cached here and the text may hold several statements, run in turn.
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string what = message != nullptr ? message : sqlite3_errmsg(db_);
    // The message is allocated by SQLite and is released with sqlite3_free, which accepts null.
    sqlite3_free(message);
    return std::unexpected(DbError{DbError::Kind::Database, std::move(what)});
  }
  return {};
}

bool SqliteConn::recycle() {
  // The connection is not reusable while a transaction tracked through Conn is open.
  if (in_transaction()) return false;
  // A transaction begun through raw SQL leaves autocommit off, so it is rolled back here. The
  // rollback's result is ignored because the autocommit check below decides.
  if (sqlite3_get_autocommit(db_) == 0) (void)execute_raw("ROLLBACK");
  return sqlite3_get_autocommit(db_) != 0;
}

}  // namespace scheduler::db::sqlite_conn
