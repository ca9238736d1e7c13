#pragma once

// Projects: the row record, its decoder and the read of one live project. The
// projects API issues its listing, insert, update and soft delete itself.

#include <string>
#include <string_view>

#include "db/conn.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace scheduler::db::projects {

struct Project {
  std::string id;
  std::string name;
  std::string path;
  std::string settings;  // JSON text
  support::UtcTime created_at{};
  support::UtcTime updated_at{};
};

// Decodes a row holding id, name, path, settings, created_at and updated_at.
Result<Project> project_from_row(const Row& row);

// The live project with this id. A missing or soft-deleted project is NotFound
// "project not found: {id}"; another failure Database "fetch project failed: {}".
Result<Project> get_by_id(Conn& c, std::string_view id);

}  // namespace scheduler::db::projects

namespace scheduler::db {
using projects::Project;
}  // namespace scheduler::db
