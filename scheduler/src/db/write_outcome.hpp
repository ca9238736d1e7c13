#pragma once

// What a catalogue insert or update did when it did not fail outright: the
// callers word their own conflict and not-found answers.

#include <string_view>

#include "db/conn.hpp"

namespace scheduler::db::write_outcome {

enum class WriteOutcome {
  Done,
  Duplicate,  // a unique index refused the row
  NotFound,   // an update that matched no row
};

// Whether a failed statement broke a unique index: SQLite says "UNIQUE
// constraint failed", PostgreSQL "duplicate key value violates unique
// constraint". Deciding on the error text alone (not a later read) keeps
// concurrent writes of one name at one success and one conflict.
inline bool is_unique_violation(const DbError& error) {
  const std::string_view text = error.message;
  return text.find("UNIQUE") != std::string_view::npos || text.find("unique") != std::string_view::npos ||
         text.find("duplicate key") != std::string_view::npos;
}

}  // namespace scheduler::db::write_outcome

namespace scheduler::db {
using write_outcome::WriteOutcome;
}  // namespace scheduler::db
