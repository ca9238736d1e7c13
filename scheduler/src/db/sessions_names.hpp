#pragma once

// Session reads of the naming and prompting code.

#include <cstdint>
#include <string_view>

#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::sessions {

// The number of ancestors of the session within the execution: 0 for a root,
// and for an id that is not a session of that execution. The climb stays inside
// the execution and stops at 11 levels, so a cycle of parent links ends too.
// Failure: Database "compute depth failed: {}".
Result<std::int64_t> compute_depth(Conn& c, std::string_view session_id, std::string_view execution_id);

}  // namespace scheduler::db::sessions
