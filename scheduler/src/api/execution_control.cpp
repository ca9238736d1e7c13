/*
 * Implements the cancel and complete endpoints through one shared routine, driven by a Plan that
 * fixes the target status and the statuses the compare-and-set accepts. end_execution decodes the
 * id and pre-checks the current status to give a readable refusal. Then, inside one transaction,
 * it moves the execution, calls end_sessions, schedules a queue wake for after commit, stores the
 * state_change event and commits. end_sessions first cascades down from the first root session it
 * finds. It then lists the sessions again and sweeps each one still not terminal through
 * sweep_session, logging each failure rather than returning it.
 */
#include "api/execution_control.hpp"

#include <array>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/catalogue_rules.hpp"
#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "db/executions.hpp"
#include "db/sessions_control.hpp"
#include "db/status.hpp"
#include "services/cascade.hpp"
#include "services/notification.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"

namespace scheduler::api::executions {

namespace asio = boost::asio;
using catalogue::IdPath;

namespace {

constexpr std::string_view kTarget = "scheduler::api::executions";

// One of the two endings: cancel selects the cascade's cancel behaviour, target is the status
// written to the execution, and accepted lists the statuses the compare-and-set may move from.
struct Plan {
  bool cancel;
  std::string_view target;
  std::span<const std::string_view> accepted;
};

// Cancel also accepts submitted, so an execution that has not started yet can be canceled;
// complete needs the execution to be running or awaiting input.
constexpr std::array<std::string_view, 3> kCancelAccepts{"submitted", "working", "input-required"};
constexpr std::array<std::string_view, 2> kCompleteAccepts{"working", "input-required"};

// Ends one session the cascade did not reach. The row is locked first, so the
// event names the status it really leaves and a session that ended meanwhile
// is left alone.
Result<bool> sweep_session(db::Conn& c, const app::EventSender& events, std::string_view execution_id,
                           std::string_view session_id, const Plan& plan) {
  // Each sweep runs in its own savepoint, so end_sessions can log a failed sweep and go on to the
  // next session.
  return db::in_savepoint(c, [&]() -> Result<bool> {
    auto status = db::sessions::lock_status(c, session_id);
    if (!status) return fail(std::move(status).error());
    // A row that no longer exists (empty optional) or has already ended yields false, and nothing
    // changes.
    if (!*status || db::is_terminal_status(**status)) return false;
    // With cancel the target is canceled; with complete it is chosen from the session's current
    // status, so an idle session completes and a busy one is canceled.
    const std::string_view to = services::cascade::target_status(**status, plan.cancel);
    return services::notification::change_session_status(c, events, kTarget, execution_id, session_id, **status, to);
  });
}

// Steps after the execution's own move; each failure is logged and passed
// over, as the execution has ended whatever happens to its sessions.
void end_sessions(db::Conn& c, const app::AppState& state, const std::string& execution_id, const Plan& plan) {
  // Each listing runs in its own savepoint, so a failed listing only skips the step that depends
  // on it.
  auto listed = db::in_savepoint(c, [&] { return db::sessions::list_by_execution(c, execution_id); });
  if (!listed) {
    log::warn(kTarget, "post-CAS session list for cascade failed",
              {{"execution_id", execution_id}, {"error", listed.error().display()}});
  } else {
    for (const db::Session& s : *listed) {
      // Child sessions are skipped here; the cascade started from their root reaches them.
      if (s.parent_session_id) continue;
      auto cascade = services::cascade::terminate_subtree_on(c, state.events, *state.queue, s.id, true, plan.cancel);
      if (cascade.error) {
        log::warn(kTarget, "post-CAS cascade failed",
                  {{"execution_id", execution_id}, {"error", cascade.error->display()}});
      }
      // Only the first root session found is cascaded, whether or not its cascade failed; any
      // other live session is left to the sweep below.
      break;
    }
  }
  // Sessions outside the root's tree (or created meanwhile) end too.
  auto again = db::in_savepoint(c, [&] { return db::sessions::list_by_execution(c, execution_id); });
  if (!again) {
    log::warn(kTarget, "post-CAS session list for sweep failed",
              {{"execution_id", execution_id}, {"error", again.error().display()}});
    return;
  }
  for (const db::Session& s : *again) {
    // Sessions that are terminal in this second listing, including those the cascade has just
    // ended, are not swept again.
    if (db::is_terminal_status(s.status)) continue;
    auto swept = sweep_session(c, state.events, execution_id, s.id, plan);
    if (!swept) {
      log::warn(kTarget, "post-CAS sweep failed", {{"session_id", s.id}, {"error", swept.error().display()}});
    }
  }
}

// All reads and writes happen in one db.run call; the reply carries the execution as read again
// after commit.
asio::awaitable<app::Response> end_execution(const app::AppState& state, app::Request& request, Plan plan) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  const std::string& id = path->id;

