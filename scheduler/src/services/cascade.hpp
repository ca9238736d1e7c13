#pragma once

// Ending a session's subtree. When a session is cancelled, completed,
// released or crashes, every live session below it must end too, or it would
// keep running for a parent that no longer listens.
//
// Callers and their flags:
//
//   caller                              root                      include_root  cancel_idle
//   session cancel                      that session              true          true
//   session complete                    that session              true          false
//   execution cancel                    the execution's root      true          true
//   execution complete                  the execution's root      true          false
//   crash handling (session already     the crashed session       false         true
//     failed)
//   MCP release                         the released child        true          false
//
// With cancel_idle a live session becomes "canceled"; without it an idle one
// ("input-required") becomes "completed" and a busy one ("submitted",
// "working") "canceled". Terminal sessions are never touched, but their live
// descendants are still found.
//
// Each ended session is changed only while it still has the status it was
// read with, and its change is stored with its state_change event {"from":
// status left, "to": new status} in one transaction. A session that another
// actor moved meanwhile is read again and ended from where it stands (one
// that ended meanwhile keeps its end and gets no event); one that cannot be
// read again, or still moves after three tries, is left live and named in a
// warning with its ids. Each event is announced after its commit; workers waiting on
// the task queue are woken once when anything changed. The execution itself is
// never changed here: each caller decides about it afterwards.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broadcast.hpp"
#include "db/conn.hpp"
#include "db/pool.hpp"
#include "db/sessions.hpp"
#include "queue/task_queue.hpp"
#include "support/error.hpp"

namespace scheduler::services::cascade {

// What one cascade did. `terminated` counts the sessions this call ended,
// also when it stopped early on `error`: those stay ended with their events,
// are announced, and the waiters are woken for them; the rest of the subtree
// is left as it was.
struct Outcome {
  std::uint64_t terminated = 0;
  std::optional<ApiError> error;
};

// The cascade on a connection the caller holds, for callers already inside a
// `db.run` step (when that step has its own transaction open, every change
// joins it and the notices and the wake wait for its commit).
Outcome terminate_subtree_on(db::Conn& c, const app::EventSender& events, const queue::TaskQueue& queue,
                             std::string_view root_session_id, bool include_root, bool cancel_idle);

// The cascade as one database step. Returns the count, or the first error met
// (see Outcome for what stays done then). A root that does not exist gives 0
// with a warning.
boost::asio::awaitable<Result<std::uint64_t>> terminate_subtree(const db::DbPool& db,
                                                                const app::EventSender& events,
                                                                const queue::TaskQueue& queue,
                                                                std::string root_session_id, bool include_root,
                                                                bool cancel_idle);

// What end_session_and_subtree did.
struct SessionEnd {
  Outcome outcome;  // `terminated` counts the session itself too
  // Set when the session had moved on since its caller read it: nothing at
  // all was written, and this is the status it has now.
  std::optional<std::string> moved_to;
};

// Ends `session` (the row as its caller read it, which must be live) and then
// its live descendants, as a cascade with include_root would, except that the
// session goes first and alone: when another actor moved it meanwhile (a
// message woke it, a worker claimed it, a crash failed it), nothing below it
// is touched and the caller decides with `moved_to`.
SessionEnd end_session_and_subtree(db::Conn& c, const app::EventSender& events, const queue::TaskQueue& queue,
                                   const db::Session& session, bool cancel_idle);

// The status a live session ends with.
std::string_view target_status(std::string_view status, bool cancel_idle);

}  // namespace scheduler::services::cascade
