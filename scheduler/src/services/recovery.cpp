/*
 * Runs the liveness scan over stale sessions. It resumes sessions that can be resumed, requeues
 * stale roots that have waiting work, and fails sessions that are over their recovery budget,
 * whose agent type cannot resume, or that are submitted with no task; then it reconciles execution
 * statuses. Each session is handled in its own db.run, and a compare-and-set update re-checks the
 * cutoff against the row, so a session updated since the scan's query is skipped, not changed.
 * Each status change is committed together with its state_change event, queue waiters are woken
 * from after_commit, and failed sessions reach crash::handle_crash_on only after their commit.
 * run_liveness_scan calls the steps in a fixed order and sums their counts.
 */
#include "services/recovery.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/a2a.hpp"
#include "db/agents.hpp"
#include "db/events.hpp"
#include "db/executions.hpp"
#include "db/sessions_control.hpp"
#include "db/sessions_worker.hpp"
#include "services/crash.hpp"
#include "services/messaging.hpp"
#include "services/notification.hpp"
#include "services/start_task.hpp"
#include "support/log.hpp"

namespace scheduler::services::recovery {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "scheduler::services::recovery";
constexpr std::string_view kNoTaskKind = "no_task";

// Fails one stale session the scan found, with the event of `payload`, then
// hands it to the crash handler (which finds it failed and does the rest).
// Returns whether this call failed it; nothing when the claim erred.
std::optional<bool> fail_stale(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                               const app::StopRequests& pending_stops, const db::Session& session,
                               const std::string& cutoff, const json& payload, std::string_view error_kind,
                               const std::string& error, ApiError* claim_error) {
  // claim_error must point to a valid ApiError. It is written on every path that returns nothing,
  // because the return type carries no error.
  auto tx = db::Transaction::begin(c);
  if (!tx) {
    *claim_error = notification::begin_failed(tx.error());
    return std::nullopt;
  }
  // The no_task kind uses its own claim for submitted sessions. Every other kind uses
  // try_claim_for_failure, and both are bounded by the same cutoff.
  auto claimed = error_kind == kNoTaskKind ? db::sessions::fail_taskless_submitted(c, session.id, cutoff)
                                           : db::sessions::try_claim_for_failure(c, session.id, cutoff);
  if (!claimed) {
    *claim_error = std::move(claimed.error());
    return std::nullopt;
  }
  // A claim that matched no row returns false, not nothing: the session changed since the scan,
  // and the caller counts it as skipped.
  if (!*claimed) return false;
  // The failure and its event go together: without its event the session
  // is not failed by this scan.
  auto event = notification::store_event(c, events, session.execution_id, session.id, "state_change",
                                         notification::compact(payload));
  if (!event) {
    // The warning text depends on the error kind: over-budget failures get the recovery wording,
    // and all others get the liveness wording.
    log::warn(kTarget,
              error_kind == "recovery_exhausted"
                  ? "recovery: failed to insert state_change event for over-budget failure"
                  : "liveness: failed to insert state_change event for a session failed by the scan",
              {{"session_id", session.id}, {"error", event.error().display()}});
    *claim_error = std::move(event.error());
    return std::nullopt;
  }
  if (auto committed = tx->commit(); !committed) {
    *claim_error = notification::commit_failed(committed.error());
    return std::nullopt;
  }
  // The crash handler runs after the commit, on the already failed session. Its result is not
  // examined, and true is returned in any case.
  crash::handle_crash_on(c, queue, events, pending_stops, session.id, std::string(error_kind), error, std::nullopt);
  return true;
}

// Both statements are the same except for the cast appended to each cutoff placeholder: "?{0}"
// becomes "?" for SQLite and "?::timestamptz" for Postgres. They are built once per process. The
// WHERE re-checks the status, the staleness of the relevant timestamp and the presence of
// agent_session_id and cwd, so only a row still as the scan saw it is claimed.
const std::string& resubmit_sql(db::DbBackend backend) {
  static const std::string sqlite = fmt::format(
      "UPDATE sessions SET worker_id = '', recovery_attempts = recovery_attempts + 1, status = 'submitted', "
      "updated_at = CURRENT_TIMESTAMP, completed_at = NULL, stop_requested_at = NULL WHERE id = ? AND status IN "
      "('working', 'input-required') AND ( (status = 'working' AND last_progress_at < ?{0}) OR (status = 'input-required' AND "
      "updated_at < ?{0}) ) AND agent_session_id IS NOT NULL AND cwd IS NOT NULL",
      "");
  static const std::string postgres = fmt::format(
      "UPDATE sessions SET worker_id = '', recovery_attempts = recovery_attempts + 1, status = 'submitted', "
      "updated_at = CURRENT_TIMESTAMP, completed_at = NULL, stop_requested_at = NULL WHERE id = ? AND status IN "
      "('working', 'input-required') AND ( (status = 'working' AND last_progress_at < ?{0}) OR (status = 'input-required' AND "
      "updated_at < ?{0}) ) AND agent_session_id IS NOT NULL AND cwd IS NOT NULL",
      "::timestamptz");
  // Any backend other than Sqlite gets the Postgres text.
  return backend == db::DbBackend::Sqlite ? sqlite : postgres;
}

Result<bool> recover_on(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                        const app::StopRequests& pending_stops, const db::Session& session,
                        const std::string& cutoff) {
  // The session is handed to the crash handler with kind "recovery_failed", and true is reported
  // because this call dealt with it. The crash handler's result is not checked.
  auto fail_for_good = [&](const std::string& error) {
    crash::handle_crash_on(c, queue, events, pending_stops, session.id, std::string("recovery_failed"), error,
                           std::nullopt);
    return true;
  };
  auto agent = db::agents::get_by_id(c, session.agent_id);
  if (!agent) {
    // Only a missing agent fails the session for good. Any other lookup error goes back to the
    // caller, where a Database error does not count against the budget.
    if (agent.error().kind() != ApiError::Kind::NotFound) return fail(std::move(agent.error()));
    log::warn(kTarget, "recovery: agent not found or deleted, permanently failing session",
              {{"session_id", session.id}, {"agent_id", session.agent_id}});
    return fail_for_good("agent not found or deleted during recovery");
  }
  if (!session.cwd) {
    log::warn(kTarget, "recovery: session has no cwd, permanently failing", {{"session_id", session.id}});
    return fail_for_good("session has no cwd \u2014 cannot resume");
  }
  // The claim below only takes sessions that have one; the scan's query too.
  if (!session.agent_session_id) return false;
  const std::string& prior_status = session.status;
  // This is the value recovery_attempts will hold after the claim's increment: a session with 2
  // prior attempts shows 3 in its event and log.
  const std::int64_t attempt = session.recovery_attempts + 1;

  auto execution = db::executions::get_by_id(c, session.execution_id);
  if (!execution) return fail(std::move(execution.error()));
  // The resume payload is built before the transaction, so a failed build leaves the session
  // untouched and is reported to the caller.
  auto payload = start_task::build(
      c, session, *agent, *execution,
      common::a2a::build_message(common::a2a::kRoleUser, {json{{"text", start_task::kResumeMessage}}}));
  if (!payload) return fail(std::move(payload.error()));

  {
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(notification::begin_failed(tx.error()));
    // The session id is bound first, then the cutoff once for each of the two cutoff placeholders.
    // Zero rows means the session changed since the scan: the transaction is rolled back and false
    // returned.
    auto claimed = c.execute(resubmit_sql(c.backend()), {session.id, cutoff, cutoff});
    if (!claimed) return fail(ApiError::database("CAS recovery claim failed: " + claimed.error().message));
    if (*claimed == 0) {
      // A failed rollback is reported as a Database error rather than as a skip.
      if (auto undone = tx->rollback(); !undone) return fail(ApiError::database("rollback failed: " + undone.error().message));
      return false;
    }
    // The turn a stop was meant for ended with the worker that ran it.
    if (auto ended = messaging::end_stop_request(c, pending_stops, session.id); !ended) {
      return fail(std::move(ended).error());
    }
    // What the session was given and its agent never ran (waiting, or handed
    // to a worker that died before reporting the turn) rides on the resume
    // task, after the recovery text, in queue order; nothing else is left
    // queued, so the resume task is the one the next claim hands out.
    if (auto carried = start_task::carry_waiting(c, *payload, session.id); !carried) {
      return fail(std::move(carried).error());
    }
    // The resume task is queued inside the same transaction as the claim, so a failure here undoes
    // the resubmission too.
    auto queued = db::manual_recovery::queue_task(c, session.execution_id, session.id, notification::compact(*payload));
    if (!queued) return fail(std::move(queued).error());
    // The resubmission and its event go together.
    const json change{{"from", prior_status}, {"recovery_attempt", attempt}, {"to", "submitted"}};
    auto event = notification::store_event(c, events, session.execution_id, session.id, "state_change",
                                           notification::compact(change));
    if (!event) {
      log::warn(kTarget, "recovery: failed to insert state_change event",
                {{"session_id", session.id}, {"error", event.error().display()}});
      return fail(std::move(event.error()));
    }
    // The wake is registered to run after the commit, so a woken worker can find the new task.
    c.after_commit([queue] { queue::wake_waiters(queue); });
    if (auto committed = tx->commit(); !committed) {
      return fail(ApiError::database("commit recovery transaction failed: " + committed.error().message));
    }
  }

  // Only a root session that was input-required resets its execution to submitted. This happens
  // after the session's own commit, and a failure here is only logged: the session stays recovered
  // and the call still returns true.
  if (!session.parent_session_id && prior_status == "input-required") {
    // The reset is stored with its event, like every status change.
    auto reset = notification::change_execution_status(c, events, session.execution_id, "submitted", {"input-required"});
    if (!reset) {
      log::warn(kTarget, "recovery: failed to reset execution status",
                {{"execution_id", session.execution_id}, {"error", reset.error().display()}});
    } else if (reset->outcome == db::CasOutcome::Conflict) {
      log::warn(kTarget, "recovery: execution no longer input-required \u2014 skipping reset",
                {{"execution_id", session.execution_id}});
    } else if (reset->outcome == db::CasOutcome::NotFound) {
      log::error(kTarget, "recovery: execution row missing \u2014 data integrity issue",
                 {{"execution_id", session.execution_id}});
    }
  }
  log::info(kTarget, "session recovered and resubmitted",
            {{"session_id", session.id},
             {"execution_id", session.execution_id},
             {"prior_status", prior_status},
             {"recovery_attempt", attempt}});
  return true;
}

}  // namespace

