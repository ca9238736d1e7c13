/*
 * Handles a project's agent pool and its MCP server attachments. Each handler decodes its path,
 * and its body where there is one. It then runs one database closure that first confirms the
 * project through check_project and only then reads or writes. A missing project therefore answers
 * with that lookup's error before any other check. Writes answer an empty 204 on success and
 * listings answer 200 with JSON. Adding an agent also requires that the agent exists and is
 * enabled, and attaching a server requires that the server exists.
 */
#include "api/project_pool.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/catalogue_rules.hpp"
#include "api/records/catalogue.hpp"
#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/agents.hpp"
#include "db/mcp_servers.hpp"
#include "db/project_agents.hpp"
#include "db/project_mcp_servers.hpp"
#include "db/projects.hpp"
#include "db/projects_write.hpp"
#include "support/json_writer.hpp"

namespace scheduler::api::projects {

namespace asio = boost::asio;

namespace {

// Path parameters of DELETE .../agents/{agent_id}. The descriptor maps each field to its route
// parameter name for decode_path.
struct PoolAgentPath {
  std::string id;
  std::string agent_id;

  // Built once as function-local constexpr statics, so the returned reference stays valid for the
  // whole program.
  static const app::decode::RecordDesc& record() {
    static constexpr app::decode::FieldDesc fields[] = {
        app::decode::field<&PoolAgentPath::id>("id"),
        app::decode::field<&PoolAgentPath::agent_id>("agent_id"),
    };
    static constexpr app::decode::RecordDesc desc{"PoolAgentPath", fields};
    return desc;
  }
};

// Path parameters of DELETE .../mcp-servers/{mcp_server_id}, decoded the same way as
// PoolAgentPath.
struct AttachmentPath {
  std::string id;
  std::string mcp_server_id;

  static const app::decode::RecordDesc& record() {
    static constexpr app::decode::FieldDesc fields[] = {
        app::decode::field<&AttachmentPath::id>("id"),
        app::decode::field<&AttachmentPath::mcp_server_id>("mcp_server_id"),
    };
    static constexpr app::decode::RecordDesc desc{"AttachmentPath", fields};
    return desc;
  }
};

// Every route of the pool first makes sure the project is live.
Result<void> check_project(db::Conn& c, std::string_view project_id) {
  // Only whether the lookup succeeds matters; the project record itself is dropped.
  auto project = db::projects::get_by_id(c, project_id);
  if (!project) return fail(std::move(project).error());
  return {};
}

// Writes each attachment as {mcp_server_id, name, transport_type, config}, with config inserted as
// a JSON value rather than a string, in the order the listing returned.
std::string attachments_json(const std::vector<db::ProjectMcpServer>& servers) {
  support::JsonWriter w;
  w.begin_array();
  for (const auto& s : servers) {
    w.begin_object();
    w.key("mcp_server_id");
    w.string(s.mcp_server_id);
    w.key("name");
    w.string(s.name);
    w.key("transport_type");
    w.string(s.transport_type);
    w.key("config");
    w.value(s.config);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

// Shared ending of the four write routes: the failure's response, or an empty 204.
app::Response no_content(const Result<void>& done) {
  if (!done) return app::into_response(done.error());
  return app::Response::empty(204);
}

}  // namespace

asio::awaitable<app::Response> list_project_agents(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto agents = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<ProjectAgent>> {
    // The void failure is wrapped again with fail because this closure returns a list result,
    // unlike the write closures that return it directly.
    if (auto live = check_project(c, path->id); !live) return fail(std::move(live).error());
    return db::project_agents::list_for_project(c, path->id);
  });
  if (!agents) co_return app::into_response(agents.error());
  co_return app::Response::json(200, to_json_text(*agents));
}

asio::awaitable<app::Response> add_project_agent(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<AddProjectAgentRequest>(request);
  if (!body) co_return body.error().to_response();
  auto added = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    // Returned as it is, because this closure's result type is also Result<void>.
    if (auto live = check_project(c, path->id); !live) return live;
    auto agent = db::agents::get_by_id(c, body->agent_id);
    if (!agent) return fail(std::move(agent).error());
    // An agent that exists but is disabled is refused with validation_failed, which names the
    // requested agent id.
    if (!agent->enabled) return fail(ApiError::validation_failed("agent is disabled: " + body->agent_id));
    return db::project_agents::add(c, path->id, body->agent_id);
  });
  co_return no_content(added);
}

asio::awaitable<app::Response> remove_project_agent(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<PoolAgentPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto removed = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    if (auto live = check_project(c, path->id); !live) return live;
    // Removal goes through projects_write, although adding goes through project_agents.
    return db::projects_write::remove_agent(c, path->id, path->agent_id);
  });
  co_return no_content(removed);
}

asio::awaitable<app::Response> list_project_mcp_servers(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto servers = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<db::ProjectMcpServer>> {
    if (auto live = check_project(c, path->id); !live) return fail(std::move(live).error());
    return db::project_mcp_servers::list_for_project(c, path->id);
  });
  if (!servers) co_return app::into_response(servers.error());
  co_return app::Response::json(200, attachments_json(*servers));
}

asio::awaitable<app::Response> add_project_mcp_server(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<AddProjectMcpServerRequest>(request);
  if (!body) co_return body.error().to_response();
  auto attached = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    if (auto live = check_project(c, path->id); !live) return live;
    // Only the server's existence is checked; its record is not used after this.
    if (auto server = db::mcp_servers::get_by_id(c, body->mcp_server_id); !server) {
      return fail(std::move(server).error());
    }
    return db::projects_write::attach_mcp_server(c, path->id, body->mcp_server_id);
  });
  co_return no_content(attached);
}

asio::awaitable<app::Response> remove_project_mcp_server(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<AttachmentPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto detached = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    if (auto live = check_project(c, path->id); !live) return live;
    // Detaching likewise checks the project first, and the outcome of the detach itself decides
    // the reply.
    return db::projects_write::detach_mcp_server(c, path->id, path->mcp_server_id);
  });
  co_return no_content(detached);
}

}  // namespace scheduler::api::projects
