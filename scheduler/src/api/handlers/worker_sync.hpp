#pragma once

// The worker-sync protocol on the server: one sync applies a worker's turn
// result, claims a session for an idle worker, heartbeats the session the
// worker holds, then long-polls or fetches its next task; and the intake of
// the agent output that workers stream between syncs.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/http.hpp"
#include "app/state.hpp"
#include "common/worker_protocol.hpp"

namespace scheduler::api::handlers::worker_sync {

namespace wp = common::worker_protocol;

// The reply of a sync, or the HTTP status of a failed one (always 500, sent
// with an empty body).
using SyncOutcome = std::expected<wp::WorkerSyncResponse, int>;

// The id of the worker that sends a sync or an event; none when it sent none
// (or an empty one). See db/session_holder.hpp for what holding a session means.
using Worker = std::optional<std::string_view>;

// How long a long-poll waits.
inline constexpr std::chrono::seconds kLongPollWindow{30};

// The steps of one sync, in order; the first that answers ends it: apply the
// result, claim for an idle worker (no session state), heartbeat, answer
// NoAction after a result, then long-poll ("running", "waiting_for_event") or
// fetch ("fetch_task"); any other word answers NoAction. A sync that
// long-polls offers to give way (`give_way`) from its heartbeat on.
boost::asio::awaitable<SyncOutcome> handle_sync(const app::AppState& state, wp::WorkerSyncRequest request,
                                                app::GiveWay* give_way = nullptr);

struct AppliedResult {
  std::optional<SyncOutcome> answer;  // when the sync ends here; nothing when it goes on
  // False for a stop acknowledgement the server had taken already: the
  // worker resent it, and it settles none of the session's tasks.
  bool settles = true;
};

// Applies a turn result: stores the agent session id and the turn messages,
// then settles the turn (stop, cancel, failure or completion).
boost::asio::awaitable<AppliedResult> apply_result(const app::AppState& state, const wp::SessionResult& result);

// Hands an idle worker the oldest submitted session that has a task waiting,
// with that task, and makes `worker` its holder; NoAction when there is none.
boost::asio::awaitable<SyncOutcome> claim_for_idle_worker(const app::AppState& state, Worker worker = std::nullopt);

// Waits until something concerns the session (it ended, a stop is pending, a
// task is queued) or `window` has passed (NoAction). Ends at once with
// NoAction when the server shuts down or, through `give_way`, needs the
// connection's slot. A worker that does not hold the session (anymore) is
// answered SessionComplete.
boost::asio::awaitable<SyncOutcome> long_poll(const app::AppState& state, const std::string& session_id,
                                              std::chrono::steady_clock::duration window = kLongPollWindow,
                                              Worker worker = std::nullopt, app::GiveWay* give_way = nullptr);

// Pops the session's next task (PromptDelivery), moving a session that waits
// for input back to "working". A worker that does not hold the session is
// answered SessionComplete and handed nothing.
boost::asio::awaitable<SyncOutcome> fetch_task(const app::AppState& state, const std::string& session_id,
                                               Worker worker = std::nullopt);

// The reply as it goes on the wire: compact JSON, "type" first.
std::string serialize_sync_response(const wp::WorkerSyncResponse& response);

// POST /api/worker/sync
boost::asio::awaitable<app::Response> sync_handler(const app::AppState& state, app::Request& request);
// GET /api/worker/sessions/{id}/msg-seq: {"msgSeq": the highest message
// number stored for the session, 0 for none}, so that a worker taking over a
// session numbers on without reading the session's history.
boost::asio::awaitable<app::Response> highest_msg_seq(const app::AppState& state, app::Request& request);
// POST /api/worker/events
boost::asio::awaitable<app::Response> post_worker_event(const app::AppState& state, app::Request& request);

}  // namespace scheduler::api::handlers::worker_sync