asio::awaitable<Result<bool>> recover_session(const db::DbPool& db, const queue::TaskQueue& queue,
                                              const app::EventSender& events, const app::StopRequests& pending_stops,
                                              const db::Session& session, std::string cutoff_text) {
  // Each session gets a db.run of its own, so one session's transaction never spans another's.
  co_return co_await db.run(
      [&](db::Conn& c) { return recover_on(c, queue, events, pending_stops, session, cutoff_text); });
}

asio::awaitable<RecoveryCounts> recover_stale_sessions(const db::DbPool& db, const queue::TaskQueue& queue,
                                                       const app::EventSender& events,
                                                       const app::StopRequests& pending_stops,
                                                       std::int64_t max_recovery_attempts, support::UtcTime cutoff) {
  RecoveryCounts counts;
  const std::string cutoff_text = db::sessions::cutoff_text(db.backend(), cutoff);
  log::info(kTarget, "recovery scan: querying for recoverable sessions",
            {{"updated_before", cutoff_text}, {"max_recovery_attempts", max_recovery_attempts}});
  auto recoverable = co_await db.run(
      [&](db::Conn& c) { return db::sessions::find_recoverable(c, max_recovery_attempts, cutoff_text); });
  // If the query fails, the scan returns zero counts and the over-budget pass does not run.
  if (!recoverable) {
    log::error(kTarget, "recovery scan: find_recoverable query failed", {{"error", recoverable.error().display()}});
    co_return counts;
  }
  log::info(kTarget, "recovery scan: found recoverable sessions", {{"count", recoverable->size()}});

  for (const db::Session& session : *recoverable) {
    auto recovered = co_await recover_session(db, queue, events, pending_stops, session, cutoff_text);
    if (!recovered) {
      log::error(kTarget, "recovery scan: failed to recover session",
                 {{"session_id", session.id}, {"error", recovered.error().display()}});
      // A recovery that cannot succeed counts against the budget, so a later
      // scan fails the session instead of retrying it for ever; a storage
      // failure may pass and does not count.
      if (recovered.error().kind() != ApiError::Kind::Database) {
        // The result of the increment is ignored. A failure here only means the same recovery may
        // be tried again by a later scan.
        co_await db.run([&](db::Conn& c) { return db::sessions::increment_recovery_attempts(c, session.id); });
      }
      ++counts.failed;
    } else if (*recovered) {
      ++counts.recovered;
    } else {
      log::info(kTarget, "recovery: session updated since scan, skipped", {{"session_id", session.id}});
      ++counts.skipped;
    }
  }

  // Over-budget sessions are handled after the recoveries, with the same cutoff.
  auto over_budget = co_await db.run(
      [&](db::Conn& c) { return db::sessions::find_over_budget(c, max_recovery_attempts, cutoff_text); });
  if (!over_budget) {
    log::error(kTarget, "recovery scan: find_over_budget query failed", {{"error", over_budget.error().display()}});
    co_return counts;
  }
  for (const db::Session& session : *over_budget) {
    const std::string error = fmt::format("recovery budget exhausted after {} attempts", session.recovery_attempts);
    const json payload{
        {"error", error}, {"error_kind", "recovery_exhausted"}, {"from", session.status}, {"to", "failed"}};
    auto outcome = co_await db.run([&](db::Conn& c) -> Result<std::optional<bool>> {
      // claim_error starts as an empty Database error. It is read only when fail_stale returned
      // nothing, and every such path overwrites it first.
      ApiError claim_error = ApiError::database("");
      auto failed = fail_stale(c, queue, events, pending_stops, session, cutoff_text, payload, "recovery_exhausted",
                               error, &claim_error);
      if (!failed) return fail(std::move(claim_error));
      if (*failed) {
        log::warn(kTarget, "recovery budget exhausted, permanently failing session",
                  {{"session_id", session.id},
                   {"recovery_attempts", session.recovery_attempts},
                   {"max", max_recovery_attempts}});
      }
      return failed;
    });
    if (!outcome) {
      log::error(kTarget, "recovery: CAS claim failed for over-budget session",
                 {{"session_id", session.id}, {"error", outcome.error().display()}});
      ++counts.failed;
    } else if (!**outcome) {
      log::info(kTarget, "recovery: over-budget session updated since scan, skipping", {{"session_id", session.id}});
      ++counts.skipped;
    } else {
      ++counts.failed;
    }
  }
  co_return counts;
}

