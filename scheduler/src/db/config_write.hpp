#pragma once

// The configuration API's own statements: the listing and the upsert. The read
// of one entry lives in db/config.hpp.

#include <string_view>
#include <vector>

#include "db/config.hpp"
#include "db/conn.hpp"
#include "support/error.hpp"

namespace scheduler::db::config_write {

// Every entry, ordered by name. Database "list config failed: {}"; an entry
// whose timestamps do not parse fails the whole listing.
Result<std::vector<ConfigEntry>> list(Conn& c);

// Creates the entry or replaces its value; an existing entry keeps its
// created_at and gets a new updated_at. Database "upsert config failed: {}".
Result<void> upsert(Conn& c, std::string_view name, std::string_view value);

}  // namespace scheduler::db::config_write
