#include "api/handlers/worker_sync.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/catalogue_rules.hpp"
#include "api/records/protocol.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "db/events.hpp"
#include "db/executions.hpp"
#include "db/session_holder.hpp"
#include "db/sessions.hpp"
#include "db/sessions_control.hpp"
#include "db/sessions_worker.hpp"
#include "db/status.hpp"
#include "db/task_queue.hpp"
#include "queue/task_queue.hpp"
#include "services/messaging.hpp"
#include "services/notification.hpp"
#include "support/log.hpp"

namespace scheduler::api::handlers::worker_sync {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "scheduler::api::handlers::worker_sync";
constexpr int kInternalError = 500;

SyncOutcome internal_error() { return std::unexpected(kInternalError); }

wp::WorkerTask to_worker_task(queue::QueuedTask task) {
  return wp::WorkerTask{std::move(task.execution_id), std::move(task.session_id), std::move(task.task_payload),
                        task.id};
}

// The worker told to let go of a session it no longer holds.
void log_released(std::string_view session_id, Worker worker, std::string_view step) {
  log::warn(kTarget, "worker no longer holds the session, releasing it",
            {{"session_id", session_id}, {"worker_id", worker ? nlohmann::json(*worker) : nlohmann::json()},
             {"step", step}});
}

// Waits for the ticket's wake, the deadline, the server's shutdown or the
// server's call for the connection's slot; true on the last two, which end
// the wait for good.
asio::awaitable<bool> wait_for_wake(const app::AppState& state, queue::WakeTicket& ticket, Clock::time_point deadline,
                                    app::GiveWay* give_way) {
  using namespace asio::experimental::awaitable_operators;
  if (state.shutdown->triggered()) co_return true;
  if (!give_way) {
    auto woken = co_await (ticket.wait_until(deadline) || state.shutdown->wait());
    co_return woken.index() == 1;
  }
  auto woken = co_await (ticket.wait_until(deadline) || state.shutdown->wait() || give_way->needed());
  co_return woken.index() != 0;
}

// ---- Claim

// What the claim's first database step found.
struct Claimed {
  db::Session session;
  queue::QueuedTask task;
};

enum class ClaimMiss { NothingSubmitted, Lost };

// One attempt: the oldest submitted session that has a task waiting and that
// no rival claim is taking, claimed together with its first task and its
// state_change event, so a worker never holds a session with nothing to run
// and a stop or a rival claim sees either all of it or none. Then its
// execution moves to "working" while still "submitted". Logs what it passes
// over; an error is already logged.
Result<std::variant<Claimed, ClaimMiss>> claim_once(db::Conn& c, const app::AppState& state, Worker worker) {
  std::optional<db::Session> session;
  std::optional<queue::QueuedTask> task;
  {
    auto tx = db::Transaction::begin(c);
    if (!tx) {
      auto error = services::notification::begin_failed(tx.error());
      log::error(kTarget, fmt::format("claim_assignable failed: {}", error.display()));
      return fail(std::move(error));
    }
    // Found inside the claim's transaction: the row stays locked until the
    // claim commits, and rival claims pass on to the next waiting session.
    auto found = db::sessions::find_assignable(c);
    if (!found) {
      log::error(kTarget, fmt::format("find_assignable failed: {}", found.error().display()));
      return fail(std::move(found.error()));
    }
    if (!*found) return ClaimMiss::NothingSubmitted;
    session = std::move(**found);
    auto claimed = db::sessions::claim_assignable(c, session->id, worker);
    if (!claimed) {
      log::error(kTarget, fmt::format("claim_assignable failed: {}", claimed.error().display()));
      return fail(std::move(claimed.error()));
    }
    if (!*claimed) return ClaimMiss::Lost;
    auto popped = db::task_queue::pop_by_session(c, session->id);
    if (!popped) {
      log::error(kTarget, fmt::format("pop_by_session after claim failed: {}", popped.error().display()));
      return fail(std::move(popped.error()));
    }
    // Its task left (a stop flushed it) since the session was found: the
    // claim is undone and the session keeps "submitted".
    if (!*popped) return ClaimMiss::Lost;
    task = std::move(*popped);
    // The claim and its event go together: without its event the claim is
    // rolled back and the worker, answered 500, syncs again.
    auto event = services::notification::store_event(c, state.events, session->execution_id, session->id,
                                                     "state_change",
                                                     services::notification::state_change_payload("submitted", "working"));
    if (!event) {
      log::error(kTarget, fmt::format("session state_change event failed: {}", event.error().display()));
      return fail(std::move(event.error()));
    }
    if (auto committed = tx->commit(); !committed) {
      auto error = services::notification::commit_failed(committed.error());
      log::error(kTarget, fmt::format("claim_assignable failed: {}", error.display()));
      return fail(std::move(error));
    }
  }
  session->status = "working";

  auto execution = db::executions::get_by_id(c, session->execution_id);
  if (!execution) {
    log::error(kTarget, fmt::format("get execution after claim failed: {}", execution.error().display()));
  } else if (execution->status == "submitted") {
    auto moved = services::notification::change_execution_status(c, state.events, session->execution_id, "working",
                                                                 {"submitted"});
    if (!moved) {
      log::error(kTarget, fmt::format("execution submitted\u2192working failed: {}", moved.error().display()));
    } else if (moved->outcome == db::CasOutcome::Conflict) {
      log::debug(kTarget, "execution no longer submitted \u2014 skipping working transition",
                 {{"execution_id", session->execution_id}});
    } else if (moved->outcome == db::CasOutcome::NotFound) {
      log::error(kTarget, "execution row missing \u2014 data integrity issue",
                 {{"execution_id", session->execution_id}});
    }
  }
  return Claimed{std::move(*session), std::move(*task)};
}

// ---- Long-poll and fetch

enum class PollFound { Nothing, Complete, Stop, Task };

}  // namespace

