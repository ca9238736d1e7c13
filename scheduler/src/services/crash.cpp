/*
 * Fails a session that crashed and carries out the consequences on one connection. mark_failed
 * moves the session to "failed" with its state_change event, and the cascade then cancels its live
 * descendants. After that, tell_parent notifies a child's parent with a platform event and a
 * queued user turn, or fail_execution fails a root's execution. handle_crash_on runs these steps
 * in that order and stops early only when marking returns Stop; every later failure is logged and
 * the following steps still run. handle_crash wraps the whole sequence in a single db.run step.
 */
#include "services/crash.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/a2a.hpp"
#include "db/agents.hpp"
#include "db/executions.hpp"
#include "db/sessions.hpp"
#include "db/status.hpp"
#include "services/cascade.hpp"
#include "services/messaging.hpp"
#include "services/notification.hpp"
#include "support/log.hpp"
#include "support/trim.hpp"

namespace scheduler::services::crash {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "scheduler::services::crash";

// How often a failed session write is retried after the session moved on
// between the read and the write (a worker's result, a message).
constexpr int kStatusAttempts = 3;

// Failed and AlreadyFailed both let the handler go on to the cascade and the parent. Stop ends it,
// either because another actor ended the session or because a write could not be made.
enum class Marked { Failed, AlreadyFailed, Stop };

// Moves the session to "failed" with its state_change event in one
// transaction, only from the status it was read with: a session that another
// actor ended meanwhile stays as that actor left it.
Marked mark_failed(db::Conn& c, const app::EventSender& events, db::Session& session,
                   const std::optional<std::string>& error, const std::optional<std::string>& stderr_text) {
  // Each pass works from the status last read. If the conditional write loses, the transaction is
  // rolled back and the row read again. With kStatusAttempts at 3, attempts 0 and 1 reread and
  // retry, and attempt 2 rereads and then gives up with a warning, so the write is tried at most
  // three times.
  for (int attempt = 0;; ++attempt) {
    // Only these two statuses count as ended by someone else here; any other status except
    // "failed" is tried.
    if (session.status == "completed" || session.status == "canceled") {
      log::debug(kTarget, "crash handler: session already terminal, skipping",
                 {{"session_id", session.id}, {"status", session.status}});
      return Marked::Stop;
    }
    // An earlier handler failed the session already, so no second event is stored, but the caller
    // still runs the cascade and tells the parent again.
    if (session.status == "failed") return Marked::AlreadyFailed;

    // The payload is built on each pass so that "from" names the status this pass actually
    // replaces.
    json payload{{"from", session.status}, {"to", "failed"}};
    if (error) payload["error"] = *error;
    if (stderr_text) payload["stderr"] = *stderr_text;

    auto tx = db::Transaction::begin(c);
    if (!tx) {
      log::error(kTarget, "crash handler: failed to transition session to failed",
                 {{"session_id", session.id}, {"error", notification::begin_failed(tx.error()).display()}});
      return Marked::Stop;
    }
    // The write happens only while the row still holds session.status; false means another actor
    // moved it first.
    auto changed = db::sessions::update_status_if(c, session.id, "failed", session.status);
    if (!changed) {
      log::error(kTarget, "crash handler: failed to transition session to failed",
                 {{"session_id", session.id}, {"error", changed.error().display()}});
      return Marked::Stop;
    }
    if (*changed) {
      auto event = notification::store_event(c, events, session.execution_id, session.id, "state_change",
                                             notification::compact(payload));
      if (!event) {
        // The change and its event go together: neither is stored.
        log::error(kTarget, "crash handler: failed to insert state_change event",
                   {{"session_id", session.id}, {"error", event.error().display()}});
        return Marked::Stop;
      }
      if (auto committed = tx->commit(); !committed) {
        log::error(kTarget, "crash handler: failed to transition session to failed",
                   {{"session_id", session.id}, {"error", notification::commit_failed(committed.error()).display()}});
        return Marked::Stop;
      }
      session.status = "failed";
      return Marked::Failed;
    }
    (void)tx->rollback();
    auto reread = db::sessions::get_by_id(c, session.id);
    if (!reread || attempt + 1 >= kStatusAttempts) {
      log::warn(kTarget, "crash handler: session kept changing, not failed",
                {{"session_id", session.id}, {"status", session.status}});
      return Marked::Stop;
    }
    session = std::move(*reread);
  }
}

// The parent hears of the crash twice: through a "platform" event naming the child, its agent and
// the error, and through a user turn built by crash_notice_text. A failure in one is logged and
// does not prevent the other.
void tell_parent(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                 const app::StopRequests& pending_stops, const db::Session& session, const std::string& parent_id,
                 const std::optional<std::string>& error_kind, const std::optional<std::string>& error,
                 const std::optional<std::string>& stderr_text) {
  // A failed agent lookup is not treated as an error: the display name falls back to the agent id.
  auto agent = db::agents::get_by_id(c, session.agent_id);
  const std::string name = agent_display_name(agent ? std::optional<std::string>(agent->name) : std::nullopt,
                                              session.agent_id);
  const bool plain = is_plain_crash(error_kind);

  // A plain crash gives type child_crashed, and any other kind gives child_failed; for example,
  // kind "executor_failed" still gives child_crashed.
  json data{{"type", plain ? "child_crashed" : "child_failed"},
            {"child_session_id", session.id},
            {"agent_name", name}};
  if (error_kind) data["error_kind"] = *error_kind;
  if (error) data["error"] = *error;
  if (stderr_text) data["stderr"] = *stderr_text;
  const json message = common::a2a::build_message(common::a2a::kRoleAgent, {common::a2a::build_data_part(data)});
  auto event = notification::store_event(c, events, session.execution_id, parent_id, "platform",
                                         notification::compact(message));
  if (!event) {
    log::error(kTarget, "crash handler: failed to insert child_crashed platform event",
               {{"child_session_id", session.id}, {"parent_id", parent_id}, {"error", event.error().display()}});
  }

  const std::string text = crash_notice_text(session.id, name, error_kind, error, stderr_text);
  // A parent waiting for input is left so: its worker's fetch moves it.
  auto queued = messaging::give_notice(c, queue, events, pending_stops, parent_id,
                                       common::a2a::build_message(common::a2a::kRoleUser, {json{{"text", text}}}),
                                       messaging::IdleSession::Leave);
  if (!queued) {
    log::error(kTarget, "crash handler: failed to push crash notification to parent",
               {{"child_session_id", session.id}, {"error", queued.error().display()}});
  }
}

// A failed read of the execution stops the function before the status change is tried.
void fail_execution(db::Conn& c, const app::EventSender& events, const std::string& execution_id) {
  auto execution = db::executions::get_by_id(c, execution_id);
  if (!execution) {
    log::error(kTarget, "crash handler: failed to read execution",
               {{"execution_id", execution_id}, {"error", execution.error().display()}});
    return;
  }
  // The execution becomes failed only from one of the three live statuses. Conflict means it had
  // already left them, for example because a concurrent handler failed it, and is logged at debug
  // only.
  auto moved =
      notification::change_execution_status(c, events, execution_id, "failed", {"submitted", "working", "input-required"});
  if (!moved) {
    log::error(kTarget, "crash handler: CAS update failed",
               {{"execution_id", execution_id}, {"error", moved.error().display()}});
    return;
  }
  switch (moved->outcome) {
    case db::CasOutcome::Updated: break;
    case db::CasOutcome::Conflict:
      log::debug(kTarget, "crash handler: execution already terminal (concurrent handler won)",
                 {{"execution_id", execution_id}});
      break;
    case db::CasOutcome::NotFound:
      log::error(kTarget, "crash handler: execution row missing \u2014 data integrity issue",
                 {{"execution_id", execution_id}});
      break;
  }
}

}  // namespace

