#pragma once

// The schedule of the liveness scan: once after the grace period with the
// server's start time as cut-off, then after every interval with the current
// time less the interval. Each scan is awaited before the next sleep, so
// scans never overlap and missed ticks are not caught up.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/broadcast.hpp"
#include "db/pool.hpp"
#include "queue/task_queue.hpp"
#include "services/recovery.hpp"
#include "support/time.hpp"

namespace scheduler::main {

struct LivenessSchedule {
  std::int64_t max_recovery_attempts = 2;
  std::uint64_t recovery_grace_secs = 30;
  std::uint64_t liveness_interval_secs = 90;
  support::UtcTime start_time{};  // the first scan's cut-off
};

// Runs for ever; never fails (a scan logs its own failures).
boost::asio::awaitable<void> liveness_task(db::DbPool db, queue::TaskQueue queue, app::EventSender events,
                                          app::StopRequests pending_stops, LivenessSchedule schedule);

// The liveness task as the server runs it: started at once, and stopped at
// shutdown so that no scan is still at work on the blocking pool when the
// runtime goes away.
class LivenessRunner {
 public:
  LivenessRunner(const boost::asio::any_io_executor& executor, db::DbPool db, queue::TaskQueue queue,
                 app::EventSender events, app::StopRequests pending_stops, LivenessSchedule schedule);

  // Ends the task; a scan in progress first finishes its current step.
  boost::asio::awaitable<void> stop();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Logs a scan's completion under `message` when it recovered or failed
// anything; silent otherwise.
void log_scan_report(std::string_view message, const services::recovery::LivenessScanReport& report);

}  // namespace scheduler::main
