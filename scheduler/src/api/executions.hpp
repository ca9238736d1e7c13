#pragma once

// The executions API:
//
//   GET    /api/executions                         200, newest first (?project_id, ?status, ?limit, ?offset)
//   POST   /api/executions                         201 {"execution", "session_id", "warning"?}
//   GET    /api/executions/{id}                    200 {"execution", "sessions"}
//   GET    /api/executions/{id}/events             200, the whole event log in id order
//   GET    /api/executions/{id}/agents             200, the pool's live, enabled agents by name
//   POST   /api/executions/{id}/agents             204 (also joins the project's pool unless told not to)
//   DELETE /api/executions/{id}/agents/{agent_id}  204
//   GET    /api/executions/{id}/sessions           200, every session with its name, agent, role, status
//
// The two listings that running agents call (agents, sessions) accept the
// agent's session id as bearer token: when one is sent it must name a session
// of this execution. Cancelling and completing an execution, and its live event
// stream, are registered elsewhere.

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"
#include "app/router.hpp"
#include "support/error.hpp"

namespace scheduler::api::executions {

app::Router router();

boost::asio::awaitable<app::Response> list_executions(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> create_execution(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> get_execution(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> list_execution_events(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> list_pool_agents(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> add_pool_agent(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> remove_pool_agent(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> list_discovery_sessions(const app::AppState& state, app::Request& request);

// The optional session-token check. Passes without an Authorization header,
// and for a value that is not a bearer token (another scheme, shorter than
// "Bearer x", or holding bytes other than tab and visible ASCII). A bearer
// token must be the id of a session: Unauthorized "invalid session token" when
// it names none (or the read fails), Forbidden "session not authorized for this
// execution" when the session belongs to another execution. The session's
// status does not matter.
boost::asio::awaitable<Result<void>> check_session_token(const app::AppState& state, std::string_view execution_id,
                                                         const app::Headers& headers);

}  // namespace scheduler::api::executions
