/*
 * Carries out the operator's recovery of one failed session on a single pooled connection.
 * manual_recover runs check_and_build, which reads the session, its execution and its agent,
 * refuses any case that cannot resume, and builds the resume task payload. It then runs apply,
 * which writes everything in one transaction. The checks run before that transaction begins. So
 * apply repeats the ones that can change meanwhile (the session is still failed, the execution is
 * not terminal or can still be reopened) as conditional writes, and refuses with a conflict when
 * they no longer hold.
 */
#include "services/recovery_manual.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/a2a.hpp"
#include "db/agents.hpp"
#include "db/executions.hpp"
#include "db/sessions.hpp"
#include "db/sessions_control.hpp"
#include "queue/task_queue.hpp"
#include "services/messaging.hpp"
#include "services/notification.hpp"
#include "services/start_task.hpp"
#include "support/log.hpp"

namespace scheduler::services::recovery {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "scheduler::services::recovery";

// Everything the checks found and the transaction needs.
struct Plan {
  db::Session session;
  // Set only when the execution is "failed" and the session is a root (no parent_session_id).
  bool recover_execution = false;
  std::string payload;  // the recovery task as JSON text
};

// The checks run in order and the first one that fails decides the error. For example, a failed
// child session in a failed execution gets the conflict before its agent is even read.
Result<Plan> check_and_build(db::Conn& c, std::string_view session_id, const std::optional<std::string>& message) {
  auto session = db::sessions::get_by_id(c, session_id);
  if (!session) return fail(std::move(session).error());
  // A "working" session is refused here with a conflict naming its current status; only "failed"
  // sessions go on.
  if (session->status != "failed") {
    return fail(ApiError::conflict(fmt::format("session must be 'failed' to recover (current: {})", session->status)));
  }
  auto execution = db::executions::get_by_id(c, session->execution_id);
  if (!execution) return fail(std::move(execution).error());
  Plan plan;
  if (execution->status == "canceled") {
    return fail(ApiError::conflict("cannot recover session in a canceled execution"));
  }
  if (execution->status == "completed") {
    return fail(ApiError::conflict("cannot recover session in a completed execution"));
  }
  // A failed execution can be revived only through its root lead; children must wait until the
  // root is recovered.
  if (execution->status == "failed") {
    if (session->parent_session_id) {
      return fail(ApiError::conflict(
          "cannot recover child session while execution is failed — recover the root lead session first"));
    }
    plan.recover_execution = true;
  }
  auto agent = db::agents::get_by_id(c, session->agent_id);
  if (!agent) return fail(std::move(agent).error());
  if (!agent->enabled) return fail(ApiError::validation_failed(fmt::format("agent is disabled: {}", agent->name)));
  if (!supports_recovery(agent->agent_type)) {
    return fail(
        ApiError::validation_failed(fmt::format("agent type '{}' does not support recovery", agent->agent_type)));
  }
  if (!session->agent_session_id) {
    return fail(ApiError::validation_failed("no agent session ID available for recovery"));
  }
  if (!session->cwd) return fail(ApiError::validation_failed("no working directory available for recovery"));

  // One user-role message with a single text part, falling back to kDefaultRecoveryMessage when
  // the caller sent none.
  const nlohmann::json task_message = common::a2a::build_message(
      common::a2a::kRoleUser,
      {nlohmann::json{{"text", message ? *message : std::string(kDefaultRecoveryMessage)}}});
  auto payload = start_task::build(c, *session, *agent, *execution, task_message);
  if (!payload) return fail(std::move(payload).error());
  // Compacted to JSON text now, so apply only has to store it.
  plan.payload = notification::compact(*payload);
  plan.session = std::move(*session);
  return plan;
}

// Undoes the transaction before a refusal; a failed undo is the answer instead.
ApiError refuse(db::Transaction& tx, ApiError refusal) {
  if (auto undone = tx.rollback(); !undone) return ApiError::database("rollback failed: " + undone.error().message);
  return refusal;
}

// Built once on first use and shared by both the session's and the execution's events.
const std::string& recovery_payload() {
  static const std::string text =
      notification::compact(nlohmann::json{{"from", "failed"}, {"manual_recovery", true}, {"to", "submitted"}});
  return text;
}

Result<void> apply(db::Conn& c, const app::AppState& state, const Plan& plan) {
  const db::Session& s = plan.session;
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(ApiError::database("begin transaction failed: " + tx.error().message));
  // A conditional claim: false means the session left "failed" after check_and_build read it.
  auto claimed = db::manual_recovery::claim_session(c, s.id);
  if (!claimed) return fail(std::move(claimed).error());
  if (!*claimed) return fail(refuse(*tx, ApiError::conflict("session status changed concurrently — recovery aborted")));
  if (auto ended = messaging::end_stop_request(c, state.pending_stops, s.id); !ended) {
    return fail(std::move(ended).error());
  }
  // Without a revival the execution must not have turned terminal meanwhile; a status that reads
  // as absent does not block the recovery.
  if (!plan.recover_execution) {
    auto status = db::manual_recovery::execution_status(c, s.execution_id);
    if (!status) return fail(std::move(status).error());
    if (*status && db::is_terminal_status(**status)) {
      return fail(refuse(
          *tx, ApiError::conflict(fmt::format("execution became '{}' concurrently — recovery aborted", **status))));
    }
  }
  // Draining before queueing leaves the recovery task as the session's only task.
  if (auto drained = db::manual_recovery::drain_tasks(c, s.id); !drained) return fail(std::move(drained).error());
  if (auto queued = db::manual_recovery::queue_task(c, s.execution_id, s.id, plan.payload); !queued) {
    return fail(std::move(queued).error());
  }
  if (plan.recover_execution) {
    // A conditional reopen: false means the execution left "failed" since the check.
    auto reopened = db::manual_recovery::reopen_execution(c, s.execution_id);
    if (!reopened) return fail(std::move(reopened).error());
    if (!*reopened) {
      return fail(refuse(*tx, ApiError::conflict("execution status changed concurrently — recovery aborted")));
    }
  }
  // Each change is stored with its event, or the recovery does not happen.
  auto event = notification::store_event(c, state.events, s.execution_id, s.id, "state_change", recovery_payload());
  if (!event) return fail(std::move(event).error());
  if (plan.recover_execution) {
    auto exec_event =
        notification::store_event(c, state.events, s.execution_id, std::nullopt, "state_change", recovery_payload());
    if (!exec_event) return fail(std::move(exec_event).error());
  }
  // Idle workers look for submitted sessions as soon as the task is visible.
  c.after_commit([queue = *state.queue] { queue::wake_waiters(queue); });
  if (auto done = tx->commit(); !done) {
    return fail(ApiError::database("commit manual recovery transaction failed: " + done.error().message));
  }
  return {};
}

}  // namespace

bool supports_recovery(std::string_view agent_type) {
  // Exact comparison, so other spellings or casings are not supported.
  return agent_type == "claude_sdk" || agent_type == "copilot_sdk";
}

asio::awaitable<Result<ManualRecoveryOutcome>> manual_recover(const app::AppState& state, std::string session_id,
                                                              std::optional<std::string> message) {
  // Checking and applying share this one connection and run inside a single db.run call.
  auto outcome = co_await state.db.run([&](db::Conn& c) -> Result<ManualRecoveryOutcome> {
    auto plan = check_and_build(c, session_id, message);
    if (!plan) return fail(std::move(plan).error());
    if (auto applied = apply(c, state, *plan); !applied) return fail(std::move(applied).error());
    return ManualRecoveryOutcome{plan->session.id, plan->session.execution_id, plan->recover_execution};
  });
  // Only a completed recovery is logged; refusals and errors go back to the caller as the result.
  if (outcome) {
    log::info(kTarget, "manual recovery: session resubmitted",
              {{"session_id", outcome->session_id},
               {"execution_id", outcome->execution_id},
               {"execution_recovered", outcome->execution_recovered}});
  }
  co_return outcome;
}

}  // namespace scheduler::services::recovery
