/*
 * Ends a child subtree on behalf of a lead and records the release on the lead's session. The
 * target is read in one database run and judged by check_target; refusals and read failures return
 * before anything changes. A second run ends the subtree through the cascade and stores the
 * agent-role release message on the same connection, so the record is only written once the
 * cascade reported no error.
 */
#include "services/release.hpp"

#include <utility>

#include "common/a2a.hpp"
#include "db/sessions.hpp"
#include "db/status.hpp"
#include "services/cascade.hpp"
#include "services/notification.hpp"
#include "support/log.hpp"

namespace scheduler::services::release {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "scheduler::api::mcp_tools";

// Checks run in a fixed order, so a session that is missing, of another execution, or of another
// parent is refused for that reason before its status is looked at; an empty result lets the
// release go on.
ToolResult<void> check_target(const Result<db::Session>& target, const Caller& caller, std::string_view target_id) {
  if (!target) {
    // Only a missing session is the caller's mistake; any other read error is a storage failure.
    if (target.error().kind() == ApiError::Kind::NotFound) {
      return refuse("session not found: " + std::string(target_id));
    }
    return failure(target.error());
  }
  if (target->execution_id != caller.execution_id) return refuse("session does not belong to this execution");
  if (target->parent_session_id != caller.session_id) return refuse("session is not a child of this session");
  if (db::is_terminal_status(target->status)) {
    return refuse("session is already in terminal state '" + target->status + "'");
  }
  return {};
}

}  // namespace

asio::awaitable<ToolResult<std::uint64_t>> release(const db::DbPool& db, const queue::TaskQueue& queue,
                                                   const app::EventSender& events, const Caller& caller,
                                                   std::string target_session_id) {
  // The outer result is the database run itself, the inner one the lookup, so each is turned into
  // a failure or refusal separately.
  auto target = co_await db.run(
      [&](db::Conn& c) -> Result<Result<db::Session>> { return db::sessions::get_by_id(c, target_session_id); });
  if (!target) co_return failure(target.error());
  if (auto checked = check_target(*target, caller, target_session_id); !checked) {
    co_return std::unexpected(std::move(checked).error());
  }

  auto ended = co_await db.run([&](db::Conn& c) -> Result<std::uint64_t> {
    auto outcome = cascade::terminate_subtree_on(c, events, queue, target_session_id, true, false);
    if (outcome.error) return fail(std::move(*outcome.error));
    const nlohmann::json record = common::a2a::build_message(
        common::a2a::kRoleAgent, {common::a2a::build_data_part({{"sessions_terminated", outcome.terminated},
                                                                {"target_session_id", target_session_id},
                                                                {"type", "release"}})});
    auto stored = notification::store_event(c, events, caller.execution_id, caller.session_id, "platform",
                                            notification::compact(record));
    // The subtree has already ended here, so the warning keeps the count and target that the
    // returned failure would otherwise lose.
    if (!stored) {
      log::warn(kLog, "release record not stored after the subtree ended",
                {{"session_id", caller.session_id},
                 {"target_session_id", target_session_id},
                 {"sessions_terminated", outcome.terminated},
                 {"error", stored.error().display()}});
      return fail(std::move(stored).error());
    }
    // May be 0 when every session of the subtree was already terminal.
    return outcome.terminated;
  });
  if (!ended) co_return failure(ended.error());
  co_return *ended;
}

}  // namespace scheduler::services::release
