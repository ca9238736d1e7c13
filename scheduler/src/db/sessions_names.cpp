/*
 * Counts a session's ancestors inside its execution with one recursive query, turning a failed
 * fetch or an unreadable depth column into a Database error.
 */
#include "db/sessions_names.hpp"

#include <fmt/format.h>

namespace scheduler::db::sessions {

namespace {

// The anchor row is level 0 and each step adds the parent while the previous level is below 11, so
// 11 is the deepest level reached; with no anchor row MAX is NULL and COALESCE gives 0.
constexpr std::string_view kDepthSql =
    "WITH RECURSIVE ancestors(id, parent_session_id, lvl) AS (SELECT id, parent_session_id, 0 FROM sessions "
    "WHERE id = ? AND execution_id = ? UNION ALL SELECT s.id, s.parent_session_id, a.lvl + 1 FROM sessions s "
    "JOIN ancestors a ON s.id = a.parent_session_id WHERE s.execution_id = ? AND a.lvl < 11 ) "
    "SELECT COALESCE(MAX(lvl), 0) as depth FROM ancestors";

}  // namespace

Result<std::int64_t> compute_depth(Conn& c, std::string_view session_id, std::string_view execution_id) {
  // execution_id is bound twice, once for the anchor row and once for every climbing step.
  auto row = c.fetch_one(kDepthSql, {session_id, execution_id, execution_id});
  if (!row) return fail(ApiError::database(fmt::format("compute depth failed: {}", row.error().message)));
  auto depth = row->i64("depth");
  if (!depth) return fail(ApiError::database(fmt::format("compute depth failed: {}", depth.error().message)));
  return *depth;
}

}  // namespace scheduler::db::sessions
