// The execution reconciliation of the liveness scan: executions whose status
// no longer fits their sessions (a process stop between two steps, a failed
// step, a lost race) are moved to what their sessions say.

#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/executions.hpp"
#include "db/reconcile.hpp"
#include "db/sessions.hpp"
#include "db/sessions_control.hpp"
#include "services/notification.hpp"
#include "services/recovery.hpp"
#include "support/log.hpp"

namespace scheduler::services::recovery {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// This is the same log target as recovery.cpp, so the reconciliation logs alongside the rest of
// the liveness scan. The case labels prefix every message that transition_execution_cas writes.
constexpr std::string_view kTarget = "scheduler::services::recovery";
constexpr std::string_view kCase1 = "reconcile case 1: all sessions input-required";
constexpr std::string_view kCase2 = "reconcile case 2: idle root with stale progress";
constexpr std::string_view kCase3 = "reconcile case 3: all sessions terminal";

// For example, labelled("a", "b") gives "a: b".
std::string labelled(std::string_view label, std::string_view text) { return fmt::format("{}: {}", label, text); }

// Case 2's root move with its event, in one transaction. False when the root
// moved on or got a task since the query.
db::DbResult<bool> idle_root_to_input_required(db::Conn& c, const app::EventSender& events,
                                               const db::reconcile::IdleRoot& row) {
  // The root's status change, the progress touch and the event share this transaction. Every early
  // return skips the commit.
  auto tx = db::Transaction::begin(c);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto changed = db::reconcile::idle_root_to_input_required(c, row.root_session_id);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Zero changed rows means the root moved on or got a task since the query. No event is stored
  // and the caller skips the execution move.
  if (*changed == 0) return false;
  (void)db::in_savepoint(c, [&] { return db::sessions::touch_last_progress(c, row.root_session_id); });
  const json payload{{"from", "working"}, {"reason", "idle_root"}, {"reconciled", true}, {"to", "input-required"}};
  auto event = notification::store_event(c, events, row.execution_id, row.root_session_id, "state_change",
                                         notification::compact(payload));
  // The event error is carried as a Database DbError holding its message.
  if (!event) return std::unexpected(db::DbError{db::DbError::Kind::Database, event.error().message()});
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return true;
}

}  // namespace

// Returns true only when the row moved from one of `expected` to `target` and the move and its
// event committed. A lost race (Conflict) is logged at debug, while a missing row and any storage
// failure are logged as errors, and all of them return false.
bool transition_execution_cas(db::Conn& c, const app::EventSender& events, std::string_view execution_id,
                              std::string_view target, std::span<const std::string_view> expected,
                              std::string_view label) {
  auto tx = db::Transaction::begin(c);
  if (!tx) {
    log::error(kTarget, labelled(label, "CAS transition failed"),
               {{"execution_id", execution_id}, {"error", notification::begin_failed(tx.error()).display()}});
    return false;
  }
  auto moved = db::executions::move_status(c, execution_id, target, expected);
  if (!moved) {
    log::error(kTarget, labelled(label, "CAS transition failed"),
               {{"execution_id", execution_id}, {"error", moved.error().display()}});
    return false;
  }
  if (moved->outcome == db::CasOutcome::Conflict) {
    log::debug(kTarget, labelled(label, "execution status changed concurrently, skipping"),
               {{"execution_id", execution_id}});
    return false;
  }
  if (moved->outcome == db::CasOutcome::NotFound) {
    log::error(kTarget, labelled(label, "execution row missing \u2014 data integrity issue"),
               {{"execution_id", execution_id}});
    return false;
  }
  // The event names the status the row really left; the move and its event
  // are stored together.
  const json payload{{"from", moved->from}, {"reconciled", true}, {"to", target}};
  auto event =
      notification::store_event(c, events, execution_id, std::nullopt, "state_change", notification::compact(payload));
  if (!event) {
    log::warn(kTarget, labelled(label, "failed to insert state_change event"),
              {{"execution_id", execution_id}, {"error", event.error().display()}});
    return false;
  }
  if (auto committed = tx->commit(); !committed) {
    log::error(kTarget, labelled(label, "CAS transition failed"),
               {{"execution_id", execution_id}, {"error", notification::commit_failed(committed.error()).display()}});
    return false;
  }
  // The log line names the first expected status, while the stored event above carries the status
  // the row actually left.
  log::warn(kTarget, fmt::format("{}: {} \u2192 {}", label, expected.front(), target), {{"execution_id", execution_id}});
  return true;
}