asio::awaitable<RecoveryCounts> requeue_stale_roots(const db::DbPool& db, const queue::TaskQueue& queue,
                                                    const app::EventSender& events,
                                                    const app::StopRequests& pending_stops,
                                                    std::int64_t max_recovery_attempts, support::UtcTime cutoff) {
  RecoveryCounts counts;
  const std::string cutoff_text = db::sessions::cutoff_text(db.backend(), cutoff);
  auto roots = co_await db.run([&](db::Conn& c) {
    return db::sessions::find_stale_roots_with_work(c, max_recovery_attempts, cutoff_text);
  });
  if (!roots) {
    log::error(kTarget, "liveness scan: find_stale_roots_with_work query failed", {{"error", roots.error().display()}});
    co_return counts;
  }
  for (const db::Session& session : *roots) {
    // This attempt number appears only in the event and the log.
    const std::int64_t attempt = session.recovery_attempts + 1;
    auto requeued = co_await db.run([&](db::Conn& c) -> Result<bool> {
      auto tx = db::Transaction::begin(c);
      if (!tx) return fail(notification::begin_failed(tx.error()));
      // If the compare-and-set matched no row, the transaction is rolled back and the session
      // counted as skipped.
      auto moved = db::sessions::requeue_stale_root(c, session.id, cutoff_text);
      if (!moved) return fail(std::move(moved.error()));
      if (!*moved) {
        if (auto undone = tx->rollback(); !undone) {
          return fail(ApiError::database("rollback failed: " + undone.error().message));
        }
        return false;
      }
      // Like a recovery, a requeue ends any pending stop request, since the turn it was meant for
      // is gone.
      if (auto ended = messaging::end_stop_request(c, pending_stops, session.id); !ended) {
        return fail(std::move(ended).error());
      }
      const json change{{"from", "working"}, {"recovery_attempt", attempt}, {"to", "submitted"}};
      auto event = notification::store_event(c, events, session.execution_id, session.id, "state_change",
                                             notification::compact(change));
      if (!event) return fail(std::move(event.error()));
      c.after_commit([queue] { queue::wake_waiters(queue); });
      // A failed commit is reported as failed, and the wake registered above is meant for a
      // committed requeue.
      if (auto committed = tx->commit(); !committed) return fail(notification::commit_failed(committed.error()));
      return true;
    });
    if (!requeued) {
      log::error(kTarget, "liveness scan: failed to requeue stale root session",
                 {{"session_id", session.id}, {"error", requeued.error().display()}});
      ++counts.failed;
    } else if (*requeued) {
      log::warn(kTarget, "stale root session without an agent session id requeued with its waiting work",
                {{"session_id", session.id}, {"execution_id", session.execution_id}, {"recovery_attempt", attempt}});
      ++counts.recovered;
    } else {
      log::info(kTarget, "recovery: session updated since scan, skipped", {{"session_id", session.id}});
      ++counts.skipped;
    }
  }
  co_return counts;
}

