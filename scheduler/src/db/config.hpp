#pragma once

// Configuration entries (table config): the row record, its decoder and the
// read of one entry by name. The configuration API issues its own listing and
// writes.

#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::config {

struct ConfigEntry {
  std::string name;
  std::string value;
  support::UtcTime created_at{};
  support::UtcTime updated_at{};
};

// Decodes a row holding name, value, created_at and updated_at. A timestamp
// that does not parse is Database "parse created_at timestamp failed: {}" (or
// updated_at); created_at is checked first.
Result<ConfigEntry> config_from_row(const Row& row);

// The entry with this name. NotFound "config not found: {name}"; another
// failure Database "fetch config failed: {}".
Result<ConfigEntry> get(Conn& c, std::string_view name);

}  // namespace scheduler::db::config

namespace scheduler::db {
using config::ConfigEntry;
}  // namespace scheduler::db
