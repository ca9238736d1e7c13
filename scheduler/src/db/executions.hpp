#pragma once

// Executions: the row record, its decoder, the read of one execution and the
// compare-and-set status write through which execution status changes go.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "db/status.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::executions {

using db::CasOutcome;

struct Execution {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_execution_id;
  std::string context_id;
  std::string status;
  std::optional<std::string> title;
  std::string metadata;  // JSON text
  std::int64_t max_depth = 0;
  std::int64_t max_width = 0;
  support::UtcTime created_at{};
  support::UtcTime updated_at{};
  std::optional<support::UtcTime> completed_at;
};

// Decodes a row holding every column of Execution by name (the timestamps as
// RFC 3339 text). A required timestamp that does not parse is Database
// "parse {column} failed: {}"; an optional one that does not parse is empty.
Result<Execution> execution_from_row(const Row& row);

// The execution with this id: NotFound "execution not found: {id}", or Database
// "fetch execution failed: {}".
Result<Execution> get_by_id(Conn& c, std::string_view id);

// Moves the execution to `new_status` only while its status is one of
// `expected`. A terminal new status stamps completed_at; any other leaves it as
// it was. An empty `expected` is ValidationFailed and runs nothing.
Result<CasOutcome> update_status_cas(Conn& c, std::string_view id, std::string_view new_status,
                                     std::span<const std::string_view> expected);
inline Result<CasOutcome> update_status_cas(Conn& c, std::string_view id, std::string_view new_status,
                                            std::initializer_list<std::string_view> expected) {
  return update_status_cas(c, id, new_status, std::span<const std::string_view>(expected.begin(), expected.size()));
}

}  // namespace scheduler::db::executions

namespace scheduler::db {
using executions::Execution;
}  // namespace scheduler::db
