/*
 * Serves the HTTP handlers for the agent catalogue and the router that binds them under
 * /api/agents. Each handler first decodes the path or body and checks what it can without the
 * database, so a bad request never leases a connection. It then runs one lambda through
 * state.db.run, which does the lookups, the write and a re-read of the stored row on that one
 * leased connection. Failures travel as Result values and are turned into responses by answer or
 * app::into_response. agent_to_response turns a stored row into the response record, parsing the
 * stored JSON texts back into documents.
 */
#include "api/agents.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/catalogue_rules.hpp"
#include "api/records/catalogue.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/agents_write.hpp"
#include "db/drivers.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

namespace scheduler::api::agents {

namespace asio = boost::asio;
using catalogue::IdPath;

namespace {

// Log target for the warnings agent_to_response writes.
constexpr std::string_view kTarget = "scheduler::api::agents";

ApiError config_not_object() { return ApiError::validation_failed("config must be a JSON object"); }

ApiError name_taken(std::string_view name) {
  return ApiError::conflict(fmt::format("agent name already exists: {}", name));
}

ApiError agent_not_found(std::string_view id) { return ApiError::not_found(fmt::format("agent not found: {}", id)); }

// Shared ending for get (200), create (201) and update (200): a failed Result becomes its error
// response, and a row becomes the given status with the agent as JSON.
app::Response answer(Result<db::Agent> agent, int status) {
  if (!agent) return app::into_response(agent.error());
  return app::Response::json(status, to_json_text(agent_to_response(std::move(*agent))));
}

// A clearable text of the request as the repository takes it.
std::optional<std::optional<std::string>> change_of(const app::decode::Clearable<std::string>& field) {
  // Three outcomes for the repository: outer nullopt leaves the column alone, an inner empty
  // optional sets it to null, and an inner value replaces it. For example, a cleared description
  // gives optional{nullopt}, and "abc" gives optional{"abc"}.
  if (field.unchanged()) return std::nullopt;
  if (field.cleared()) return std::optional<std::string>{};
  return std::optional<std::string>{field.value()};
}

}  // namespace

AgentResponse agent_to_response(db::Agent agent) {
  AgentResponse r;
  // A stored config that fails to parse does not fail the request; the agent is still answered,
  // with an empty object in its place.
  auto config = catalogue::parse_stored_json(agent.config);
  if (config) {
    r.config = std::move(*config);
  } else {
    log::warn(kTarget, "invalid JSON in agent config, falling back to {}",
              {{"agent_id", agent.id}, {"error", config.error()}});
    r.config = nlohmann::json::object();
  }
  // With no stored sandbox configuration, r.sandbox_config is left as constructed; only a stored
  // text that fails to parse becomes JSON null.
  if (agent.sandbox_config) {
    auto sandbox = catalogue::parse_stored_json(*agent.sandbox_config);
    if (sandbox) {
      r.sandbox_config = std::move(*sandbox);
    } else {
      log::warn(kTarget, "invalid JSON in agent sandbox_config", {{"agent_id", agent.id}, {"error", sandbox.error()}});
      r.sandbox_config = nlohmann::json();  // written as null
    }
  }
  // The fields are moved only after both parses, because the warnings above still read agent.id.
  r.id = std::move(agent.id);
  r.name = std::move(agent.name);
  r.description = std::move(agent.description);
  r.agent_type = std::move(agent.agent_type);
  r.driver_id = std::move(agent.driver_id);
  r.system_prompt = std::move(agent.system_prompt);
  r.enabled = agent.enabled;
  r.created_at = format_timestamp(agent.created_at);
  r.updated_at = format_timestamp(agent.updated_at);
  return r;
}

Result<void> check_description(std::string_view description) {
  // size() counts bytes, so 1000 bytes passes and 1001 fails, even when those bytes are fewer
  // characters.
  if (description.size() > kMaxDescriptionBytes) {
    return fail(ApiError::validation_failed("description must be max 1000 chars"));
  }
  return {};
}

asio::awaitable<app::Response> list_agents(const app::AppState& state, app::Request&) {
  // The lambda leases a connection only for the read; the conversion below runs after it is
  // released.
  auto agents = co_await state.db.run([](db::Conn& c) { return db::agents_write::list_live(c); });
  if (!agents) co_return app::into_response(agents.error());
  std::vector<AgentResponse> out;
  out.reserve(agents->size());
  for (db::Agent& a : *agents) out.push_back(agent_to_response(std::move(a)));
  co_return app::Response::json(200, to_json_text(out));
}

asio::awaitable<app::Response> get_agent(const app::AppState& state, app::Request& request) {
  // A path that does not decode is answered with the decoder's own error response, not through
  // into_response.
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto agent = co_await state.db.run([&](db::Conn& c) { return db::agents::get_by_id(c, path->id); });
  co_return answer(std::move(agent), 200);
}

asio::awaitable<app::Response> create_agent(const app::AppState& state, app::Request& request) {
  auto body = app::decode::decode_json<CreateAgentRequest>(request);
  if (!body) co_return body.error().to_response();
  const CreateAgentRequest& req = *body;

  // The trimmed form is the one stored, so "  build  " is saved as "build".
  auto name = catalogue::checked_name(req.name);
  if (!name) co_return app::into_response(name.error());
  // The description is optional; it is checked only when given, and before the database is
  // reached.
  if (req.description) {
    if (auto checked = check_description(*req.description); !checked) co_return app::into_response(checked.error());
  }

  // The driver lookup, the insert and the re-read share one leased connection.
  auto created = co_await state.db.run([&](db::Conn& c) -> Result<db::Agent> {
    auto driver = db::drivers::get_by_id(c, req.driver_id);
    if (!driver) {
      // The driver is part of the request, not the addressed resource: 400.
      if (driver.error().kind() == ApiError::Kind::NotFound) {
        return fail(ApiError::validation_failed(fmt::format("driver not found: {}", req.driver_id)));
      }
      return fail(std::move(driver).error());
    }
    // This check comes after the driver lookup, so a request with both an unknown driver and a
    // non-object config is answered with the driver error.
    if (!req.config.is_object()) return fail(config_not_object());

    // agent_type is copied from the driver's platform rather than taken from the request, and the
    // id is a fresh random UUID.
    db::agents_write::NewAgent agent{
        .id = support::new_uuid_v4(),
        .name = *name,
        .description = req.description,
        .agent_type = driver->platform,
        .driver_id = driver->id,
        .config = catalogue::compact_json(req.config),
        .sandbox_config = req.sandbox_config ? std::optional(catalogue::compact_json(*req.sandbox_config))
                                             : std::nullopt,
        .system_prompt = req.system_prompt,
    };
    // A Duplicate outcome on insert is answered as 409, naming the trimmed name.
    auto outcome = db::agents_write::insert(c, agent);
    if (!outcome) return fail(std::move(outcome).error());
    if (*outcome == db::WriteOutcome::Duplicate) return fail(name_taken(*name));
    // The re-read returns the row as stored, including the timestamps the insert does not pass in.
    return db::agents::get_by_id(c, agent.id);
  });
  co_return answer(std::move(created), 201);
}

asio::awaitable<app::Response> update_agent(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<UpdateAgentRequest>(request);
  if (!body) co_return body.error().to_response();
  const UpdateAgentRequest& req = *body;

  // Any driver_id in the body is refused, even one equal to the agent's current driver.
  if (req.driver_id) co_return app::into_response(ApiError::validation_failed("driver_id is immutable"));
  db::agents_write::AgentChanges changes;
  // A name left out of the body stays absent in changes, so the column is not touched.
  if (req.name) {
    auto checked = catalogue::checked_name(*req.name);
    if (!checked) co_return app::into_response(checked.error());
    changes.name = std::move(*checked);
  }
  if (req.config) {
    // Creation only stores objects and the workers read the agent's settings
    // from the object's members, so an update keeps it one.
    if (!req.config->is_object()) co_return app::into_response(config_not_object());
    changes.config = catalogue::compact_json(*req.config);
  }
  // sandbox_config is not passed through change_of because a given value must first be compacted
  // to the stored JSON form.
  changes.description = change_of(req.description);
  if (req.sandbox_config.cleared()) {
    changes.sandbox_config = std::optional<std::string>{};
  } else if (req.sandbox_config.is_set()) {
    changes.sandbox_config = std::optional(catalogue::compact_json(req.sandbox_config.value()));
  }
  // enabled is passed on as it was decoded.
  changes.enabled = req.enabled;
  changes.system_prompt = change_of(req.system_prompt);

  auto updated = co_await state.db.run([&](db::Conn& c) -> Result<db::Agent> {
    // All checks on the body are done by now; only the write, its outcome and the re-read remain.
    auto outcome = db::agents_write::update(c, path->id, changes);
    if (!outcome) return fail(std::move(outcome).error());
    // Only a new name can clash.
    if (*outcome == db::WriteOutcome::Duplicate) return fail(name_taken(changes.name.value_or("")));
    if (*outcome == db::WriteOutcome::NotFound) return fail(agent_not_found(path->id));
    // Re-read on the same connection, so the response shows the new updated_at.
    return db::agents::get_by_id(c, path->id);
  });
  co_return answer(std::move(updated), 200);
}

asio::awaitable<app::Response> delete_agent(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<IdPath>(request.params);
  if (!path) co_return path.error().to_response();

  auto deleted = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    // The session count comes first, so a busy agent gets 409 with its count, for example "agent
    // has 2 active session(s)", and is left untouched.
    auto active = db::agents_write::count_active_sessions(c, path->id);
    if (!active) return fail(std::move(active).error());
    if (*active > 0) return fail(ApiError::conflict(fmt::format("agent has {} active session(s)", *active)));
    auto removed = db::agents_write::soft_delete(c, path->id);
    if (!removed) return fail(std::move(removed).error());
    // A soft delete that reports no row changed is answered as 404.
    if (!*removed) return fail(agent_not_found(path->id));
    return {};
  });
  if (!deleted) co_return app::into_response(deleted.error());
  // Success has no body.
  co_return app::Response::empty(204);
}

// Each path and method pair maps to one handler defined above.
app::Router router() {
  app::Router r;
  r.get("/api/agents", list_agents);
  r.post("/api/agents", create_agent);
  r.get("/api/agents/{id}", get_agent);
  r.patch("/api/agents/{id}", update_agent);
  r.del("/api/agents/{id}", delete_agent);
  return r;
}

}  // namespace scheduler::api::agents
