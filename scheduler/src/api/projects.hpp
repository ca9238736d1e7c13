#pragma once

// Projects: named working directories on this machine in which agents work.
// Deleted softly; a deleted project is invisible to every route here.
//
//   GET    /api/projects                 200, live projects, newest first
//   POST   /api/projects                 201 (seeds the agent pool)
//   GET    /api/projects/{id}            200
//   PATCH  /api/projects/{id}            200
//   DELETE /api/projects/{id}            204
// and the pool and attachment routes of api/project_pool.hpp.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/http.hpp"
#include "app/router.hpp"
#include "db/projects.hpp"
#include "support/error.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::projects {

// One project as answered; keys in this order.
struct ProjectResponse {
  std::string id;
  std::string name;
  std::string path;
  nlohmann::json settings;  // {} when the stored text is not JSON
  bool is_git = false;
  std::string created_at;  // "2025-03-01T10:20:30+00:00"
  std::string updated_at;
  std::optional<std::string> warning;  // left out when absent
};

// Builds the answer for a project. Looks at the file system (whether the
// project's directory holds a `.git` directory): call it off the I/O threads.
ProjectResponse project_to_response(db::Project project, std::optional<std::string> warning = std::nullopt);
void write_json(support::JsonWriter& w, const ProjectResponse& r);

// The canonical form of a requested project directory, as stored: trimmed of
// Unicode white space, absolute, every component existing (links, "." and
// ".." resolved), a directory. ValidationFailed "path must be absolute: {}",
// "path does not exist: {}" or "path is not a directory: {}", quoting the
// trimmed request, and "path must be at most 2048 bytes" for a longer
// canonical path. Bytes of the canonical path that are not UTF-8 become
// U+FFFD. Blocking: call it off the I/O threads.
Result<std::string> resolve_project_path(std::string_view requested);

boost::asio::awaitable<app::Response> list_projects(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> create_project(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> get_project(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> update_project(const app::AppState& state, app::Request& request);
boost::asio::awaitable<app::Response> delete_project(const app::AppState& state, app::Request& request);

// Every route of the projects area, the pool's and attachments' included.
app::Router router();

}  // namespace scheduler::api::projects
