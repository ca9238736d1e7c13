#pragma once

// The statements of delegation: finding an agent by its name, serialising the
// delegations of one parent session, and inserting a child session only while
// its parent has room for it under the execution's width limit.

#include <cstdint>
#include <optional>
#include <string_view>

#include "db/agents.hpp"
#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::delegation {

// The live agent with this name. NotFound "agent not found: {name}", or
// Database "fetch agent failed: {}".
Result<Agent> agent_by_name(Conn& c, std::string_view name);

// Holds off every other delegation under the same parent until the caller's
// transaction ends, so that counting the parent's live children and inserting
// a new one cannot interleave with another delegation's. On PostgreSQL a
// transaction-scoped advisory lock keyed by the parent's id (no row lock, so
// nothing else that touches the parent's row waits for it); SQLite serialises
// every transaction on its one connection already and runs nothing.
// REQUIRES: an open transaction on `c`.
// Failure: Database "lock parent session failed: {}".
Result<void> lock_parent(Conn& c, std::string_view parent_session_id);

// Whether the calling session and its execution are both still open (neither
// missing nor terminal). On PostgreSQL both rows are share-locked, the
// execution first as an execution's end locks it: an end committed since the
// caller was authenticated is seen here, and one that comes later waits for
// this transaction and then finds the child. SQLite serialises every
// transaction on its one connection already.
// REQUIRES: an open transaction on `c`.
// Failure: Database "read caller status failed: {}".
Result<bool> caller_open(Conn& c, std::string_view execution_id, std::string_view session_id);

struct NewChild {
  std::string_view id;
  std::string_view execution_id;
  std::string_view parent_session_id;
  std::string_view agent_id;
  std::optional<std::string_view> cwd;
  std::string_view slug;
  std::int64_t max_width = 0;
};

enum class ChildInsert {
  Inserted,
  NoRoom,     // the parent already has max_width children that have not ended
  SlugTaken,  // a sibling holds the slug; the statement failed, so inside a
              // transaction run it in a savepoint and roll that back
};

// Inserts the child as "submitted" (last_progress_at now, no worktree) when
// its parent has fewer than max_width children in "submitted", "working" or
// "input-required"; counting and inserting are one statement.
// Failure: Database "create session failed: {}".
Result<ChildInsert> insert_child(Conn& c, const NewChild& child);

// Stores an event and returns its id, reporting the access layer's error as
// it is: a Decode error means the row went in but its id could not be read.
// (The delegation words its own failures; see db::events::insert_event for
// the common form.)
DbResult<std::int64_t> insert_event(Conn& c, std::string_view execution_id, std::string_view session_id,
                                    std::string_view event_type, std::string_view payload);

}  // namespace scheduler::db::delegation
