#pragma once

// Writes and listings of executions beyond the single-row read: the insert of a
// new execution, the count of a project's executions that have not ended, and
// the filtered, paged listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/executions.hpp"
#include "support/error.hpp"

namespace scheduler::db::executions {

struct NewExecution {
  std::string_view id;
  std::optional<std::string_view> project_id;
  std::string_view context_id;
  std::optional<std::string_view> title;
  std::int64_t max_depth = 0;
  std::int64_t max_width = 0;
};

// Inserts the execution as "submitted" with empty metadata and no parent
// execution; the database sets created_at and updated_at.
// Database "create execution failed: {}".
Result<void> insert(Conn& c, const NewExecution& execution);

// The project's executions whose status is not "completed", "failed" or
// "canceled". Database "count non-terminal executions failed: {}".
Result<std::int64_t> count_non_terminal_for_project(Conn& c, std::string_view project_id);

struct ListFilter {
  std::optional<std::string_view> project_id;
  std::optional<std::string_view> status;  // compared exactly
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

// Newest first (by created_at; executions of the same second in no fixed
// order). Database "list executions failed: {}".
Result<std::vector<Execution>> list(Conn& c, const ListFilter& filter);

}  // namespace scheduler::db::executions
