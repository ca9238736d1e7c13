/*
 * Carries a message to a session of an execution: it checks parts for content, builds the parts a
 * worker reads (with a sender prefix) and the parts stored as the "message" event, and leaves a
 * task in the queue. deliver_to_session and give_notice both open a transaction, lock rows with
 * lock_for_task, hand the session's locked status to give_task, then commit. give_task chooses a
 * path. A session stopped before any worker claimed it goes back to "submitted" and gets a full
 * start task; any other session may be moved to "working" and gets a bare message task. In-memory
 * stop requests are taken only in after_commit callbacks, so a rollback leaves them in place.
 */
#include "services/messaging.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/a2a.hpp"
#include "db/agents.hpp"
#include "db/executions.hpp"
#include "db/sessions.hpp"
#include "db/sessions_control.hpp"
#include "services/names.hpp"
#include "services/notification.hpp"
#include "services/start_task.hpp"
#include "support/log.hpp"
#include "support/trim.hpp"

namespace scheduler::services::messaging {

namespace asio = boost::asio;

namespace {

// Log target handed to change_session_status for every session move made here.
constexpr std::string_view kTarget = "scheduler::services::messaging";

// The refusal for any session whose status is neither "working" nor "input-required", whether seen
// before the transaction or under the row lock.
ApiError cannot_accept(std::string_view status) {
  return ApiError::conflict(fmt::format("session cannot accept messages (current status: {})", status));
}

// The member of a part, when the part is an object that has it.
const nlohmann::json* member(const nlohmann::json& part, std::string_view key) {
  if (!part.is_object()) return nullptr;
  auto it = part.find(key);
  return it == part.end() ? nullptr : &*it;
}

// Members are tried in the order text, raw, url, and the first string member decides. Text must
// hold more than Unicode whitespace; raw and url need only be non-empty. For example, {"text": "
// ", "raw": "x"} has no content, because text is checked first and returns.
bool part_has_content(const nlohmann::json& part) {
  if (const auto* text = member(part, "text"); text && text->is_string()) {
    return !support::trim_unicode_space(text->get_ref<const std::string&>()).empty();
  }
  if (const auto* raw = member(part, "raw"); raw && raw->is_string()) {
    return !raw->get_ref<const std::string&>().empty();
  }
  if (const auto* url = member(part, "url"); url && url->is_string()) {
    return !url->get_ref<const std::string&>().empty();
  }
  return false;
}

nlohmann::json text_part(std::string text) { return nlohmann::json{{"text", std::move(text)}}; }

// The execution side of a root session's move to "working".
Result<TransitionOutcome> move_root_execution(db::Conn& c, const app::EventSender& events,
                                              const db::Session& session) {
  auto execution = db::executions::get_by_id(c, session.execution_id);
  if (!execution) return fail(std::move(execution).error());
  // An execution already "working" needs no compare-and-set. The outcome still says transitioned,
  // because the session's own move already succeeded.
  if (execution->status == "working") return TransitionOutcome{"working", "working", true};
  auto move =
      notification::change_execution_status(c, events, session.execution_id, "working", {"submitted", "input-required"});
  if (!move) return fail(std::move(move).error());
  // On Conflict the session's move stands, so the outcome reports the execution status the compare
  // found. NotFound falls through to the not-found error, which rolls back the caller's
  // transaction.
  switch (move->outcome) {
    case db::CasOutcome::Updated:
      return TransitionOutcome{"working", "working", true};
    case db::CasOutcome::Conflict:
      return TransitionOutcome{"working", std::move(move->from), true};
    case db::CasOutcome::NotFound:
      break;
  }
  return fail(ApiError::not_found(fmt::format("execution not found: {}", session.execution_id)));
}

// A session stopped before any worker claimed it has no worker that would
// fetch a task: a message makes it claimable again, as it was before the stop
// (a root takes its execution back to "submitted" along), so that an idle
// worker claims it with the task start_task_with leaves. Its status change
// and events are stored in the caller's transaction, with the session's row
// held.
Result<TransitionOutcome> make_claimable(db::Conn& c, const app::EventSender& events,
                                         const app::StopRequests& pending_stops, const db::Session& session) {
  // Compare-and-set from "input-required" to "submitted". A false result means another request
  // changed the status first; it is refused with the status the caller had read.
  auto moved = notification::change_session_status(c, events, kTarget, session.execution_id, session.id,
                                                   "input-required", "submitted");
  if (!moved) return fail(std::move(moved).error());
  if (!*moved) return fail(cannot_accept(session.status));
  // Clears the stored stop request in this transaction; end_stop_request takes the in-memory entry
  // only after commit.
  if (auto ended = end_stop_request(c, pending_stops, session.id); !ended) return fail(std::move(ended).error());
  auto execution = db::executions::get_by_id(c, session.execution_id);
  if (!execution) return fail(std::move(execution).error());
  // A child session, or an execution not in "input-required", leaves the execution row alone, and
  // the outcome carries its current status.
  if (session.parent_session_id || execution->status != "input-required") {
    return TransitionOutcome{"submitted", std::move(execution->status), true};
  }
  auto move = notification::change_execution_status(c, events, session.execution_id, "submitted", {"input-required"});
  if (!move) return fail(std::move(move).error());
  if (move->outcome == db::CasOutcome::Updated) return TransitionOutcome{"submitted", "submitted", true};
  return TransitionOutcome{"submitted", std::move(move->from), true};
}

// The task a message leaves for a session that no worker holds: the worker
// that claims it learns of the session from this task alone, so it starts
// from the agent's configuration and session, with whatever the session still
// had queued ahead of the message.
Result<nlohmann::json> start_task_with(db::Conn& c, std::string_view session_id, const nlohmann::json& message) {
  // The session, agent and execution are reread inside the caller's transaction. The payload
  // starts from an empty user message, carry_waiting adds what was waiting, and the delivered
  // parts are appended last. The message must be an object with "parts", or at() throws.
  auto session = db::sessions::get_by_id(c, session_id);
  if (!session) return fail(std::move(session).error());
  auto agent = db::agents::get_by_id(c, session->agent_id);
  if (!agent) return fail(std::move(agent).error());
  auto execution = db::executions::get_by_id(c, session->execution_id);
  if (!execution) return fail(std::move(execution).error());
  auto payload =
      start_task::build(c, *session, *agent, *execution, common::a2a::build_message(common::a2a::kRoleUser, {}));
  if (!payload) return fail(std::move(payload).error());
  if (auto carried = start_task::carry_waiting(c, *payload, session_id); !carried) {
    return fail(std::move(carried).error());
  }
  nlohmann::json& parts = (*payload)["message"]["parts"];
  for (const nlohmann::json& part : message.at("parts")) parts.push_back(part);
  return payload;
}

}  // namespace

// True at the first part with content; an empty span gives false.
bool parts_have_content(std::span<const nlohmann::json> parts) {
  for (const nlohmann::json& part : parts) {
    if (part_has_content(part)) return true;
  }
  return false;
}

bool take_stop_request(const app::StopRequests& pending_stops, std::string_view session_id) {
  return pending_stops.take(session_id);
}

// Clearing the stored request joins the caller's transaction. The in-memory entry is taken in an
// after_commit callback, so a rollback keeps both.
Result<void> end_stop_request(db::Conn& c, const app::StopRequests& pending_stops, std::string_view session_id) {
  if (auto cleared = db::sessions::clear_stop_request(c, session_id); !cleared) return fail(std::move(cleared).error());
  c.after_commit([pending_stops, id = std::string(session_id)] { (void)pending_stops.take(id); });
  return {};
}

// A data part {"name", "session_id", "type": "sender"} that records the sender in the stored
// event.
nlohmann::json sender_data_part(const MessageSender& sender) {
  return common::a2a::build_data_part(
      nlohmann::json{{"name", sender.name}, {"session_id", sender.session_id}, {"type", "sender"}});
}

// Without a sender the parts are copied unchanged. With one, only the first object part that has a
// "text" member is replaced by a text-only part that starts with the prefix. For example, sender
// "a" of session "s1" turns {"text": "hi", "x": 1} into {"text": "[message from a · session
// s1]\n\nhi"}. A non-string text counts as empty.
std::vector<nlohmann::json> task_parts(std::span<const nlohmann::json> parts,
                                       const std::optional<MessageSender>& sender) {
  std::vector<nlohmann::json> out(parts.begin(), parts.end());
  if (!sender) return out;
  const std::string prefix = fmt::format("[message from {} · session {}]\n\n", sender->name, sender->session_id);
  for (nlohmann::json& part : out) {
    const nlohmann::json* text = member(part, "text");
    if (text == nullptr) continue;
    // The prefixed part keeps only its text: the agent reads it as plain text.
    std::string old = text->is_string() ? text->get<std::string>() : std::string();
    part = text_part(prefix + old);
    return out;
  }
  // No part had text, so the prefix becomes its own leading part; trimming drops its trailing
  // blank lines.
  out.insert(out.begin(), text_part(std::string(support::trim_unicode_space(prefix))));
  return out;
}

// Only "input-required" moves to "working". Any other status returns the current session and
// execution statuses with transitioned false and stores nothing.
Result<TransitionOutcome> transition_to_working(db::Conn& c, const app::EventSender& events,
                                                const db::Session& session) {
  if (session.status != "input-required") {
    auto execution = db::executions::get_by_id(c, session.execution_id);
    if (!execution) return fail(std::move(execution).error());
    return TransitionOutcome{session.status, std::move(execution->status), false};
  }
  auto moved = notification::change_session_status(c, events, kTarget, session.execution_id, session.id,
                                                   "input-required", "working");
  if (!moved) return fail(std::move(moved).error());
  if (!*moved) {
    // Another request moved it first; report where it stands now.
    auto now = db::sessions::get_by_id(c, session.id);
    if (!now) return fail(std::move(now).error());
    auto execution = db::executions::get_by_id(c, session.execution_id);
    if (!execution) return fail(std::move(execution).error());
    return TransitionOutcome{std::move(now->status), std::move(execution->status), false};
  }
  // Progress is bookkeeping for the liveness scan: its failure changes nothing.
  (void)db::sessions::touch_last_progress(c, session.id);
  // A child session leaves the execution alone; a root session also moves its execution through
  // move_root_execution.
  if (session.parent_session_id) {
    auto execution = db::executions::get_by_id(c, session.execution_id);
    if (!execution) return fail(std::move(execution).error());
    return TransitionOutcome{"working", std::move(execution->status), true};
  }
  return move_root_execution(c, events, session);
}

// Matches `to` against the hierarchical names of the execution's sessions. The caller must be one
// of them, and exactly one name must equal `to`. A caller whose own name equals `to` is its own
// recipient.
Result<Recipient> resolve_recipient(db::Conn& c, std::string_view execution_id, std::string_view caller_session_id,
                                    std::string_view to) {
  auto names = execution_hierarchical_names(c, execution_id);
  if (!names) return fail(std::move(names).error());
  const std::string* caller_name = nullptr;
  const std::string* match = nullptr;
  std::size_t matches = 0;
  for (const auto& [id, name] : *names) {
    if (caller_name == nullptr && id == caller_session_id) caller_name = &name;
    if (name == to) {
      ++matches;
      match = &id;
    }
  }
  if (caller_name == nullptr) {
    return fail(ApiError::not_found(fmt::format("session not found in execution: {}", caller_session_id)));
  }
  if (matches == 0) return fail(ApiError::not_found(fmt::format("no agent found with name: {}", to)));
  if (matches > 1) {
    return fail(ApiError::conflict(fmt::format("ambiguous recipient: {} sessions match name '{}'", matches, to)));
  }
  auto session = db::sessions::get_by_id(c, *match);
  if (!session) return fail(std::move(session).error());
  return Recipient{std::move(*session), *caller_name};
}

asio::awaitable<Result<TransitionOutcome>> transition_to_working(const db::DbPool& db,
                                                                 const app::EventSender& events,
                                                                 const db::Session& session) {
  // The lambda captures by reference, which holds because this coroutine stays suspended until
  // db.run finishes.
  co_return co_await db.run([&](db::Conn& c) { return transition_to_working(c, events, session); });
}

asio::awaitable<Result<DeliveryOutcome>> deliver_to_session(const db::DbPool& db, const queue::TaskQueue& queue,
                                                            const app::EventSender& events,
                                                            const app::StopRequests& pending_stops,
                                                            const db::Session& session,
                                                            std::vector<nlohmann::json> parts,
                                                            std::optional<MessageSender> sender) {
  // A first check on the caller's snapshot avoids a transaction; the status is checked again under
  // the lock.
  if (session.status != "working" && session.status != "input-required") co_return fail(cannot_accept(session.status));

  // Order matters here. The task parts are built before the sender data part is appended, so the
  // worker never sees that data part, and before `parts` is moved into the event payload.
  std::vector<nlohmann::json> task = task_parts(parts, sender);
  if (sender) parts.push_back(sender_data_part(*sender));
  const std::string event_payload = notification::compact(common::a2a::build_message(common::a2a::kRoleUser, std::move(parts)));
  const nlohmann::json task_payload{{"message", common::a2a::build_message(common::a2a::kRoleUser, std::move(task))}};

  co_return co_await db.run([&](db::Conn& c) -> Result<DeliveryOutcome> {
    // The check, the message, the move and the task stand or fall together,
    // with the session's row held: a cancel or a turn's end either comes
    // first (and the message is refused with nothing stored) or waits until
    // the message and its task are in.
    auto tx = db::Transaction::begin(c);
    if (!tx) return fail(notification::begin_failed(tx.error()));
    auto status = lock_for_task(c, session);
    if (!status) return fail(std::move(status).error());
    if (!*status) return fail(ApiError::not_found(fmt::format("session not found: {}", session.id)));
    if (**status != "working" && **status != "input-required") return fail(cannot_accept(**status));
    // give_task must decide on the status read under the lock, not on the caller's older snapshot.
    db::Session current = session;
    current.status = std::move(**status);

    auto event_id =
        notification::store_event(c, events, session.execution_id, session.id, "message", event_payload);
    if (!event_id) return fail(std::move(event_id).error());
    auto given = give_task(c, queue, events, pending_stops, current, task_payload.at("message"), IdleSession::Wake);
    if (!given) return fail(std::move(given).error());
    // A session that was not made claimable must end up "working". Otherwise the function returns
    // before commit, and the stored event and the task go with the rollback.
    if (!given->claimable && given->moved.session_status != "working") {
      return fail(cannot_accept(given->moved.session_status));
    }
    if (auto committed = tx->commit(); !committed) return fail(notification::commit_failed(committed.error()));
    return DeliveryOutcome{std::move(given->moved.session_status), std::move(given->moved.execution_status),
                           *event_id};
  });
}

// A child session takes only a key-share lock on the execution, because it never updates that row.
// A root takes an update lock, because its move may change the execution's status. The result is
// the session's locked status, where no value means not found.
Result<std::optional<std::string>> lock_for_task(db::Conn& c, const db::Session& session) {
  const auto execution_lock =
      session.parent_session_id ? db::executions::RowLock::KeyShare : db::executions::RowLock::Update;
  if (auto locked = db::executions::lock_status(c, session.execution_id, execution_lock); !locked) {
    return fail(std::move(locked).error());
  }
  return db::sessions::lock_status(c, session.id);
}

// Only an "input-required" session can count as unclaimed, and stopped_before_claim decides that.
// Without Wake, an idle session keeps its status, the execution status is reported empty, and the
// task is still enqueued.
Result<TaskGiven> give_task(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                            const app::StopRequests& pending_stops, const db::Session& session,
                            const nlohmann::json& message, IdleSession idle) {
  bool unclaimed = false;
  if (session.status == "input-required") {
    auto stopped_early = db::sessions::stopped_before_claim(c, session.id);
    if (!stopped_early) return fail(std::move(stopped_early).error());
    unclaimed = *stopped_early;
  }
  TaskGiven given;
  nlohmann::json payload;
  if (unclaimed) {
    auto moved = make_claimable(c, events, pending_stops, session);
    if (!moved) return fail(std::move(moved).error());
    given = TaskGiven{std::move(*moved), true};
    auto start = start_task_with(c, session.id, message);
    if (!start) return fail(std::move(start).error());
    payload = std::move(*start);
  } else {
    if (idle == IdleSession::Wake) {
      auto moved = transition_to_working(c, events, session);
      if (!moved) return fail(std::move(moved).error());
      // The in-memory stop request is taken only when this call actually moved the session, and
      // only after commit.
      if (moved->transitioned) {
        c.after_commit([pending_stops, id = session.id] { take_stop_request(pending_stops, id); });
      }
      given.moved = std::move(*moved);
    } else {
      given.moved = TransitionOutcome{session.status, std::string(), false};
    }
    payload = nlohmann::json{{"message", message}};
  }
  // The task is enqueued on the same connection, so it is kept or dropped with the transaction.
  if (auto queued = queue::enqueue(queue, c, session.execution_id, session.id, payload); !queued) {
    return fail(std::move(queued).error());
  }
  return given;
}

Result<TaskGiven> give_notice(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                              const app::StopRequests& pending_stops, std::string_view session_id,
                              const nlohmann::json& message, IdleSession idle) {
  // The session is read before the transaction opens, but give_task receives the status read under
  // the lock. Unlike deliver_to_session, no accepting status is required here.
  auto session = db::sessions::get_by_id(c, session_id);
  if (!session) return fail(std::move(session).error());
  auto tx = db::Transaction::begin(c);
  if (!tx) return fail(notification::begin_failed(tx.error()));
  auto status = lock_for_task(c, *session);
  if (!status) return fail(std::move(status).error());
  if (!*status) return fail(ApiError::not_found(fmt::format("session not found: {}", session_id)));
  session->status = std::move(**status);
  auto given = give_task(c, queue, events, pending_stops, *session, message, idle);
  if (!given) return fail(std::move(given).error());
  if (auto committed = tx->commit(); !committed) return fail(notification::commit_failed(committed.error()));
  return given;
}

}  // namespace scheduler::services::messaging
