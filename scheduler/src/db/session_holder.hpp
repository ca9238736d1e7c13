#pragma once

// Which worker holds a session. A worker names itself with an id on every
// sync and event post; the claim stores it with the session, and the
// session's resubmission or recovery lets go of it. Only the holder is served
// the session's tasks, may settle them and may add to its history: a worker
// that lost the session (the liveness scan resubmitted it, another worker
// claimed it) is told to let it go.
//
// A worker that sends no id is held to the same rule as far as it can be: it
// holds a session claimed by a worker without an id, so it is told to let go
// of a session that was resubmitted or that a named worker claimed, but two
// workers without ids cannot be told apart.

#include <optional>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::sessions {

// What the holder checks read of a session.
struct HolderView {
  std::string execution_id;
  std::string status;
  // The worker that asks holds the session: it is neither ended nor waiting
  // for a claim, and the claim was made by this worker.
  bool held = false;
  // The claim was made by the asking worker, whatever the status is now.
  bool claimed = false;
};

// The holding rule for a row read: `stored` is the session's worker_id
// column, `worker` the asking worker's id (none when it sent none).
bool holds(std::string_view status, const std::optional<std::string>& stored,
           std::optional<std::string_view> worker);

// The session's execution, status and whether `worker` holds it; none when no
// session has the id. With `lock` the row stays locked (on PostgreSQL) until
// the caller's transaction ends, so that a resubmission or a claim waits for
// what the caller hands out under it. Failure: Database "fetch session failed: {}".
Result<std::optional<HolderView>> holder_view(Conn& c, std::string_view id, std::optional<std::string_view> worker,
                                              bool lock = false);

// The worker's heartbeat (updated_at), made only when the worker holds the
// session or the session has ended; false when nothing was touched (no such
// session, or another worker holds it). Failure: Database "touch updated_at failed: {}".
Result<bool> touch_if_held(Conn& c, std::string_view id, std::optional<std::string_view> worker);

}  // namespace scheduler::db::sessions
