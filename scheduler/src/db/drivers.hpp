#pragma once

// Drivers (agent platforms): the row record, its decoder and the read of one
// driver. Drivers are deleted outright; the drivers API issues its own listing,
// insert, update and delete.

#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::drivers {

struct Driver {
  std::string id;
  std::string name;
  std::string platform;
  std::string config;  // JSON text
  support::UtcTime created_at{};
  support::UtcTime updated_at{};
};

// Decodes a row holding id, name, platform, config, created_at and updated_at.
Result<Driver> driver_from_row(const Row& row);

// The driver with this id. NotFound "driver not found: {id}"; another failure
// Database "fetch driver failed: {}".
Result<Driver> get_by_id(Conn& c, std::string_view id);

}  // namespace scheduler::db::drivers

namespace scheduler::db {
using drivers::Driver;
}  // namespace scheduler::db
