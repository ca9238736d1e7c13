#pragma once

// Brings a database of either backend to the current schema version.
//
// The schema is built only by the numbered texts under db/migrations/, compiled
// into the program. File names carry the version and the backend:
// `v01_base.sql` is shared by both backends, `v02_projects.sqlite.sql` and
// `v02_projects.postgres.sql` are the two texts of one version. Each text ends
// by recording its own version in schema_migrations.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "support/embedded.hpp"
#include "support/error.hpp"

namespace scheduler::db::migrations {

inline constexpr int kCurrentVersion = 22;

// One version's text for one backend, before the runner rewrites it.
struct Migration {
  int version;
  std::string_view sql;  // must outlive the run it is passed to
};

// Applies every pending version in order, each in one transaction. Blocking:
// call it off the I/O threads.
Result<void> run_migrations(const DbPool& pool);

// As run_migrations, but stops after `max_version`. This is how tests build a
// database as an earlier release left it (fill it, then run_migrations).
Result<void> run_migrations_up_to(const DbPool& pool, int max_version);

// Applies the entries of `migrations` (ascending versions) that lie above the
// database's current version. run_migrations passes the compiled-in list; tests
// pass lists with texts of their own.
Result<void> run_migration_list(const DbPool& pool, std::span<const Migration> migrations);

// The compiled-in texts for a backend, ascending by version.
std::vector<Migration> migrations_for(DbBackend backend);

std::string replace_type_name(std::string_view sql, std::string_view from, std::string_view to);
std::string boolean_as_integer(std::string_view sql);
std::string timestamp_as_text(std::string_view sql);
std::string timestamp_as_timestamptz(std::string_view sql);
std::string autoincrement_to_serial(std::string_view sql);

// A version's text as it runs on `backend`: type names and the SQLite idioms of
// the shared text rewritten.
std::string rewrite_for_backend(std::string_view sql, int version, DbBackend backend);

// Drops blank lines and lines that start with "--", then cuts the rest at every
// ";" (quotes and comments are not considered) into trimmed, non-empty statements.
std::vector<std::string> split_statements(std::string_view sql);

// The first `max_bytes` bytes of a statement, shortened to the last UTF-8
// character boundary so that no character is split.
std::string_view statement_excerpt(std::string_view statement, std::size_t max_bytes = 200);

// The migration texts compiled into the program (db/migrations/*.sql).
std::span<const support::EmbeddedFile> embedded_files();

}  // namespace scheduler::db::migrations
