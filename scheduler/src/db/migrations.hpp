#pragma once

// Brings a database of either backend to the current schema version.

#include <span>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "support/embedded.hpp"
#include "support/error.hpp"

namespace scheduler::db::migrations {

inline constexpr int kCurrentVersion = 18;

// Applies every pending version in order, each in one transaction. Blocking:
// call it off the I/O threads.
Result<void> run_migrations(const DbPool& pool);

std::string replace_type_name(std::string_view sql, std::string_view from, std::string_view to);
std::string boolean_as_integer(std::string_view sql);
std::string timestamp_as_text(std::string_view sql);
std::string timestamp_as_timestamptz(std::string_view sql);
std::string autoincrement_to_serial(std::string_view sql);

// The migration texts compiled into the program (db/migrations/*.sql).
std::span<const support::EmbeddedFile> embedded_files();

}  // namespace scheduler::db::migrations
