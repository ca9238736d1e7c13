/*
 * Tells a parent session that its child finished a turn, working inside the caller's connection.
 * It reads the child's row and does nothing for a root; it then resolves an agent name for the
 * prefix, stores a "platform" turn_complete event on the parent, and finally gives the parent a
 * user turn through messaging::give_notice with IdleSession::Wake. Only the failures of reading
 * the child and of giving the notice are returned; a failed agent lookup or event insert is logged
 * and the notice still goes out.
 */
#include "services/notification_turn.hpp"

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/a2a.hpp"
#include "db/agents.hpp"
#include "db/sessions.hpp"
#include "services/crash.hpp"
#include "services/messaging.hpp"
#include "services/notification.hpp"
#include "support/log.hpp"

namespace scheduler::services::notification {

namespace {

constexpr std::string_view kTarget = "scheduler::services::notification";

}  // namespace

Result<void> notify_parent_turn_complete(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                                         const app::StopRequests& pending_stops, std::string_view child_session_id,
                                         std::string_view last_text) {
  using nlohmann::json;
  auto child = db::sessions::get_by_id(c, child_session_id);
  if (!child) return fail(std::move(child.error()));
  // A root session has no parent to tell: success with nothing written.
  if (!child->parent_session_id) return {};
  const std::string& parent_id = *child->parent_session_id;

  auto agent = db::agents::get_by_id(c, child->agent_id);
  // A failed lookup is not fatal: the name falls back to what agent_display_name makes of the
  // agent_id alone.
  if (!agent) {
    log::warn(kTarget, "failed to look up agent name for turn-complete prefix, using agent_id",
              {{"agent_id", child->agent_id}, {"error", agent.error().display()}});
  }
  const std::string name =
      crash::agent_display_name(agent ? std::optional<std::string>(agent->name) : std::nullopt, child->agent_id);

  const json data{{"child_session_id", child->id}, {"message", last_text}, {"type", "turn_complete"}};
  const json notice = common::a2a::build_message(common::a2a::kRoleAgent, {common::a2a::build_data_part(data)});
  // The event is recorded under the child's execution and attached to the parent session, and it
  // is announced only after commit.
  auto event = store_event(c, events, child->execution_id, parent_id, "platform", compact(notice));
  // Only logged: the parent still gets its turn even when this record is missing.
  if (!event) {
    log::error(kTarget, "failed to insert turn_complete platform event on parent",
               {{"child_session_id", child->id}, {"parent_id", parent_id}, {"error", event.error().display()}});
  }

  // Given as every task is, so that a parent no worker holds becomes
  // claimable with it rather than "working" with nobody to run it.
  const std::string text = fmt::format("[turn complete from {} \u00b7 session {}]\n\n{}", name, child->id, last_text);
  // give_notice locks the parent row in its own transaction; a parent that is gone fails here with
  // NotFound and nothing is queued.
  auto given = messaging::give_notice(c, queue, events, pending_stops, parent_id,
                                      common::a2a::build_message(common::a2a::kRoleUser, {json{{"text", text}}}),
                                      messaging::IdleSession::Wake);
  if (!given) return fail(std::move(given.error()));
  return {};
}

}  // namespace scheduler::services::notification
