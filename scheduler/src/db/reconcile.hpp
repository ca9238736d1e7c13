#pragma once

// The queries of the execution reconciliation: executions whose status no
// longer fits their sessions. Rows come unordered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"

namespace scheduler::db::reconcile {

struct IdleRoot {
  std::string execution_id;
  std::string root_session_id;
};

// "working" executions whose open sessions all wait for input.
DbResult<std::vector<std::string>> all_sessions_input_required(Conn& c);

// "working" executions whose root is "working" without progress since
// `cutoff` (db::sessions::cutoff_text), with no open child and no queued task
// for the root.
DbResult<std::vector<IdleRoot>> idle_roots(Conn& c, std::string_view cutoff);

// Moves an idle root to "input-required" while it is still "working" with no
// queued task; the number of rows changed.
DbResult<std::uint64_t> idle_root_to_input_required(Conn& c, std::string_view root_session_id);

// Open executions that have sessions, all of them ended.
DbResult<std::vector<std::string>> all_sessions_terminal(Conn& c);

// The status of the execution's root session; none without a root.
DbResult<std::optional<std::string>> root_status(Conn& c, std::string_view execution_id);

}  // namespace scheduler::db::reconcile
