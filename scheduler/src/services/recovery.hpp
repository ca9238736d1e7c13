#pragma once

// The liveness scan: sessions whose worker went quiet are resubmitted when
// their agent can resume, failed when it cannot (or their recovery budget is
// spent), and executions whose status no longer fits their sessions are
// repaired. One scan runs at a time; every change it makes is conditional and
// re-checks, at the moment of the write, the rule its query used, so a worker
// that reports progress meanwhile wins.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broadcast.hpp"
#include "app/state.hpp"
#include "db/pool.hpp"
#include "db/sessions.hpp"
#include "queue/task_queue.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::services::recovery {

struct LivenessScanReport {
  std::uint64_t recovered = 0;             // stale sessions resubmitted (or failed for good by the resubmission)
  std::uint64_t failed = 0;                // failed recoveries and over-budget sessions failed
  std::uint64_t skipped = 0;               // stale sessions that moved on between the query and the claim
  std::uint64_t non_resumable_failed = 0;  // sessions failed because they cannot be resumed
  std::uint64_t reconciled = 0;            // executions whose status was repaired
  std::uint64_t taskless_failed = 0;       // submitted sessions failed because nothing would ever start them
};

// One scan with sessions stale before `cutoff`: recover_stale_sessions,
// requeue_stale_roots, then fail_stale_non_resumable, fail_taskless_submitted,
// then reconcile_executions.
// Never fails; whatever fails inside is logged and counted or passed over.
boost::asio::awaitable<LivenessScanReport> run_liveness_scan(const db::DbPool& db, const queue::TaskQueue& queue,
                                                             const app::EventSender& events,
                                                             const app::StopRequests& pending_stops,
                                                             std::int64_t max_recovery_attempts,
                                                             support::UtcTime cutoff);

struct RecoveryCounts {
  std::uint64_t recovered = 0;
  std::uint64_t failed = 0;
  std::uint64_t skipped = 0;
};

// Resubmits the stale sessions of resumable agents under the budget; fails
// those at or over it (with the crash handler's follow-ups).
boost::asio::awaitable<RecoveryCounts> recover_stale_sessions(const db::DbPool& db, const queue::TaskQueue& queue,
                                                              const app::EventSender& events,
                                                              const app::StopRequests& pending_stops,
                                                              std::int64_t max_recovery_attempts,
                                                              support::UtcTime cutoff);

// Puts the stale "working" roots that cannot resume but have work queued
// back to "submitted" under the budget (with their state_change event, in one
// transaction), so a worker starts their agent afresh on that work; the
// reconciliation only lets an idle root wait for input.
boost::asio::awaitable<RecoveryCounts> requeue_stale_roots(const db::DbPool& db, const queue::TaskQueue& queue,
                                                           const app::EventSender& events,
                                                           const app::StopRequests& pending_stops,
                                                           std::int64_t max_recovery_attempts,
                                                           support::UtcTime cutoff);

// Fails the stale sessions that cannot be resumed; returns how many.
boost::asio::awaitable<std::uint64_t> fail_stale_non_resumable(const db::DbPool& db, const queue::TaskQueue& queue,
                                                               const app::EventSender& events,
                                                               const app::StopRequests& pending_stops,
                                                               support::UtcTime cutoff);

// Resubmits one stale session (as the scan read it) with a resume task: the
// session back to "submitted" with one more attempt, its state_change event
// and its task, in one transaction, still only while it is stale for
// `cutoff_text` (db::sessions::cutoff_text). True when it was resubmitted, or
// failed for good because its agent or working directory is gone; false when
// it moved on since the scan. Errors leave nothing written.
boost::asio::awaitable<Result<bool>> recover_session(const db::DbPool& db, const queue::TaskQueue& queue,
                                                     const app::EventSender& events,
                                                     const app::StopRequests& pending_stops,
                                                     const db::Session& session, std::string cutoff_text);

// Fails the "submitted" sessions that have no task at all (no worker can
// claim them), each with its state_change event in the same transaction and
// the crash handler's follow-ups, so the operator sees them and can recover
// them; returns how many.
boost::asio::awaitable<std::uint64_t> fail_taskless_submitted(const db::DbPool& db, const queue::TaskQueue& queue,
                                                              const app::EventSender& events,
                                                              const app::StopRequests& pending_stops,
                                                              support::UtcTime cutoff);

// Repairs executions whose status no longer fits their sessions; returns how
// many it moved.
boost::asio::awaitable<std::uint64_t> reconcile_executions(const db::DbPool& db, const app::EventSender& events,
                                                           support::UtcTime cutoff);

// Moves one execution from one of `expected` to `target` with its
// state_change event {"from": the status it left, "reconciled": true, "to"},
// in one transaction; logs the move under `label`. True when it moved.
bool transition_execution_cas(db::Conn& c, const app::EventSender& events, std::string_view execution_id,
                              std::string_view target, std::span<const std::string_view> expected,
                              std::string_view label);

}  // namespace scheduler::services::recovery
