#pragma once

// Delegation: a lead session hands a piece of work to an agent of its
// execution's pool. The child session is created under the lead in
// "submitted" with its first task, a "platform" record of the hand-over on
// the lead's session and the prompt as the child's first "message" event; a
// worker claims the child later like any submitted session.
//
// What a delegation guarantees:
//   - the child, both events and the queued task are committed together: a
//     failed delegation leaves nothing behind, and no worker can claim a
//     child whose task is not stored yet;
//   - the width limit holds under concurrency: delegations under one parent
//     take turns, and the live children are counted in the statement that
//     inserts the new one;
//   - an explicit working directory must lie inside the root lead's
//     directory tree, judged on canonical paths, and the child keeps the
//     canonical path that was judged (a symbolic link swapped afterwards
//     cannot move it elsewhere);
//   - siblings never share a slug.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broadcast.hpp"
#include "db/pool.hpp"
#include "queue/task_queue.hpp"
#include "services/tool_error.hpp"

namespace scheduler::services::delegate {

// The lead, as authenticated at the start of its request.
struct Caller {
  std::string_view session_id;
  std::string_view execution_id;
  std::optional<std::string_view> project_id;  // the execution's
  std::int64_t depth = 0;
  std::int64_t max_depth = 0;  // the execution's limits
  std::int64_t max_width = 0;
};

struct Request {
  std::string agent;   // the agent's name
  std::string prompt;  // the work
  std::optional<std::string> cwd;  // absolute; none: the caller's own cwd, unchecked
};

// Creates the child and returns its session id. Refusals, in the order they
// are checked: "agent not found: {}", "agent is disabled: {}", "agent '{}' is
// not available in this execution. ...", "cwd must be an absolute path: {}",
// "cannot verify cwd containment: lead session has no cwd", "cwd path does
// not exist: {}", "child cwd must be within lead session's directory tree",
// "Cannot delegate: maximum active children ({}) reached. ...", and "Cannot
// delegate: the calling session or its execution has ended." when either
// ended after the caller was authenticated. Failures:
// storage errors by their display text, "canonicalize lead cwd failed: {}",
// "create child session failed: slug collision after 3 retries", and the
// texts of the storing transaction ("begin transaction failed: {}", "insert
// delegate event failed: {}", ...).
boost::asio::awaitable<ToolResult<std::string>> delegate(const db::DbPool& db, const queue::TaskQueue& queue,
                                                         const app::EventSender& events, const Caller& caller,
                                                         Request request);

// Whether `path` is `root` or lies below it, compared whole component by
// whole component ("/a/bc" is not inside "/a/b"). Both are canonical.
bool is_within(std::string_view root, std::string_view path);

}  // namespace scheduler::services::delegate
