#pragma once

// Failing a session that cannot go on: its worker reported a failed turn, or
// the liveness scan found it stale and not resumable, or over its recovery
// budget. The session becomes "failed" (with its state_change event, unless
// it is failed already), its live descendants are canceled, a child's parent
// is told (a "platform" event and a user turn, given as messaging::give_task
// gives every task: a parent no worker holds becomes claimable with it), and
// a root's execution
// fails. Nothing is returned: every failure is logged and the steps done
// before it stay done.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broadcast.hpp"
#include "app/state.hpp"
#include "db/conn.hpp"
#include "db/pool.hpp"
#include "queue/task_queue.hpp"

namespace scheduler::services::crash {

// The handler on a connection the caller holds (inside its own `db.run`
// step, outside any transaction).
void handle_crash_on(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                     const app::StopRequests& pending_stops, std::string_view session_id,
                     const std::optional<std::string>& error_kind, const std::optional<std::string>& error,
                     const std::optional<std::string>& stderr_text);

// The handler as one database step.
boost::asio::awaitable<void> handle_crash(const db::DbPool& db, const queue::TaskQueue& queue,
                                          const app::EventSender& events, const app::StopRequests& pending_stops,
                                          std::string session_id, std::optional<std::string> error_kind,
                                          std::optional<std::string> error, std::optional<std::string> stderr_text);

// The name a notice gives the session's agent: the agent's name (or, when
// `name` is absent, the agent id) with each carriage return and line feed
// made a space and white space trimmed at both ends; the agent id when
// nothing is left.
std::string agent_display_name(const std::optional<std::string>& name, std::string_view agent_id);

// A crash without a kind, or of the kind "executor_failed", is a plain crash;
// any other kind a failure.
bool is_plain_crash(const std::optional<std::string>& error_kind);

// The text of the user turn queued for the parent.
std::string crash_notice_text(std::string_view session_id, std::string_view display_name,
                              const std::optional<std::string>& error_kind, const std::optional<std::string>& error,
                              const std::optional<std::string>& stderr_text);

}  // namespace scheduler::services::crash