std::string serialize_sync_response(const wp::WorkerSyncResponse& response) { return wp::to_json_text(response); }

asio::awaitable<SyncOutcome> claim_for_idle_worker(const app::AppState& state, Worker worker) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = co_await state.db.run([&](db::Conn& c) { return claim_once(c, state, worker); });
    if (!outcome) co_return internal_error();
    if (auto* miss = std::get_if<ClaimMiss>(&*outcome)) {
      if (*miss == ClaimMiss::NothingSubmitted) co_return wp::NoAction{};
      continue;
    }
    auto& claimed = std::get<Claimed>(*outcome);
    co_return wp::SessionAssigned{claimed.session.id, to_worker_task(std::move(claimed.task))};
  }
  co_return wp::NoAction{};
}

asio::awaitable<SyncOutcome> long_poll(const app::AppState& state, const std::string& session_id,
                                       Clock::duration window, Worker worker, app::GiveWay* give_way) {
  const auto deadline = Clock::now() + window;
  const queue::TaskQueue& q = *state.queue;
  for (;;) {
    auto ticket = queue::wait_ticket(q, session_id);
    auto found = co_await state.db.run([&](db::Conn& c) -> Result<PollFound> {
      auto session = db::sessions::holder_view(c, session_id, worker);
      if (!session) {
        log::error(kTarget, fmt::format("long-poll get_by_id failed: {}", session.error().display()));
        return fail(std::move(session.error()));
      }
      if (!*session) {
        log::warn(kTarget, "long-poll for unknown session, releasing worker", {{"session_id", session_id}});
        return PollFound::Complete;
      }
      if (db::is_terminal_status((*session)->status)) return PollFound::Complete;
      if (!(*session)->held) {
        log_released(session_id, worker, "long-poll");
        return PollFound::Complete;
      }
      if (state.pending_stops.contains(session_id)) return PollFound::Stop;
      auto has_task = db::task_queue::has_task_for_session(c, session_id);
      if (!has_task) {
        log::error(kTarget, fmt::format("long-poll has_task_for_session failed: {}", has_task.error().display()));
        return fail(std::move(has_task.error()));
      }
      return *has_task ? PollFound::Task : PollFound::Nothing;
    });
    if (!found) co_return internal_error();
    switch (*found) {
      case PollFound::Complete: co_return wp::SessionComplete{session_id};
      case PollFound::Stop: co_return wp::Command{std::string(wp::kCommandStopTurn)};
      case PollFound::Task: co_return wp::TaskAvailable{session_id};
      case PollFound::Nothing: break;
    }
    if (Clock::now() >= deadline) co_return wp::NoAction{};
    // Ended early, it answers as the window's end does: the worker polls again.
    const bool ended = co_await wait_for_wake(state, ticket, deadline, give_way);
    if (ended) co_return wp::NoAction{};
  }
}