asio::awaitable<std::uint64_t> fail_stale_non_resumable(const db::DbPool& db, const queue::TaskQueue& queue,
                                                        const app::EventSender& events,
                                                        const app::StopRequests& pending_stops,
                                                        support::UtcTime cutoff) {
  const std::string cutoff_text = db::sessions::cutoff_text(db.backend(), cutoff);
  auto stale =
      co_await db.run([&](db::Conn& c) { return db::sessions::find_stale_non_resumable(c, cutoff_text); });
  if (!stale) {
    log::error(kTarget, "liveness scan: find_stale_non_resumable query failed", {{"error", stale.error().display()}});
    co_return 0;
  }
  // An empty result returns before the info log, so quiet scans write nothing here.
  if (stale->empty()) co_return 0;
  log::info(kTarget, "liveness scan: found stale non-resumable sessions", {{"count", stale->size()}});

  std::uint64_t failed = 0;
  const std::string error = "session agent type does not support resume";
  for (const db::Session& session : *stale) {
    const json payload{
        {"error", error}, {"error_kind", "non_resumable_stale"}, {"from", session.status}, {"to", "failed"}};
    auto outcome = co_await db.run([&](db::Conn& c) -> Result<std::optional<bool>> {
      ApiError claim_error = ApiError::database("");
      auto claimed = fail_stale(c, queue, events, pending_stops, session, cutoff_text, payload, "non_resumable_stale",
                                error, &claim_error);
      if (!claimed) return fail(std::move(claim_error));
      if (*claimed) {
        log::warn(kTarget, "permanently failing non-resumable stale session",
                  {{"session_id", session.id}, {"agent_id", session.agent_id}, {"status", session.status}});
      }
      return claimed;
    });
    // Claim errors are only logged, and lost races are only noted. Neither adds to the returned
    // count, which counts only sessions this call failed.
    if (!outcome) {
      log::error(kTarget, "liveness: CAS claim failed for non-resumable session",
                 {{"session_id", session.id}, {"error", outcome.error().display()}});
    } else if (!**outcome) {
      log::info(kTarget, "liveness: non-resumable session updated since scan, skipping", {{"session_id", session.id}});
    } else {
      ++failed;
    }
  }
  co_return failed;
}

