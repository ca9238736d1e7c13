#pragma once

// The sessions API under /api/sessions: the operator's window on the
// sessions of every execution (reads of sessions and their events) and the
// operations that steer one session from outside its turn: stop the running
// turn, cancel or complete the session with its subtree, post a user message,
// inspect or remove its git worktree, diff its working copy, and resume a
// failed session.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"
#include "app/router.hpp"
#include "app/state.hpp"
#include "db/conn.hpp"
#include "db/sessions.hpp"
#include "queue/task_queue.hpp"
#include "support/error.hpp"

namespace scheduler::api::sessions {

// GET /api/sessions?status=&execution_id=: the matching sessions, oldest first.
boost::asio::awaitable<app::Response> list_sessions(const app::AppState& state, app::Request& request);
// GET /api/sessions/{id}
boost::asio::awaitable<app::Response> get_session(const app::AppState& state, app::Request& request);
// GET /api/sessions/{id}/events: every event stored for the session, in id order.
boost::asio::awaitable<app::Response> list_session_events(const app::AppState& state, app::Request& request);

// POST /api/sessions/{id}/stop: drops the session's queued tasks; a session
// no worker holds yet goes to "input-required", a held one gets a stop-turn
// request that its worker picks up. {"stopped": true, "tasks_flushed": n}
boost::asio::awaitable<app::Response> stop_session(const app::AppState& state, app::Request& request);
// POST /api/sessions/{id}/cancel: the session and its subtree become
// "canceled"; the parent is told; a root's execution is cancelled.
// {"canceled": true, "sessions_terminated": n}
boost::asio::awaitable<app::Response> cancel_session(const app::AppState& state, app::Request& request);
// POST /api/sessions/{id}/complete: an idle session becomes "completed" (its
// idle descendants too, its busy ones "canceled"); the parent is told; a
// root's execution is completed. {"completed": true, "sessions_terminated": n}
boost::asio::awaitable<app::Response> complete_session(const app::AppState& state, app::Request& request);
// POST /api/sessions/{id}/message {"parts": [...]}: a user message.
// {"event_id", "execution_status", "session_status"}
boost::asio::awaitable<app::Response> post_message(const app::AppState& state, app::Request& request);

// GET /api/sessions/{id}/worktree: path, branch, head commit and whether the
// directory exists.
boost::asio::awaitable<app::Response> get_worktree(const app::AppState& state, app::Request& request);
// DELETE /api/sessions/{id}/worktree: removes an ended session's worktree
// (the branch stays). {"deleted": true, "path": ...}
boost::asio::awaitable<app::Response> delete_worktree(const app::AppState& state, app::Request& request);
// GET /api/sessions/{id}/worktree/diff?base=&stat=: changed files, summary,
// commits and the patch (413 without the patch when it passes 1 MiB).
boost::asio::awaitable<app::Response> get_worktree_diff(const app::AppState& state, app::Request& request);

// POST /api/sessions/{id}/recover {"message"?}: resubmits a failed session.
boost::asio::awaitable<app::Response> recover_session(const app::AppState& state, app::Request& request);

// Gives the parent of an ended session (nothing for a root) the notice
// "[session {id} ({agent}) was {verb} by user]\n\nThe child session has been
// terminated." as {"message": {"parts": [{"text": ...}], "role": "ROLE_USER"}},
// through services::messaging::give_notice (a parent that waits for input is
// left so; one that no worker holds becomes claimable with it).
// The agent label is the live agent's name, else the session's agent id, with
// line breaks turned into spaces and the ends trimmed. Failure: give_notice's.
Result<void> notify_parent_of_termination(db::Conn& c, const app::AppState& state, const db::Session& session,
                                          std::string_view verb);

app::Router router();

}  // namespace scheduler::api::sessions
