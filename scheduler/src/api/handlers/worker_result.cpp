// Applying a worker's turn result: the first step of a sync.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/handlers/worker_sync.hpp"
#include "db/events.hpp"
#include "db/executions.hpp"
#include "db/sessions.hpp"
#include "db/sessions_worker.hpp"
#include "db/status.hpp"
#include "db/task_queue.hpp"
#include "queue/task_queue.hpp"
#include "services/crash.hpp"
#include "services/messaging.hpp"
#include "services/notification.hpp"
#include "services/notification_turn.hpp"
#include "services/prompt.hpp"
#include "support/log.hpp"

namespace scheduler::api::handlers::worker_sync {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "scheduler::api::handlers::worker_sync";

using Answer = std::optional<SyncOutcome>;

Answer internal_error() { return SyncOutcome(std::unexpected(500)); }

nlohmann::json optional_field(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json();
}

// Stores the turn's messages once each per (session, msg_seq); announces the
// new ones after their commit. One transaction for the turn, one savepoint
// per message, so one refused message does not lose the others.
void store_turn_messages(db::Conn& c, const app::AppState& state, const wp::SessionResult& result) {
  auto session = db::sessions::get_by_id(c, result.session_id);
  if (!session) {
    log::warn(kTarget, fmt::format("failed to emit agent message events: {}", session.error().display()));
    return;
  }
  const std::string& execution_id = session->execution_id;
  auto tx = db::Transaction::begin(c);
  for (const wp::TurnMessagePayload& message : result.turn_messages) {
    const std::string payload = services::notification::compact(message.payload);
    auto stored = db::in_savepoint(c, [&]() -> Result<std::optional<std::int64_t>> {
      return services::notification::record_event(c, state.events, execution_id, [&] {
        return db::events::insert_event_dedup(c, execution_id, result.session_id, "message", payload,
                                              message.msg_seq);
      });
    });
    if (!stored) {
      log::error(kTarget, "failed to insert agent message event",
                 {{"session_id", result.session_id},
                  {"execution_id", execution_id},
                  {"msg_seq", message.msg_seq},
                  {"error", stored.error().display()}});
      continue;
    }
  }
  if (tx) {
    if (auto committed = tx->commit(); !committed) {
      log::error(kTarget, "failed to insert agent message event",
                 {{"session_id", result.session_id},
                  {"execution_id", execution_id},
                  {"error", services::notification::commit_failed(committed.error()).display()}});
    }
  }
}

// C1: the worker stopped the turn on a "stop_turn" command. False when no
// stop was pending: the acknowledgement was taken already (a worker resending
// a result whose answer it lost) and changes nothing.
bool acknowledge_stop(db::Conn& c, const app::AppState& state, const std::string& session_id) {
  log::info(kTarget, "Worker reported session stopped by user", {{"session_id", session_id}});
  if (!state.pending_stops.contains(session_id)) {
    log::info(kTarget, "Ignoring stale stopped_by_user acknowledgement", {{"session_id", session_id}});
    return false;
  }
  auto session = db::sessions::get_by_id(c, session_id);
  if (session && !db::is_terminal_status(session->status)) {
    bool idle = session->status == "input-required";
    if (!idle) {
      auto changed = services::notification::change_session_status(
          c, state.events, kTarget, session->execution_id, session_id, session->status, "input-required");
      if (!changed) {
        log::error(kTarget, "failed to transition session to input-required after stop",
                   {{"session_id", session_id}, {"error", changed.error().display()}});
      }
      idle = changed && *changed;
    }
    if (idle && !session->parent_session_id) {
      auto moved = services::notification::change_execution_status(c, state.events, session->execution_id,
                                                                   "input-required", {"working"});
      if (!moved) {
        log::error(kTarget, "failed to transition execution to input-required after stop",
                   {{"execution_id", session->execution_id}, {"error", moved.error().display()}});
      } else if (moved->outcome != db::CasOutcome::Updated) {
        log::warn(kTarget, "execution not moved to input-required after stop",
                  {{"execution_id", session->execution_id},
                   {"session_id", session_id},
                   {"status", moved->outcome == db::CasOutcome::NotFound ? std::string("missing") : moved->from}});
      }
    }
  }
  (void)state.pending_stops.take(session_id);
  return true;
}

// C2: the worker cancelled the turn.
void acknowledge_cancel(db::Conn& c, const app::AppState& state, const std::string& session_id) {
  log::info(kTarget, "Worker reported session cancelled", {{"session_id", session_id}});
  auto session = db::sessions::get_by_id(c, session_id);
  if (session && !db::is_terminal_status(session->status)) {
    auto changed = services::notification::change_session_status(c, state.events, kTarget, session->execution_id,
                                                                 session_id, session->status, "canceled");
    if (!changed) {
      log::error(kTarget, "failed to transition session to canceled",
                 {{"session_id", session_id}, {"error", changed.error().display()}});
    }
  }
  (void)state.pending_stops.take(session_id);
}

// The post-turn queue check: TaskAvailable when a task waits, else `otherwise`.
Answer queue_check(db::Conn& c, const std::string& session_id, std::string_view which, Answer otherwise) {
  auto has_task = db::task_queue::has_task_for_session(c, session_id);
  if (!has_task) {
    log::error(kTarget, fmt::format("{} has_task_for_session failed: {}", which, has_task.error().display()));
    return internal_error();
  }
  if (*has_task) return SyncOutcome(wp::TaskAvailable{session_id});
  return otherwise;
}

// C5: the turn completed.
Answer complete_turn(db::Conn& c, const app::AppState& state, const wp::SessionResult& result) {
  const std::string& session_id = result.session_id;
  auto session = db::sessions::get_by_id(c, session_id);
  if (!session) return std::nullopt;
  if (session->status != "working" && session->status != "input-required") return std::nullopt;

  (void)db::sessions::touch_last_progress(c, session_id);

  if (session->parent_session_id) {
    std::vector<nlohmann::json> payloads;
    payloads.reserve(result.turn_messages.size());
    for (const auto& message : result.turn_messages) payloads.push_back(message.payload);
    if (auto last_text = prompt::last_message_text(payloads)) {
      auto notified = services::notification::notify_parent_turn_complete(c, *state.queue, state.events,
                                                                          state.pending_stops, session_id, *last_text);
      if (!notified) {
        log::error(kTarget, "failed to deliver turn-complete to parent",
                   {{"session_id", session_id}, {"error", notified.error().display()}});
      }
    }
  }

  if (result.has_pending_turn) return queue_check(c, session_id, "post-result", std::nullopt);

  if (session->status == "working") {
    auto changed = services::notification::change_session_status(c, state.events, kTarget, session->execution_id,
                                                                 session_id, "working", "input-required");
    if (!changed) {
      log::error(kTarget, "failed to transition session to input-required",
                 {{"session_id", session_id}, {"error", changed.error().display()}});
    }
  }

  if (session->parent_session_id) return queue_check(c, session_id, "post-turn", SyncOutcome(wp::NoAction{}));

  auto moved =
      services::notification::change_execution_status(c, state.events, session->execution_id, "input-required",
                                                      {"working"});
  if (!moved) {
    log::error(kTarget, "failed to transition execution to input-required",
               {{"execution_id", session->execution_id}, {"error", moved.error().display()}});
    return internal_error();
  }
  if (moved->outcome == db::CasOutcome::Conflict) {
    log::debug(kTarget, "execution already transitioned from working \u2014 CAS conflict (expected)",
               {{"execution_id", session->execution_id}});
  } else if (moved->outcome == db::CasOutcome::NotFound) {
    log::error(kTarget, "execution row missing \u2014 data integrity issue", {{"execution_id", session->execution_id}});
    return internal_error();
  }
  return queue_check(c, session_id, "post-turn", std::nullopt);
}

// Whether the server took this result already: it names the tasks its turn
// ran, and none of them is still handed out, as a worker's resend of a result
// whose answer it lost names only settled tasks. A stop acknowledgement is
// judged by its pending stop instead (the stop itself dropped its tasks), and
// a result that names no task cannot be told from a new one.
Result<bool> taken_already(db::Conn& c, const wp::SessionResult& result) {
  if (!result.task_ids || result.task_ids->empty()) return false;
  if (result.error_kind && *result.error_kind == wp::kErrorKindStoppedByUser) return false;
  auto held = db::task_queue::holds_any(c, result.session_id, *result.task_ids);
  if (!held) return fail(std::move(held).error());
  if (*held) return false;
  // A session that is not there took nothing: its result is answered as ever.
  auto session = db::sessions::get_by_id(c, result.session_id);
  if (!session) {
    if (session.error().kind() == ApiError::Kind::NotFound) return false;
    return fail(std::move(session).error());
  }
  return true;
}

AppliedResult apply_on(db::Conn& c, const app::AppState& state, const wp::SessionResult& result) {
  const std::string& session_id = result.session_id;
  auto taken = taken_already(c, result);
  if (!taken) {
    log::error(kTarget, fmt::format("reading the tasks of a turn result failed: {}", taken.error().display()));
    return AppliedResult{internal_error()};
  }
  if (*taken) {
    // A result is applied once: sent again it moves nothing, tells no parent
    // again and settles nothing. Its messages are kept once each by their
    // number, so storing them again changes nothing either, and keeps the
    // output of a turn whose tasks left with its session's end.
    log::info(kTarget, "turn result taken already, nothing applied", {{"session_id", session_id}});
    if (!result.turn_messages.empty()) store_turn_messages(c, state, result);
    return AppliedResult{std::nullopt, false};
  }
  if (result.agent_session_id) {
    auto stored = db::sessions::update_agent_session_id(c, session_id, *result.agent_session_id);
    if (!stored) {
      if (stored.error().kind() != ApiError::Kind::NotFound) {
        log::error(kTarget, fmt::format("update_agent_session_id failed: {}", stored.error().display()));
        return AppliedResult{internal_error()};
      }
      log::warn(kTarget, fmt::format("session_result for unknown session: {}", stored.error().message()),
                {{"session_id", session_id}});
    }
  }

  if (!result.turn_messages.empty()) store_turn_messages(c, state, result);

  if (result.error_kind) {
    if (*result.error_kind == wp::kErrorKindStoppedByUser) {
      return AppliedResult{std::nullopt, acknowledge_stop(c, state, session_id)};
    }
    if (*result.error_kind == wp::kErrorKindCancelled) {
      acknowledge_cancel(c, state, session_id);
      return AppliedResult{};
    }
    log::warn(kTarget, "Worker reported session failure",
              {{"session_id", session_id}, {"error_kind", *result.error_kind}, {"error", optional_field(result.error)}});
    services::crash::handle_crash_on(c, *state.queue, state.events, state.pending_stops, session_id, result.error_kind,
                                     result.error, result.stderr_text);
    (void)state.pending_stops.take(session_id);
    return AppliedResult{};
  }
  if (result.error) {
    log::warn(kTarget, "Worker reported error without error_kind \u2014 treating as failure",
              {{"session_id", session_id}, {"error", *result.error}});
    services::crash::handle_crash_on(c, *state.queue, state.events, state.pending_stops, session_id, std::nullopt,
                                     result.error, result.stderr_text);
    return AppliedResult{};
  }
  return AppliedResult{complete_turn(c, state, result)};
}

}  // namespace

asio::awaitable<AppliedResult> apply_result(const app::AppState& state, const wp::SessionResult& result) {
  auto applied =
      co_await state.db.run([&](db::Conn& c) -> Result<AppliedResult> { return apply_on(c, state, result); });
  // apply_on answers every failure itself; the step as a whole cannot fail
  // except when no connection could be had.
  if (!applied) {
    log::error(kTarget, fmt::format("apply session result failed: {}", applied.error().display()));
    co_return AppliedResult{internal_error()};
  }
  co_return std::move(*applied);
}

}  // namespace scheduler::api::handlers::worker_sync