namespace {

// LOOMWRIGHT_TEST_FETCH_TASK_POST_POP_DELAY_MS: an optional "+" and decimal
// digits within 64 bits; anything else is no delay.
std::chrono::milliseconds post_pop_delay() {
  const char* raw = std::getenv("LOOMWRIGHT_TEST_FETCH_TASK_POST_POP_DELAY_MS");
  if (raw == nullptr) return std::chrono::milliseconds(0);
  std::string_view text(raw);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::chrono::milliseconds(0);
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::chrono::milliseconds(0);
    const std::uint64_t digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::chrono::milliseconds(0);
    value = value * 10 + digit;
  }
  // Far beyond any useful delay; keeps the duration arithmetic in range.
  constexpr std::uint64_t kCap = 86'400'000ULL * 365;
  return std::chrono::milliseconds(static_cast<std::int64_t>(value < kCap ? value : kCap));
}

struct FetchFirst {
  std::optional<wp::WorkerSyncResponse> answer;
  std::optional<queue::QueuedTask> task;
};

}  // namespace

asio::awaitable<SyncOutcome> fetch_task(const app::AppState& state, const std::string& session_id, Worker worker) {
  auto first = co_await state.db.run([&](db::Conn& c) -> Result<FetchFirst> {
    // The session row stays locked while its task is handed out, so a
    // resubmission or a claim that lets go of this worker comes either before
    // (and nothing is handed to it) or after (and carries the task on).
    auto tx = db::Transaction::begin(c);
    if (!tx) {
      auto error = services::notification::begin_failed(tx.error());
      log::error(kTarget, fmt::format("fetch_task get_by_id failed: {}", error.display()));
      return fail(std::move(error));
    }
    auto session = db::sessions::holder_view(c, session_id, worker, true);
    if (!session) {
      log::error(kTarget, fmt::format("fetch_task get_by_id failed: {}", session.error().display()));
      return fail(std::move(session.error()));
    }
    if (!*session || db::is_terminal_status((*session)->status)) {
      return FetchFirst{wp::SessionComplete{session_id}, {}};
    }
    if (!(*session)->held) {
      log_released(session_id, worker, "fetch");
      return FetchFirst{wp::SessionComplete{session_id}, {}};
    }
    if (state.pending_stops.contains(session_id)) {
      return FetchFirst{wp::Command{std::string(wp::kCommandStopTurn)}, {}};
    }
    // A fetch while a task handed out earlier has not reached the worker means
    // the answer that carried it was lost: that task goes first, again.
    auto task = db::task_queue::unreceived(c, session_id);
    if (task && !*task) task = db::task_queue::pop_by_session(c, session_id);
    if (!task) {
      log::error(kTarget, fmt::format("fetch_task pop_by_session failed: {}", task.error().display()));
      return fail(std::move(task.error()));
    }
    if (!*task) return FetchFirst{wp::NoAction{}, {}};
    if (auto committed = tx->commit(); !committed) {
      auto error = services::notification::commit_failed(committed.error());
      log::error(kTarget, fmt::format("fetch_task pop_by_session failed: {}", error.display()));
      return fail(std::move(error));
    }
    return FetchFirst{std::nullopt, std::move(*task)};
  });
  if (!first) co_return internal_error();
  if (first->answer) co_return std::move(*first->answer);

  if (const auto delay = post_pop_delay(); delay.count() > 0) {
    log::info(kTarget, "fetch_task: holding the popped task for the test delay",
              {{"session_id", session_id}, {"delay_ms", static_cast<std::int64_t>(delay.count())}});
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  auto second = co_await state.db.run([&](db::Conn& c) -> Result<std::optional<wp::WorkerSyncResponse>> {
    auto view = db::sessions::holder_view(c, session_id, worker);
    if (!view || !*view) {
      log::warn(kTarget, "fetch_task: re-fetch failed, skipping transition (non-fatal)", {{"session_id", session_id}});
      return std::nullopt;
    }
    const db::sessions::HolderView& session = **view;
    // A task dropped here was never handed to the worker: it leaves the queue
    // now rather than waiting for a turn that will not run.
    auto drop = [&] {
      if (auto dropped = db::task_queue::drop_task(c, first->task->id); !dropped) {
        log::warn(kTarget, "fetch_task: removing the discarded task failed",
                  {{"session_id", session_id}, {"error", dropped.error().display()}});
      }
    };
    if (db::is_terminal_status(session.status)) {
      log::warn(kTarget, "fetch_task: session became terminal after pop, discarding task",
                {{"session_id", session_id}, {"status", session.status}});
      drop();
      return wp::WorkerSyncResponse{wp::SessionComplete{session_id}};
    }
    // Resubmitted since the pop: the resubmission carries the task on.
    if (!session.held) {
      log_released(session_id, worker, "fetch");
      return wp::WorkerSyncResponse{wp::SessionComplete{session_id}};
    }
    if (state.pending_stops.contains(session_id)) {
      log::info(kTarget, "fetch_task: discarding popped task because stop_turn arrived after task_available",
                {{"session_id", session_id}});
      drop();
      return wp::WorkerSyncResponse{wp::Command{std::string(wp::kCommandStopTurn)}};
    }
    if (session.status == "input-required") {
      auto row = db::sessions::get_by_id(c, session_id);
      if (!row) {
        log::warn(kTarget, "fetch_task: re-fetch failed, skipping transition (non-fatal)",
                  {{"session_id", session_id}});
        return std::nullopt;
      }
      auto moved = services::messaging::transition_to_working(c, state.events, *row);
      if (!moved) {
        log::warn(kTarget, "fetch_task: transition_to_working failed (non-fatal)",
                  {{"session_id", session_id}, {"error", moved.error().display()}});
      }
    }
    return std::nullopt;
  });
  if (second && *second) co_return std::move(**second);
  co_return wp::PromptDelivery{session_id, to_worker_task(std::move(*first->task))};
}

namespace {

// A turn result shows which handed-out tasks the session's agent has had:
// the tasks its worker names, whatever the turn's outcome; from a worker that
// names none, the oldest one for a completed turn, and every turn the worker
// still held for a stopped, cancelled or failed one. Until then a handed-out
// task stays stored, for the session's resubmission to carry if the worker
// dies.
asio::awaitable<void> settle_handed_out(const app::AppState& state, const wp::SessionResult& result) {
  const bool ended_badly = result.error_kind.has_value() || result.error.has_value();
  co_await state.db.run([&](db::Conn& c) -> Result<void> {
    auto settled = result.task_ids ? db::task_queue::settle_tasks(c, result.session_id, *result.task_ids)
                   : ended_badly   ? db::task_queue::drop_handed_out(c, result.session_id)
                                   : db::task_queue::settle_turn(c, result.session_id);
    if (!settled) {
      log::warn(kTarget, "settling the handed-out task of a reported turn failed",
                {{"session_id", result.session_id}, {"error", settled.error().display()}});
    }
    // A turn that ended badly or was stopped leaves no stop to ask for.
    if (ended_badly) {
      if (auto cleared = db::sessions::clear_stop_request(c, result.session_id); !cleared) {
        log::warn(kTarget, "clearing the stop request of a settled turn failed",
                  {{"session_id", result.session_id}, {"error", cleared.error().display()}});
      }
    }
    return {};
  });
}

// The handed-out tasks that the worker shows it holds: those it names, or,
// from a worker that names none, all of them on any sync but a fetch (a fetch
// may be the retry of one whose answer was lost).
void note_receipt(db::Conn& c, const wp::SessionState& held) {
  auto received = held.task_ids ? db::task_queue::mark_received(c, held.session_id, *held.task_ids)
                  : held.status != wp::kStatusFetchTask ? db::task_queue::mark_received(c, held.session_id)
                                                        : Result<void>{};
  if (!received) {
    log::warn(kTarget, "marking handed-out tasks received failed",
              {{"session_id", held.session_id}, {"error", received.error().display()}});
  }
}

// A result from a worker that does not hold its session: the session was
// resubmitted or another worker claimed it since. What such a worker reports
// of an ended session is taken as ever; for a live one it is dropped whole,
// so that it moves neither the session nor its tasks nor the turn of the
// worker that holds it now.
enum class ResultFrom { Holder, Stranger, EndedSession };

ResultFrom result_from(const std::optional<db::sessions::HolderView>& view) {
  // An unknown session is answered as the result steps answer it.
  if (!view || view->held) return ResultFrom::Holder;
  if (db::is_terminal_status(view->status)) return view->claimed ? ResultFrom::Holder : ResultFrom::EndedSession;
  return ResultFrom::Stranger;
}

// The sessions whose turn result is being applied. A worker that gave up
// waiting for an answer sends its result again, possibly while the first copy
// is still being applied: the copy waits for it, and then finds the result
// taken, so a result is applied once also then.
class ResultsInFlight {
 public:
  class Pass {
   public:
    Pass(ResultsInFlight& gate, std::string id) : gate_(&gate), id_(std::move(id)) {}
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), id_(std::move(other.id_)) {}
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_ == nullptr) return;
      std::lock_guard lock(gate_->mu_);
      gate_->ids_.erase(id_);
    }

   private:
    ResultsInFlight* gate_;
    std::string id_;
  };

  asio::awaitable<Pass> enter(const std::string& session_id) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (ids_.insert(session_id).second) co_return Pass(*this, session_id);
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;  // guarded by mu_
};

