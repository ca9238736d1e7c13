/*
 * Serves project create, read, update and delete under /api/projects, and mounts the pool handlers
 * from project_pool on the same router. A client's path is trimmed, required to be absolute,
 * resolved to its canonical form and checked to be a directory off the async thread through
 * run_blocking. Building each response also runs there, because project_to_response checks the
 * file system for is_git. Creating a project inserts it, reads it back and seeds its pool with
 * every live enabled agent in one database closure. A path that another live project already uses
 * is allowed but adds a warning to the reply.
 */
#include "api/projects.hpp"

#include <cstddef>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/catalogue_rules.hpp"
#include "api/project_pool.hpp"
#include "api/records/catalogue.hpp"
#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/project_agents.hpp"
#include "db/projects_write.hpp"
#include "support/blocking.hpp"
#include "support/log.hpp"
#include "support/trim.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace scheduler::api::projects {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "scheduler::api::projects";

// The stored path is a key of an index, and PostgreSQL refuses an index entry
// beyond about 2.7 KB; half the system's own path limit stays well inside.
constexpr std::size_t kMaxPathBytes = 2048;

// A project's directory holds a repository of its own when `.git` is a
// directory; a linked worktree's `.git` file does not count.
bool has_git_directory(std::string_view path) {
  // The file-system calls read a path up to its first NUL byte.
  if (path.find('\0') != std::string_view::npos) return false;
  // The error_code overload reports a failure instead of throwing. A failure, such as an
  // unreadable directory, counts as no repository.
  std::error_code ec;
  return fs::is_directory(fs::path(path) / ".git", ec);
}

// Puts every live, enabled agent into the new project's pool. A pair that
// cannot be added is logged and skipped; only a failed listing fails.
Result<void> seed_pool(db::Conn& c, const std::string& project_id) {
  // Agents come from projects_write's live listing and are filtered on enabled here.
  auto agents = db::projects_write::list_live_agents(c);
  if (!agents) return fail(std::move(agents).error());
  for (const auto& agent : *agents) {
    if (!agent.enabled) continue;
    // A failed add is only logged with the project, agent and error. One bad pair therefore leaves
    // the project created with a partial pool.
    if (auto added = db::project_agents::add(c, project_id, agent.id); !added) {
      log::warn(kLogTarget, "failed to seed agent into project pool",
                {{"project_id", project_id}, {"agent_id", agent.id}, {"error", added.error().display()}});
    }
  }
  return {};
}

}  // namespace

// Stored settings that fail to parse become an empty object rather than an error. is_git is
// computed before the path is moved into the response. Only create_project passes a warning.
ProjectResponse project_to_response(db::Project project, std::optional<std::string> warning) {
  auto settings = catalogue::parse_stored_json(project.settings);
  const bool is_git = has_git_directory(project.path);
  return ProjectResponse{
      .id = std::move(project.id),
      .name = std::move(project.name),
      .path = std::move(project.path),
      .settings = settings ? std::move(*settings) : nlohmann::json::object(),
      .is_git = is_git,
      .created_at = format_timestamp(project.created_at),
      .updated_at = format_timestamp(project.updated_at),
      .warning = std::move(warning),
  };
}

// Every member is always written in this order, except warning, which is written only when
// present.
void write_json(support::JsonWriter& w, const ProjectResponse& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("name");
  w.string(r.name);
  w.key("path");
  w.string(r.path);
  w.key("settings");
  w.value(r.settings);
  w.key("is_git");
  w.boolean(r.is_git);
  w.key("created_at");
  w.string(r.created_at);
  w.key("updated_at");
  w.string(r.updated_at);
  if (r.warning) {
    w.key("warning");
    w.string(*r.warning);
  }
  w.end_object();
}

Result<std::string> resolve_project_path(std::string_view requested) {
  // Unicode space is trimmed first, so the checks and the error messages use the trimmed text.
  // Example: "  /srv/app " is checked as "/srv/app", and "srv/app" fails as not absolute.
  const std::string_view trimmed = support::trim_unicode_space(requested);
  if (trimmed.empty() || trimmed.front() != '/') {
    return fail(ApiError::validation_failed(fmt::format("path must be absolute: {}", trimmed)));
  }
  auto does_not_exist = [&] {
    return fail(ApiError::validation_failed(fmt::format("path does not exist: {}", trimmed)));
  };
  // The file-system calls would read the path only up to a NUL byte and so
  // check another directory than the one named.
  if (trimmed.find('\0') != std::string_view::npos) return does_not_exist();
  std::error_code ec;
  // canonical resolves symlinks and the . and .. components, and it fails when the path does not
  // exist. That failure answers "path does not exist".
  const fs::path canonical = fs::canonical(fs::path(trimmed), ec);
  if (ec) return does_not_exist();
  // When is_directory fails through ec it returns false, so that case also answers "not a
  // directory".
  if (!fs::is_directory(canonical, ec)) {
    return fail(ApiError::validation_failed(fmt::format("path is not a directory: {}", trimmed)));
  }
  // The native path bytes are converted to UTF-8 lossily, so a path that is not valid UTF-8 is
  // stored in a changed form. The byte limit applies to the converted string.
  std::string resolved = support::utf8_lossy(canonical.native());
  if (resolved.size() > kMaxPathBytes) {
    return fail(ApiError::validation_failed(fmt::format("path must be at most {} bytes", kMaxPathBytes)));
  }
  return resolved;
}

