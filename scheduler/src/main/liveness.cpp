/*
 * Runs the liveness scan on a timer and lets the server stop it. liveness_task sleeps the grace
 * period and scans once with the schedule's start time as cut-off. It then loops for ever,
 * sleeping the interval and scanning with the current time less the interval as cut-off.
 * LivenessRunner spawns that task on a strand with a cancellation slot bound. Its stop posts a
 * terminal cancellation onto the same strand and waits for the completion handler to trigger the
 * shared `ended` signal.
 */
#include "main/liveness.hpp"

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/signal.hpp"
#include "support/log.hpp"

namespace scheduler::main {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "loomwright";

// Cancelling the spawned task aborts this wait, so the coroutine ends with an exception at the
// next sleep. The completion handler ignores that exception.
asio::awaitable<void> sleep_secs(std::uint64_t secs) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(secs));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

void log_scan_report(std::string_view message, const services::recovery::LivenessScanReport& report) {
  // Skipped sessions alone do not count: a scan that only skipped anything logs nothing.
  if (report.recovered == 0 && report.failed == 0 && report.non_resumable_failed == 0 &&
      report.taskless_failed == 0) {
    return;
  }
  log::info(kTarget, message,
            {{"recovered", report.recovered},
             {"failed", report.failed},
             {"skipped", report.skipped},
             {"non_resumable_failed", report.non_resumable_failed},
             {"taskless_failed", report.taskless_failed}});
}

asio::awaitable<void> liveness_task(db::DbPool db, queue::TaskQueue queue, app::EventSender events,
                                    app::StopRequests pending_stops, LivenessSchedule schedule) {
  co_await sleep_secs(schedule.recovery_grace_secs);
  log::info(kTarget,
            fmt::format("Running initial liveness scan (grace period {}s elapsed)...", schedule.recovery_grace_secs));
  // The cut-off is start_time, so a session idle since before this server started is judged stale
  // at once.
  auto report =
      co_await services::recovery::run_liveness_scan(db, queue, events, pending_stops, schedule.max_recovery_attempts,
                                                     schedule.start_time);
  log_scan_report("Initial liveness scan complete", report);
  for (;;) {
    co_await sleep_secs(schedule.liveness_interval_secs);
    // With an interval of 90 s, a scan starting at time T treats as stale what has not moved since
    // T − 90 s.
    const auto cutoff = support::now_utc() - std::chrono::seconds(schedule.liveness_interval_secs);
    report = co_await services::recovery::run_liveness_scan(db, queue, events, pending_stops,
                                                            schedule.max_recovery_attempts, cutoff);
    log_scan_report("Periodic liveness scan complete", report);
  }
}

// Held through a shared_ptr by the runner, the completion handler and stop's posted lambda. The
// strand, signal and `ended` therefore live until the last of these is done.
struct LivenessRunner::Shared {
  explicit Shared(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  // The task runs on this strand, and the cancellation is emitted from it:
  // a cancellation signal is not safe to emit from another thread.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal cancel;
  app::Signal ended;
};

LivenessRunner::LivenessRunner(const asio::any_io_executor& executor, db::DbPool db, queue::TaskQueue queue,
                               app::EventSender events, app::StopRequests pending_stops, LivenessSchedule schedule)
    : shared_(std::make_shared<Shared>(executor)) {
  asio::co_spawn(shared_->strand,
                 liveness_task(std::move(db), std::move(queue), std::move(events), std::move(pending_stops), schedule),
                 asio::bind_cancellation_slot(shared_->cancel.slot(),
                                              [shared = shared_](std::exception_ptr) { shared->ended.trigger(); }));
}

asio::awaitable<void> LivenessRunner::stop() {
  asio::post(shared_->strand,
             [shared = shared_] { shared->cancel.emit(asio::cancellation_type::terminal); });
  // Returns only after the completion handler has run, so no scan of this task is still running
  // afterwards.
  co_await shared_->ended.wait();
}

}  // namespace scheduler::main