asio::awaitable<std::uint64_t> fail_taskless_submitted(const db::DbPool& db, const queue::TaskQueue& queue,
                                                       const app::EventSender& events,
                                                       const app::StopRequests& pending_stops,
                                                       support::UtcTime cutoff) {
  const std::string cutoff_text = db::sessions::cutoff_text(db.backend(), cutoff);
  auto stuck = co_await db.run([&](db::Conn& c) { return db::sessions::find_taskless_submitted(c, cutoff_text); });
  if (!stuck) {
    log::error(kTarget, "liveness scan: find_taskless_submitted query failed", {{"error", stuck.error().display()}});
    co_return 0;
  }
  std::uint64_t failed = 0;
  const std::string error = "submitted session has no task to run";
  for (const db::Session& session : *stuck) {
    // The error kind kNoTaskKind makes fail_stale use the claim for taskless submitted sessions.
    const json payload{{"error", error}, {"error_kind", kNoTaskKind}, {"from", "submitted"}, {"to", "failed"}};
    auto outcome = co_await db.run([&](db::Conn& c) -> Result<std::optional<bool>> {
      ApiError claim_error = ApiError::database("");
      auto claimed =
          fail_stale(c, queue, events, pending_stops, session, cutoff_text, payload, kNoTaskKind, error, &claim_error);
      if (!claimed) return fail(std::move(claim_error));
      if (*claimed) {
        log::warn(kTarget, "failing a submitted session that has no task to run",
                  {{"session_id", session.id}, {"execution_id", session.execution_id}});
      }
      return claimed;
    });
    if (!outcome) {
      log::error(kTarget, "liveness: failing a taskless submitted session failed",
                 {{"session_id", session.id}, {"error", outcome.error().display()}});
    } else if (**outcome) {
      ++failed;
    }
  }
  co_return failed;
}

