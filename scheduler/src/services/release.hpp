#pragma once

// Releasing a child: a lead ends one of its direct children together with
// every descendant, in whatever state the child is (working included), and
// a "platform" record of the release is stored on the lead's session. The
// ending itself is the shared cascade (idle sessions complete, busy ones are
// canceled, terminal ones are left), so a release frees the child's slot
// under the lead's width limit.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/broadcast.hpp"
#include "db/pool.hpp"
#include "queue/task_queue.hpp"
#include "services/tool_error.hpp"

namespace scheduler::services::release {

struct Caller {
  std::string_view session_id;
  std::string_view execution_id;
};

// Returns how many sessions the cascade ended (0 when another actor ended
// them first). Refusals: "session not found: {}", "session does not belong
// to this execution", "session is not a child of this session", "session is
// already in terminal state '{}'". Failures: storage errors by their display
// text; sessions ended before a failure stay ended.
boost::asio::awaitable<ToolResult<std::uint64_t>> release(const db::DbPool& db, const queue::TaskQueue& queue,
                                                          const app::EventSender& events, const Caller& caller,
                                                          std::string target_session_id);

}  // namespace scheduler::services::release