ResultsInFlight& results_in_flight() {
  static ResultsInFlight gate;
  return gate;
}

// The request's worker id; an empty one counts as none.
Worker worker_of(const wp::WorkerSyncRequest& request) {
  if (!request.worker_id || request.worker_id->empty()) return std::nullopt;
  return std::string_view(*request.worker_id);
}

}  // namespace

asio::awaitable<SyncOutcome> handle_sync(const app::AppState& state, wp::WorkerSyncRequest request,
                                         app::GiveWay* give_way) {
  const Worker worker = worker_of(request);
  if (request.session_result) {
    const wp::SessionResult& result = *request.session_result;
    // What the worker holds is noted before the result can answer: an answer
    // here (a task waits) sends the worker straight to a fetch, which must
    // not hand out again what it already has.
    auto from = co_await state.db.run([&](db::Conn& c) -> Result<ResultFrom> {
      auto view = db::sessions::holder_view(c, result.session_id, worker);
      if (!view) {
        log::error(kTarget,
                   fmt::format("reading the holder of a reported session failed: {}", view.error().display()));
        return fail(std::move(view.error()));
      }
      if (const auto* held = request.session_state ? &*request.session_state : nullptr) {
        auto held_view = held->session_id == result.session_id
                             ? view
                             : db::sessions::holder_view(c, held->session_id, worker);
        if (held_view && *held_view && (*held_view)->held) note_receipt(c, *held);
      }
      return result_from(*view);
    });
    if (!from) co_return internal_error();
    if (*from == ResultFrom::Stranger) {
      log::warn(kTarget, "dropping the turn result of a worker that no longer holds the session",
                {{"session_id", result.session_id},
                 {"worker_id", worker ? nlohmann::json(*worker) : nlohmann::json()}});
    } else {
      const ResultsInFlight::Pass pass = co_await results_in_flight().enter(result.session_id);
      auto applied = co_await apply_result(state, result);
      // Settled once the turn's messages are stored, so a crash in between
      // carries the task again rather than losing it; a result answered 500 is
      // sent again and settles then. The tasks of an ended session are left
      // to the worker that held it.
      const bool refused = applied.answer && !applied.answer->has_value();
      if (!refused && applied.settles && *from == ResultFrom::Holder) co_await settle_handed_out(state, result);
      if (applied.answer) co_return std::move(*applied.answer);
    }
  }
  if (!request.session_state) co_return co_await claim_for_idle_worker(state, worker);

  const wp::SessionState& held = *request.session_state;
  const bool running = held.status == wp::kStatusRunning;
  const bool noted = request.session_result.has_value();
  const bool long_polls = !noted && (running || held.status == wp::kStatusWaitingForEvent);
  // A long-poll waits by design from here: at the connection cap it answers
  // once its heartbeat is stored rather than holding the slot.
  if (long_polls && give_way) give_way->offer();
  auto released = co_await state.db.run([&](db::Conn& c) -> Result<bool> {
    auto touched = db::sessions::touch_if_held(c, held.session_id, worker);
    if (!touched) {
      log::warn(kTarget, "heartbeat touch failed",
                {{"error", touched.error().display()}, {"session_id", held.session_id}});
    } else if (!*touched) {
      // Nothing touched: no such session (the long-poll or the fetch tells
      // the worker), or one this worker does not hold.
      auto view = db::sessions::holder_view(c, held.session_id, worker);
      return view && *view && !(*view)->held && !db::is_terminal_status((*view)->status);
    }
    // Only a running turn counts as progress for the liveness scan.
    if (running) (void)db::sessions::touch_last_progress(c, held.session_id);
    if (!noted) note_receipt(c, held);
    return false;
  });
  if (released && *released) {
    log_released(held.session_id, worker, "sync");
    co_return wp::SessionComplete{held.session_id};
  }
  if (noted) co_return wp::NoAction{};
  if (long_polls) co_return co_await long_poll(state, held.session_id, kLongPollWindow, worker, give_way);
  if (held.status == wp::kStatusFetchTask) co_return co_await fetch_task(state, held.session_id, worker);
  co_return wp::NoAction{};
}

asio::awaitable<app::Response> highest_msg_seq(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto highest = co_await state.db.run([&](db::Conn& c) { return db::sessions::highest_msg_seq(c, path->id); });
  if (!highest) co_return app::into_response(highest.error());
  co_return app::Response::json(200, fmt::format("{{\"msgSeq\":{}}}", *highest));
}

asio::awaitable<app::Response> sync_handler(const app::AppState& state, app::Request& request) {
  auto decoded = app::decode::decode_json<wp::WorkerSyncRequest>(request);
  if (!decoded) co_return decoded.error().to_response();
  auto outcome = co_await handle_sync(state, std::move(*decoded), request.give_way);
  if (!outcome) co_return app::Response::empty(outcome.error());
  co_return app::Response::json(200, serialize_sync_response(*outcome));
}

}  // namespace scheduler::api::handlers::worker_sync
