#pragma once

// PostgreSQL connections through libpq.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/conn.hpp"

struct pg_conn;
struct pg_result;

namespace scheduler::db::postgres_conn {

class PostgresConn final : public Conn {
 public:
  // Connects to a "postgres://" or "postgresql://" URL (libpq's URI form; its
  // own parameters win over ours). Errors never show the URL's password.
  static DbResult<std::unique_ptr<PostgresConn>> open(std::string_view url, std::chrono::seconds connect_timeout);

  ~PostgresConn() override;
  PostgresConn(const PostgresConn&) = delete;
  PostgresConn& operator=(const PostgresConn&) = delete;

  DbBackend backend() const override { return DbBackend::Postgres; }

  bool ping() override;
  bool recycle() override;

 protected:
  DbResult<std::uint64_t> do_execute(std::string_view sql, Params params) override;
  DbResult<std::vector<Row>> do_fetch_all(std::string_view sql, Params params) override;
  DbResult<std::optional<Row>> do_fetch_optional(std::string_view sql, Params params) override;
  DbResult<void> do_execute_raw(std::string_view sql) override;

 private:
  struct Prepared {
    std::string name;  // server-side statement name
    std::shared_ptr<const std::vector<std::string>> names;  // column names, filled by the first result
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct ResultDeleter {
    void operator()(pg_result* r) const;
  };
  using ResultPtr = std::unique_ptr<pg_result, ResultDeleter>;

  PostgresConn(pg_conn* conn, std::string password) : conn_(conn), password_(std::move(password)) {}

  DbResult<Prepared*> prepare(std::string_view sql);
  DbResult<ResultPtr> exec_prepared(Prepared& prepared, Params params);
  // The error of a failed result (or of the connection when there is none).
  DbError error_of(const pg_result* result);
  enum class Mode { All, First };
  void decode_rows(const pg_result* result, Prepared& prepared, Mode mode, std::vector<Row>& rows);

  pg_conn* conn_;
  std::string password_;  // masked out of every error text
  // Prepared statements by their text as written (before adaptation).
  std::unordered_map<std::string, Prepared, Hash, std::equal_to<>> cache_;
  std::uint64_t next_statement_ = 0;
};

}  // namespace scheduler::db::postgres_conn
