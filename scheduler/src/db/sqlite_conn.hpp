#pragma once

// SQLite connections through the C API.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/conn.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace scheduler::db::sqlite_conn {

// Where and how to open a database, read from an "sqlite:" URL.
struct Target {
  std::string path;    // file name (relative to the working directory) or memory name
  int flags = 0;       // sqlite3_open_v2 flags
  bool memory = false;  // the database lives only as long as its connection
};

// "sqlite:" then an optional "//", the percent-encoded path, an optional
// "?query". Query parameters: mode=ro|rw|rwc|memory, cache=shared|private.
// Without mode=rwc (or memory) a missing file is not created. "sqlite::memory:"
// is a private in-memory database.
std::expected<Target, std::string> parse_url(std::string_view url);

class SqliteConn final : public Conn {
 public:
  // Opens the database with foreign-key enforcement on and a busy timeout.
  static DbResult<std::unique_ptr<SqliteConn>> open(const Target& target);

  ~SqliteConn() override;
  SqliteConn(const SqliteConn&) = delete;
  SqliteConn& operator=(const SqliteConn&) = delete;

  DbBackend backend() const override { return DbBackend::Sqlite; }

  // An embedded database cannot drop a link; nothing to probe.
  bool ping() override { return true; }
  bool recycle() override;

 protected:
  DbResult<std::uint64_t> do_execute(std::string_view sql, Params params) override;
  DbResult<std::vector<Row>> do_fetch_all(std::string_view sql, Params params) override;
  DbResult<std::optional<Row>> do_fetch_optional(std::string_view sql, Params params) override;
  DbResult<void> do_execute_raw(std::string_view sql) override;

 private:
  struct Statement {
    sqlite3_stmt* stmt = nullptr;
    std::shared_ptr<const std::vector<std::string>> names;  // shared by every row it yields
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  explicit SqliteConn(sqlite3* db) : db_(db) {}

  DbResult<Statement*> prepare(std::string_view sql);
  DbError error(std::string_view context = {}) const;
  enum class Mode { Execute, All, First };
  // Runs a statement; rows are appended to `rows` (at most one in First mode).
  DbResult<std::uint64_t> run(std::string_view sql, Params params, Mode mode, std::vector<Row>* rows);
  void clear_cache();

  sqlite3* db_;
  // Prepared statements by their SQL text. Bounded: texts assembled at run
  // time must not grow it without limit.
  std::unordered_map<std::string, Statement, Hash, std::equal_to<>> cache_;
};

}  // namespace scheduler::db::sqlite_conn
