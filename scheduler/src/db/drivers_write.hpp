#pragma once

// The drivers API's own statements: the listing, the platform lookup and the
// writes. The read of one driver lives in db/drivers.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/drivers.hpp"
#include "db/write_outcome.hpp"
#include "support/error.hpp"

namespace scheduler::db::drivers_write {

// Every driver, ordered by name. Database "list drivers failed: {}"; a row
// that does not decode fails the whole listing.
Result<std::vector<Driver>> list(Conn& c);

// Whether a driver serves `platform`. A lookup that fails counts as "no":
// the platform's unique index still refuses a second driver at insert.
bool platform_taken(Conn& c, std::string_view platform);

struct NewDriver {
  std::string id;
  std::string name;
  std::string platform;
  std::string config;  // compact JSON text of an object
};

// Done, or Duplicate when the name or the platform is taken. Other failures:
// Database "create driver failed: {}".
Result<WriteOutcome> insert(Conn& c, const NewDriver& driver);

// Sets the given columns and moves updated_at. With neither given nothing
// runs and the answer is Done. Duplicate when the new name is taken, NotFound
// when no driver has the id; other failures Database "update driver failed: {}".
Result<WriteOutcome> update(Conn& c, std::string_view id, const std::optional<std::string>& name,
                            const std::optional<std::string>& config);

// Agent rows naming the driver, soft-deleted ones included (they keep their
// reference). Database "count agents by driver failed: {}".
Result<std::int64_t> count_agents(Conn& c, std::string_view id);

// Deletes the driver; false when there was none. Database "delete driver failed: {}".
Result<bool> remove(Conn& c, std::string_view id);

}  // namespace scheduler::db::drivers_write
