#include "main/database_key.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "db/sqlite_conn.hpp"
#include "support/log.hpp"

namespace scheduler::main {
namespace {

constexpr std::string_view kTarget = "loomwright";

// The cluster's system identifier is set once by initdb and readable by any
// role; the name tells the databases of one cluster apart.
std::optional<std::string> postgres_identity(const db::DbPool& pool) {
  auto lease = pool.acquire();
  if (!lease) {
    log::warn(kTarget, fmt::format("Cannot ask the database for its identity: {}", lease.error().message));
    return std::nullopt;
  }
  auto row = (*lease)->fetch_one(
      "SELECT CAST(system_identifier AS text) AS cluster, current_database() AS name FROM pg_control_system()");
  if (!row) {
    log::warn(kTarget, fmt::format("Cannot ask the database for its identity: {}", row.error().message));
    return std::nullopt;
  }
  auto cluster = row->text("cluster");
  auto name = row->text("name");
  if (!cluster || !name) return std::nullopt;
  return fmt::format("postgres:{}:{}", *cluster, *name);
}

}  // namespace

std::string database_key(const std::string& url, const db::DbPool& pool) {
  if (pool.backend() == db::DbBackend::Postgres) {
    if (auto identity = postgres_identity(pool)) return std::move(*identity);
    log::warn(kTarget, "Telling this database from others by its URL: a server on another spelling of it will not "
                       "stop the workers this one leaves running");
    return url;
  }
  if (auto target = db::sqlite_conn::parse_url(url); target && !target->memory) {
    struct stat st {};
    if (::stat(target->path.c_str(), &st) == 0) return fmt::format("sqlite:{}:{}", st.st_dev, st.st_ino);
  }
  return url;
}

}  // namespace scheduler::main