asio::awaitable<app::Response> list_projects(const app::AppState& state, app::Request&) {
  // Lists live projects only. The conversion then runs on the blocking pool because each project
  // checks the file system.
  auto projects = co_await state.db.run([](db::Conn& c) { return db::projects_write::list_live(c); });
  if (!projects) co_return app::into_response(projects.error());
  auto responses = co_await support::run_blocking([&] {
    std::vector<ProjectResponse> out;
    out.reserve(projects->size());
    for (auto& project : *projects) out.push_back(project_to_response(std::move(project)));
    return out;
  });
  co_return app::Response::json(200, to_json_text(responses));
}

asio::awaitable<app::Response> create_project(const app::AppState& state, app::Request& request) {
  auto body = app::decode::decode_json<CreateProjectRequest>(request);
  if (!body) co_return body.error().to_response();
  // The name is checked before the path, so a bad name fails without touching the file system.
  auto name = catalogue::checked_name(body->name);
  if (!name) co_return app::into_response(name.error());
  auto path = co_await support::run_blocking([&] { return resolve_project_path(body->path); });
  if (!path) co_return app::into_response(path.error());

  // The id is made before the database call so the closure can insert the row and read it back by
  // that id.
  const std::string id = support::new_uuid_v4();
  std::optional<std::string> warning;
  auto created = co_await state.db.run([&](db::Conn& c) -> Result<db::Project> {
    // The count runs before the insert, so the new row never counts itself. Another live project
    // at the same canonical path only sets the warning.
    auto others = db::projects_write::count_live_by_path(c, *path);
    if (!others) return fail(std::move(others).error());
    if (*others > 0) warning = "Another project already uses this path";
    // Settings start as the empty JSON object text.
    if (auto inserted = db::projects_write::insert(c, id, *name, *path, "{}"); !inserted) {
      return fail(std::move(inserted).error());
    }
    auto project = db::projects::get_by_id(c, id);
    if (!project) return project;
    // seed_pool fails only when listing the agents fails. Failed single adds do not fail the
    // creation.
    if (auto seeded = seed_pool(c, id); !seeded) return fail(std::move(seeded).error());
    return project;
  });
  if (!created) co_return app::into_response(created.error());

  auto response =
      co_await support::run_blocking([&] { return project_to_response(std::move(*created), std::move(warning)); });
  co_return app::Response::json(201, to_json_text(response));
}

asio::awaitable<app::Response> get_project(const app::AppState& state, app::Request& request) {
  auto id = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!id) co_return id.error().to_response();
  auto project = co_await state.db.run([&](db::Conn& c) { return db::projects::get_by_id(c, id->id); });
  if (!project) co_return app::into_response(project.error());
  auto response = co_await support::run_blocking([&] { return project_to_response(std::move(*project)); });
  co_return app::Response::json(200, to_json_text(response));
}

asio::awaitable<app::Response> update_project(const app::AppState& state, app::Request& request) {
  auto id = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!id) co_return id.error().to_response();
  auto body = app::decode::decode_json<UpdateProjectRequest>(request);
  if (!body) co_return body.error().to_response();

  // Only the fields present in the body are set in changes. The name and path are validated first,
  // so any refusal answers before the database is touched.
  db::projects_write::ProjectChanges changes;
  if (body->name) {
    auto name = catalogue::checked_name(*body->name);
    if (!name) co_return app::into_response(name.error());
    changes.name = std::move(*name);
  }
  if (body->path) {
    auto path = co_await support::run_blocking([&] { return resolve_project_path(*body->path); });
    if (!path) co_return app::into_response(path.error());
    changes.path = std::move(*path);
  }
  // Settings are stored as compact JSON text and are not checked further here.
  if (body->settings) changes.settings = catalogue::compact_json(*body->settings);

  auto project = co_await state.db.run([&](db::Conn& c) -> Result<db::Project> {
    if (auto updated = db::projects_write::update(c, id->id, changes); !updated)
      return fail(std::move(updated).error());
    // The project is read back after the update, so the reply shows the stored row rather than the
    // request.
    return db::projects::get_by_id(c, id->id);
  });
  if (!project) co_return app::into_response(project.error());
  auto response = co_await support::run_blocking([&] { return project_to_response(std::move(*project)); });
  co_return app::Response::json(200, to_json_text(response));
}

asio::awaitable<app::Response> delete_project(const app::AppState& state, app::Request& request) {
  auto id = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!id) co_return id.error().to_response();
  // Deletion goes through soft_delete and answers an empty 204 on success.
  auto deleted = co_await state.db.run([&](db::Conn& c) { return db::projects_write::soft_delete(c, id->id); });
  if (!deleted) co_return app::into_response(deleted.error());
  co_return app::Response::empty(204);
}

// Registers the project routes together with the pool routes, whose handlers are declared in
// project_pool.
app::Router router() {
  app::Router r;
  r.get("/api/projects", list_projects);
  r.post("/api/projects", create_project);
  r.get("/api/projects/{id}", get_project);
  r.patch("/api/projects/{id}", update_project);
  r.del("/api/projects/{id}", delete_project);
  r.get("/api/projects/{id}/agents", list_project_agents);
  r.post("/api/projects/{id}/agents", add_project_agent);
  r.del("/api/projects/{id}/agents/{agent_id}", remove_project_agent);
  r.get("/api/projects/{id}/mcp-servers", list_project_mcp_servers);
  r.post("/api/projects/{id}/mcp-servers", add_project_mcp_server);
  r.del("/api/projects/{id}/mcp-servers/{mcp_server_id}", remove_project_mcp_server);
  return r;
}

}  // namespace scheduler::api::projects
