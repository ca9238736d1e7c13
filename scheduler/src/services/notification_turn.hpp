#pragma once

// Telling a parent session that its child finished a turn.

#include <string_view>

#include "app/broadcast.hpp"
#include "app/state.hpp"
#include "db/conn.hpp"
#include "queue/task_queue.hpp"
#include "support/error.hpp"

namespace scheduler::services::notification {

// The turn-complete notice of child session `child_session_id` whose turn
// ended with `last_text`: a "platform" event on the parent
// {"parts": [{"data": {"child_session_id", "message", "type": "turn_complete"}}],
// "role": "ROLE_AGENT"}, and the user turn
// "[turn complete from {agent} · session {child}]\n\n{last_text}" given to the
// parent by messaging::give_task (IdleSession::Wake): a parent that waits for
// input moves to "working" (its pending stop cleared), one that no worker
// holds becomes claimable with it.
// Nothing for a session without parent. Fails when the child or the parent
// cannot be read, the parent's move fails or the task cannot be queued; a
// failed platform event is logged and the notice goes on.
Result<void> notify_parent_turn_complete(db::Conn& c, const queue::TaskQueue& queue, const app::EventSender& events,
                                         const app::StopRequests& pending_stops, std::string_view child_session_id,
                                         std::string_view last_text);

}  // namespace scheduler::services::notification
