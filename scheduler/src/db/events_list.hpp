#pragma once

// The whole stored event log of one execution, as the executions API lists it.

#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/events.hpp"
#include "support/error.hpp"

namespace scheduler::db::events {

// Every event of the execution in id order (the order of writing).
// Database "list events failed: {}".
Result<std::vector<Event>> list_by_execution(Conn& c, std::string_view execution_id);

}  // namespace scheduler::db::events