  auto ended = co_await state.db.run([&](db::Conn& c) -> Result<db::Execution> {
    auto execution = db::executions::get_by_id(c, id);
    if (!execution) return fail(std::move(execution).error());
    // These pre-checks name the current status in the refusal; the compare-and-set below still
    // catches a change made between this read and the move.
    if (plan.cancel && db::is_terminal_status(execution->status)) {
      return fail(ApiError::conflict(fmt::format("execution is already in terminal state: {}", execution->status)));
    }
    if (!plan.cancel && execution->status != "working" && execution->status != "input-required") {
      return fail(ApiError::conflict(fmt::format(
          "execution must be 'working' or 'input-required' to complete (current: {})", execution->status)));
    }

    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(services::notification::begin_failed(tx.error()));
    // Moves the execution only if its status is still one of plan.accepted; the result carries the
    // outcome and the status it found (from).
    auto move = db::executions::move_status(c, id, plan.target, plan.accepted);
    if (!move) return fail(std::move(move).error());
    if (move->outcome == db::CasOutcome::NotFound) {
      return fail(ApiError::not_found(fmt::format("execution not found: {}", id)));
    }
    if (move->outcome == db::CasOutcome::Conflict) {
      return fail(ApiError::conflict(fmt::format("execution transitioned to '{}' by concurrent handler", move->from)));
    }
    // Sessions end before the execution's own event is stored, so their events come earlier in the
    // execution's stream.
    end_sessions(c, state, id, plan);
    // Workers long-polling for these sessions re-read them and learn they ended.
    c.after_commit([queue = *state.queue] { queue::wake_waiters(queue); });
    // The execution's change is stored with its event or not at all.
    auto event = services::notification::store_event(c, state.events, id, std::nullopt, "state_change",
                                                     services::notification::state_change_payload(move->from, plan.target));
    if (!event) return fail(std::move(event).error());
    if (auto done = tx->commit(); !done) return fail(services::notification::commit_failed(done.error()));
    // Read again after commit, so the reply shows the row as stored.
    return db::executions::get_by_id(c, id);
  });
  if (!ended) co_return app::into_response(ended.error());
  support::JsonWriter w;
  w.begin_object();
  w.key("execution");
  write_json(w, execution_to_response(std::move(*ended)));
  w.end_object();
  co_return app::Response::json(200, std::move(w).take());
}

}  // namespace

asio::awaitable<app::Response> cancel_execution(const app::AppState& state, app::Request& request) {
  // For example, a working execution becomes canceled and its sessions are canceled; an execution
  // that is already completed is refused before any write.
  co_return co_await end_execution(state, request, Plan{true, "canceled", kCancelAccepts});
}

asio::awaitable<app::Response> complete_execution(const app::AppState& state, app::Request& request) {
  // For example, a submitted execution is refused up front, while a working one becomes completed.
  co_return co_await end_execution(state, request, Plan{false, "completed", kCompleteAccepts});
}

app::Router control_router() {
  app::Router r;
  r.post("/api/executions/{id}/cancel", cancel_execution);
  r.post("/api/executions/{id}/complete", complete_execution);
  return r;
}

}  // namespace scheduler::api::executions
