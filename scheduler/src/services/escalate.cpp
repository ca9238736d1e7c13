/*
 * Stores an escalation batch: one "platform" event per question, each written and announced on its
 * own through `notification::store_event` with no enclosing transaction. For a blocking batch it
 * then moves the caller's session from its authenticated status to "input-required". Only when
 * that move happened and the caller is the root lead does it also move the execution from
 * "working". `escalate` runs all of this as a single `db.run` hop.
 */
#include "services/escalate.hpp"

#include <utility>

#include "common/a2a.hpp"
#include "services/notification.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

namespace scheduler::services::escalate {

namespace asio = boost::asio;

namespace {

// Log target for the warning raised when the execution cannot be moved.
constexpr std::string_view kLog = "scheduler::api::mcp_tools";
// Target status for both the session and the execution.
constexpr std::string_view kWaiting = "input-required";

ToolResult<Escalated> store_batch(db::Conn& c, const app::EventSender& events, const Caller& caller,
                                  const Batch& batch) {
  // One fresh batch id is shared by every question's event.
  Escalated out{support::new_uuid_v4(), {}};
  out.question_ids.reserve(batch.questions.size());
  const std::size_t size = batch.questions.size();
  // Each event carries its own position and the batch size; three questions give indexes 0, 1 and
  // 2, each with size 3.
  for (std::size_t index = 0; index < size; ++index) {
    const nlohmann::json message = common::a2a::build_message(
        common::a2a::kRoleAgent, {common::a2a::build_data_part(escalation_data(batch.questions[index], out.batch_id,
                                                                               index, size, batch.blocking))});
    // Outside a transaction each question commits, and is announced, on its own.
    auto id = notification::store_event(c, events, caller.execution_id, caller.session_id, "platform",
                                        notification::compact(message));
    // A failure here returns no ids, yet the questions stored before it remain.
    if (!id) return failure(id.error());
    out.question_ids.push_back(*id);
  }
  // A non-blocking batch only informs, so no status changes.
  if (!batch.blocking) return out;

  // Conditional on the status read at authentication, so a session that changed since is not
  // moved.
  auto moved = notification::change_session_status(c, events, kLog, caller.execution_id, caller.session_id,
                                                   caller.status, kWaiting);
  if (!moved) return failure(moved.error());
  // A session that moved on meanwhile (ended, or already waiting after its
  // turn) is not waiting for this batch; its execution is not either.
  if (!*moved || caller.role != SessionRole::RootLead) return out;

  // Moves only from "working"; the outcome tells whether it updated, conflicted or found no row.
  auto execution = notification::change_execution_status(c, events, caller.execution_id, kWaiting, {"working"});
  if (!execution) return failure(execution.error());
  switch (execution->outcome) {
    case db::CasOutcome::Updated:
      break;
    case db::CasOutcome::Conflict:
      // The batch stands; only the execution's move is skipped, and that is
      // worth an operator's look (the root lead was working a moment ago).
      log::warn(kLog, "execution no longer working — skipping input-required transition",
                {{"execution_id", caller.execution_id},
                 {"session_id", caller.session_id},
                 {"status", execution->from}});
      break;
    case db::CasOutcome::NotFound:
      // Reported even though the events and the session move are already stored.
      return failure("execution row missing — data integrity issue");
  }
  return out;
}

}  // namespace

// Importance is "blocking" or "fyi" from the batch flag; `context` and `options` appear only when
// given.
nlohmann::json escalation_data(const Question& question, std::string_view batch_id, std::size_t index,
                               std::size_t size, bool blocking) {
  nlohmann::json data = {{"batch_id", batch_id},
                         {"batch_index", index},
                         {"batch_size", size},
                         {"importance", blocking ? "blocking" : "fyi"},
                         {"question", question.question},
                         {"type", "escalate"}};
  if (question.context) data["context"] = *question.context;
  if (question.options) data["options"] = *question.options;
  return data;
}

// Storage or pool errors from the hop become failures; the inner result passes through as it is.
asio::awaitable<ToolResult<Escalated>> escalate(const db::DbPool& db, const app::EventSender& events,
                                                const Caller& caller, Batch batch) {
  auto stored = co_await db.run(
      [&](db::Conn& c) -> Result<ToolResult<Escalated>> { return store_batch(c, events, caller, batch); });
  if (!stored) co_return failure(stored.error());
  co_return std::move(*stored);
}

}  // namespace scheduler::services::escalate
