#pragma once

// Decoding helpers shared by every row decoder.

#include <optional>
#include <string_view>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::helpers {

// A boolean column: PostgreSQL's boolean, or SQLite's integer (not 0 is true).
// A missing, NULL or otherwise typed column reads as false.
bool get_bool(const Row& row, std::string_view column);

// The error of a single-row fetch: NotFound "{entity} not found: {id}" when no
// row matched, otherwise Database "fetch {entity} failed: {error}".
ApiError map_fetch_error(std::string_view entity, std::string_view id, DbError error);

// A text column holding an RFC 3339 timestamp (any offset), in UTC. A value
// that does not parse gives Database "parse {column} failed: {reason}".
Result<support::UtcTime> parse_timestamp(const Row& row, std::string_view column);

// The same for a column that may be NULL; NULL and unparsable text give nothing.
std::optional<support::UtcTime> parse_optional_timestamp(const Row& row, std::string_view column);

}  // namespace scheduler::db::helpers
