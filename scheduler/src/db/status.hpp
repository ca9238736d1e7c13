#pragma once

// Status values shared by executions and sessions, and the outcome of a
// compare-and-set status write.

#include <string_view>

namespace scheduler::db {

// "completed", "failed" and "canceled" end an execution or a session; the
// comparison is exact (byte for byte), as the statements that stamp
// completed_at rely on it.
constexpr bool is_terminal_status(std::string_view status) {
  return status == "completed" || status == "failed" || status == "canceled";
}

// The result of a compare-and-set status write. Conflict and NotFound are
// outcomes, not errors: nothing was written and the caller reports or skips.
enum class CasOutcome {
  Updated,   // the row had one of the expected statuses and now has the new one
  Conflict,  // the row exists with a status none of the expected ones
  NotFound,  // no row has the id
};

}  // namespace scheduler::db