bool is_plain_crash(const std::optional<std::string>& error_kind) {
  return !error_kind || *error_kind == "executor_failed";
}

std::string agent_display_name(const std::optional<std::string>& name, std::string_view agent_id) {
  // Line breaks become spaces before trimming, so a name made only of "\r\n" trims to empty and
  // the agent id is used instead.
  std::string text(name ? std::string_view(*name) : agent_id);
  for (char& ch : text) {
    if (ch == '\r' || ch == '\n') ch = ' ';
  }
  const std::string_view trimmed = support::trim_unicode_space(text);
  if (trimmed.empty()) return std::string(agent_id);
  return std::string(trimmed);
}

std::string crash_notice_text(std::string_view session_id, std::string_view display_name,
                              const std::optional<std::string>& error_kind, const std::optional<std::string>& error,
                              const std::optional<std::string>& stderr_text) {
  // A non-plain crash always has a kind, so the dereference is reached only when error_kind is
  // present. For example, kind "timeout" on session s1 of agent backend gives "[session s1
  // (backend) failed (timeout)]". A missing error prints "unknown error", and stderr is appended
  // only when it is present.
  const std::string label = is_plain_crash(error_kind) ? std::string("crashed") : fmt::format("failed ({})", *error_kind);
  std::string text = fmt::format("[session {} ({}) {}]\n\nError: {}", session_id, display_name, label,
                                 error ? std::string_view(*error) : std::string_view("unknown error"));
  if (stderr_text) text += fmt::format("\n\nStderr:\n{}", *stderr_text);
  return text;
}

void handle_crash_on(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                     const app::StopRequests& pending_stops, std::string_view session_id,
                     const std::optional<std::string>& error_kind, const std::optional<std::string>& error,
                     const std::optional<std::string>& stderr_text) {
  auto session = db::sessions::get_by_id(c, session_id);
  if (!session) {
    log::error(kTarget, "crash handler: session not found",
               {{"session_id", session_id}, {"error", session.error().display()}});
    return;
  }
  // Because AlreadyFailed continues, a repeated call for the same session cascades and notifies
  // the parent again.
  if (mark_failed(c, events, *session, error, stderr_text) == Marked::Stop) return;

  // include_root is false because the session itself is already failed. cancel_idle is true, so
  // every live descendant, idle ones included, becomes canceled.
  auto cascade = cascade::terminate_subtree_on(c, events, queue, session->id, false, true);
  if (cascade.terminated > 0) {
    log::info(kTarget, "crash cascade terminated child sessions",
              {{"session_id", session->id}, {"terminated", cascade.terminated}});
  }
  if (cascade.error) {
    log::error(kTarget, "crash handler: cascade failed",
               {{"session_id", session->id}, {"error", cascade.error->display()}});
  }

  // A child's crash is reported to its parent and leaves the execution alone; only a root
  // session's crash fails the execution.
  if (session->parent_session_id) {
    tell_parent(c, queue, events, pending_stops, *session, *session->parent_session_id, error_kind, error, stderr_text);
    return;
  }
  fail_execution(c, events, session->execution_id);
}

asio::awaitable<void> handle_crash(const db::DbPool& db, const queue::TaskQueue& queue, const app::EventSender& events,
                                   const app::StopRequests& pending_stops, std::string session_id,
                                   std::optional<std::string> error_kind, std::optional<std::string> error,
                                   std::optional<std::string> stderr_text) {
  // The handler reports only through logs, so the step always returns an empty success and its
  // result is discarded.
  co_await db.run([&](db::Conn& c) -> Result<void> {
    handle_crash_on(c, queue, events, pending_stops, session_id, error_kind, error, stderr_text);
    return {};
  });
}

}  // namespace scheduler::services::crash