asio::awaitable<LivenessScanReport> run_liveness_scan(const db::DbPool& db, const queue::TaskQueue& queue,
                                                      const app::EventSender& events,
                                                      const app::StopRequests& pending_stops,
                                                      std::int64_t max_recovery_attempts, support::UtcTime cutoff) {
  LivenessScanReport report;
  // Recovery runs first so resumable sessions are resubmitted before the failing steps run.
  // Reconciliation runs last, so it reads the session statuses the earlier steps have just
  // written.
  const RecoveryCounts counts =
      co_await recover_stale_sessions(db, queue, events, pending_stops, max_recovery_attempts, cutoff);
  report.recovered = counts.recovered;
  report.failed = counts.failed;
  report.skipped = counts.skipped;
  // The requeue counts are added into the same recovered, failed and skipped totals as the
  // recoveries.
  const RecoveryCounts requeued = co_await requeue_stale_roots(db, queue, events, pending_stops, max_recovery_attempts, cutoff);
  report.recovered += requeued.recovered;
  report.failed += requeued.failed;
  report.skipped += requeued.skipped;
  report.non_resumable_failed = co_await fail_stale_non_resumable(db, queue, events, pending_stops, cutoff);
  report.taskless_failed = co_await fail_taskless_submitted(db, queue, events, pending_stops, cutoff);
  report.reconciled = co_await reconcile_executions(db, events, cutoff);
  co_return report;
}

}  // namespace scheduler::services::recovery