asio::awaitable<std::uint64_t> reconcile_executions(const db::DbPool& db, const app::EventSender& events,
                                                    support::UtcTime cutoff) {
  // The cutoff is formatted once for the pool's backend and is used only by case 2's query.
  const std::string cutoff_text = db::sessions::cutoff_text(db.backend(), cutoff);
  // All three cases run on one pooled connection, in order. A failed query for a case returns the
  // count so far, and the later cases wait for the next scan.
  auto reconciled = co_await db.run([&](db::Conn& c) -> Result<std::uint64_t> {
    std::uint64_t count = 0;
    // Cases 1 and 2 move an execution only out of "working". Case 3 may move it out of any open
    // status.
    static constexpr std::string_view kWorking[] = {"working"};
    static constexpr std::string_view kOpen[] = {"working", "submitted", "input-required"};

    auto stuck = db::reconcile::all_sessions_input_required(c);
    if (!stuck) {
      log::error(kTarget, "reconcile case 1: query for stuck executions failed", {{"error", stuck.error().message}});
      return count;
    }
    if (!stuck->empty()) {
      log::info(kTarget, "reconcile case 1: found executions stuck in working (all sessions input-required)",
                {{"count", stuck->size()}});
    }
    for (const std::string& id : *stuck) {
      if (transition_execution_cas(c, events, id, "input-required", kWorking, kCase1)) ++count;
    }

    auto idle = db::reconcile::idle_roots(c, cutoff_text);
    if (!idle) {
      log::error(kTarget, "reconcile case 2: query for idle-root executions failed", {{"error", idle.error().message}});
      return count;
    }
    for (const auto& row : *idle) {
      // The root session moves in its own transaction first. The execution moves in a second
      // transaction, and only when the root actually moved.
      auto moved = idle_root_to_input_required(c, events, row);
      if (!moved) {
        log::error(kTarget, "reconcile case 2: failed to transition idle root session",
                   {{"session_id", row.root_session_id}, {"error", moved.error().message}});
        continue;
      }
      if (!*moved) {
        log::debug(kTarget, "reconcile case 2: session changed or work queued concurrently, skipping",
                   {{"session_id", row.root_session_id}});
        continue;
      }
      if (transition_execution_cas(c, events, row.execution_id, "input-required", kWorking, kCase2)) ++count;
    }

    auto ended = db::reconcile::all_sessions_terminal(c);
    if (!ended) {
      log::error(kTarget, "reconcile case 3: query for all-terminal executions failed",
                 {{"error", ended.error().message}});
      return count;
    }
    for (const std::string& id : *ended) {
      // The result is empty when the execution has no root session, and that is logged as an
      // error.
      auto root = db::reconcile::root_status(c, id);
      if (!root) {
        log::error(kTarget, "reconcile case 3: failed to query root session status",
                   {{"execution_id", id}, {"error", root.error().message}});
        continue;
      }
      if (!*root) {
        log::error(kTarget, "reconcile case 3: no root session found", {{"execution_id", id}});
        continue;
      }
      // Case 3 gives the execution the root's own status, so a root that is not terminal leaves
      // the execution alone even though the query found all of its sessions terminal.
      if (!db::is_terminal_status(**root)) {
        log::debug(kTarget, "reconcile case 3: root session not terminal, skipping",
                   {{"execution_id", id}, {"root_status", **root}});
        continue;
      }
      // The execution is read only so the log can show its current status.
      auto execution = db::executions::get_by_id(c, id);
      if (!execution) {
        log::error(kTarget, "reconcile case 3: failed to read execution status",
                   {{"execution_id", id}, {"error", execution.error().display()}});
        continue;
      }
      log::warn(kTarget, "reconcile case 3: all sessions terminal, transitioning execution",
                {{"execution_id", id}, {"from", execution->status}, {"target", **root}});
      if (transition_execution_cas(c, events, id, **root, kOpen, kCase3)) ++count;
    }
    return count;
  });
  // If db.run itself fails, the pass reports zero reconciled executions.
  co_return reconciled ? *reconciled : 0;
}

}  // namespace scheduler::services::recovery
