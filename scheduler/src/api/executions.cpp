/*
 * Serves the execution routes other than cancel and complete: paged listing, creation, detail,
 * event listing, the per-execution agent pool, and session discovery. Each handler first decodes
 * its path, query or body. It then does its reads and writes in one state.db.run call and turns
 * any error into a response with app::into_response. Pool listing and discovery first pass through
 * check_session_token: when a bearer token is present, it must be the id of a session of the same
 * execution. Creation validates the request and its agents, then hands off to the execution
 * service and notifies the event stream.
 */
#include "api/executions.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/catalogue_rules.hpp"
#include "api/records/params.hpp"
#include "api/records/responses.hpp"
#include "api/records/work.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/agents.hpp"
#include "db/events_list.hpp"
#include "db/execution_agents.hpp"
#include "db/executions.hpp"
#include "db/executions_write.hpp"
#include "db/project_agents.hpp"
#include "db/sessions.hpp"
#include "db/sessions_names.hpp"
#include "db/sessions_write.hpp"
#include "services/execution.hpp"
#include "services/messaging.hpp"
#include "services/names.hpp"
#include "support/json_writer.hpp"
#include "support/log.hpp"
#include "support/session_role.hpp"

namespace scheduler::api::executions {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "scheduler::api::executions";

// Page size used when the query gives none, and the largest page allowed; list_executions clamps
// the requested limit between zero and this maximum.
constexpr std::int64_t kDefaultLimit = 50;
constexpr std::int64_t kMaxLimit = 100;

// Path parameters of the pool-removal route, bound by name through the decoder's record
// description.
struct PoolAgentPath {
  std::string id;
  std::string agent_id;

  static const app::decode::RecordDesc& record() {
    static constexpr app::decode::FieldDesc fields[] = {
        app::decode::field<&PoolAgentPath::id>("id"),
        app::decode::field<&PoolAgentPath::agent_id>("agent_id"),
    };
    static constexpr app::decode::RecordDesc desc{"PoolAgentPath", fields};
    return desc;
  }
};

// ---- The session-token check.

bool is_header_text(std::string_view value) {
  // Accepts only tab and printable ASCII (0x20 to 0x7e); any other control byte, or any byte of
  // 0x7f or above, rejects the whole value.
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

// Precondition: value holds at least seven characters, which the caller checks first. The scheme
// is matched case-insensitively, so "Bearer " and "BEARER " both pass, while the trailing space
// must match exactly.
bool has_bearer_scheme(std::string_view value) {
  constexpr std::string_view scheme = "bearer ";
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// The token to check, or nothing when the request passes unchecked. The
// check keeps a running agent inside its own execution; callers without a
// session (the console, an operator's script) send no bearer token at all.
std::optional<std::string> bearer_token(const app::Headers& headers) {
  auto value = headers.find("authorization");
  if (!value) return std::nullopt;
  // Eight is the seven characters of the scheme and its space plus at least one character of
  // token, so the returned token is never empty.
  if (!is_header_text(*value) || value->size() < 8 || !has_bearer_scheme(*value)) return std::nullopt;
  return std::string(value->substr(7));
}

// The token is looked up as a session id. Any failure of that lookup, not only a missing row, is
// answered as unauthorized, and a session belonging to another execution is answered as forbidden.
Result<void> check_token(db::Conn& c, std::string_view token, std::string_view execution_id) {
  auto session = db::sessions::get_by_id(c, token);
  if (!session) return fail(ApiError::unauthorized("invalid session token"));
  if (session->execution_id != execution_id) {
    return fail(ApiError::forbidden("session not authorized for this execution"));
  }
  return {};
}

// ---- Replies.

std::string execution_detail_json(db::Execution execution, std::vector<db::Session> sessions) {
  // The reply holds the execution followed by its sessions, in the order the listing returned
  // them.
  support::JsonWriter w;
  w.begin_object();
  w.key("execution");
  write_json(w, execution_to_response(std::move(execution)));
  w.key("sessions");
  w.begin_array();
  for (auto& s : sessions) write_json(w, sessions::session_to_response(std::move(s)));
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::string created_json(services::execution::CreatedExecution created) {
  support::JsonWriter w;
  w.begin_object();
  w.key("execution");
  write_json(w, execution_to_response(std::move(created.execution)));
  w.key("session_id");
  w.string(created.session_id);
  // The warning key appears only when the service produced a warning; session_id is the session id
  // the service returned.
  if (created.warning) {
    w.key("warning");
    w.string(*created.warning);
  }
  w.end_object();
  return std::move(w).take();
}

// One entry of the discovery reply; role points at a string literal from role_word, so it stays
// valid after the database rows are gone.
struct DiscoverySession {
  std::string session_id;
  std::string hierarchical_name;
  std::string agent_name;
  std::string_view role;
  std::string status;
  std::optional<std::string> parent_name;
};

std::string_view role_word(SessionRole role) {
  switch (role) {
    case SessionRole::RootLead: return "root-lead";
    case SessionRole::SubLead: return "sub-lead";
    case SessionRole::Leaf: return "leaf";
  }
  // This return covers a value outside the three enumerators.
  return "leaf";
}

std::string discovery_json(const std::vector<DiscoverySession>& items) {
  support::JsonWriter w;
  w.begin_array();
  for (const auto& item : items) {
    w.begin_object();
    w.key("session_id");
    w.string(item.session_id);
    w.key("hierarchical_name");
    w.string(item.hierarchical_name);
    w.key("agent_name");
    w.string(item.agent_name);
    w.key("role");
    w.string(item.role);
    w.key("status");
    w.string(item.status);
    w.key("parent_name");
    w.optional_string(item.parent_name);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

// Reads the execution first, so an unknown id fails. It then maps session ids to hierarchical
// names and builds one item per discovery row, computing each row's depth with its own query.
Result<std::vector<DiscoverySession>> discover(db::Conn& c, std::string_view execution_id) {
  auto execution = db::executions::get_by_id(c, execution_id);
  if (!execution) return fail(std::move(execution).error());

  auto names_list = services::messaging::execution_hierarchical_names(c, execution_id);
  if (!names_list) return fail(std::move(names_list).error());
  std::unordered_map<std::string, std::string> names;
  names.reserve(names_list->size());
  // If an id repeats, insert_or_assign keeps the last name given for it.
  for (auto& [id, name] : *names_list) names.insert_or_assign(std::move(id), std::move(name));

  auto rows = db::sessions::list_discovery(c, execution_id);
  if (!rows) return fail(std::move(rows).error());

  std::vector<DiscoverySession> items;
  items.reserve(rows->size());
  for (auto& row : *rows) {
    auto depth = db::sessions::compute_depth(c, row.id, row.execution_id);
    if (!depth) return fail(std::move(depth).error());

    DiscoverySession item;
    auto name = names.find(row.id);
    // A session that has no hierarchical name falls back to its slug.
    item.hierarchical_name = name != names.end() ? name->second : row.slug;
    item.role = role_word(session_role(row.parent_session_id.has_value(), *depth, execution->max_depth));
    if (row.parent_session_id) {
      auto parent = names.find(*row.parent_session_id);
      // A parent whose name is not in the map leaves parent_name unset.
      if (parent != names.end()) item.parent_name = parent->second;
    }
    item.session_id = std::move(row.id);
    item.agent_name = std::move(row.agent_name);
    item.status = std::move(row.status);
    items.push_back(std::move(item));
  }
  return items;
}

// Maps a result that carries no value to 204 with no body, or to the error's response.
app::Response no_content(const Result<void>& done) {
  if (!done) return app::into_response(done.error());
  return app::Response::empty(204);
}

}  // namespace

// Pool listing and discovery are the only routes registered here whose handlers check a session
// token.
app::Router router() {
  app::Router r;
  r.get("/api/executions", list_executions).post("/api/executions", create_execution);
  r.get("/api/executions/{id}", get_execution);
  r.get("/api/executions/{id}/events", list_execution_events);
  r.get("/api/executions/{id}/agents", list_pool_agents).post("/api/executions/{id}/agents", add_pool_agent);
  r.del("/api/executions/{id}/agents/{agent_id}", remove_pool_agent);
  r.get("/api/executions/{id}/sessions", list_discovery_sessions);
  return r;
}

asio::awaitable<Result<void>> check_session_token(const app::AppState& state, std::string_view execution_id,
                                                  const app::Headers& headers) {
  auto token = bearer_token(headers);
  // Without a usable bearer token the check succeeds without touching the database.
  if (!token) co_return Result<void>{};
  auto checked = co_await state.db.run([&](db::Conn& c) { return check_token(c, *token, execution_id); });
  // A connection that could not be leased is a failed read of the session too.
  if (!checked && checked.error().kind() == ApiError::Kind::Database) {
    co_return fail(ApiError::unauthorized("invalid session token"));
  }
  co_return checked;
}

asio::awaitable<app::Response> list_executions(const app::AppState& state, app::Request& request) {
  auto query = app::decode::decode_query<ListExecutionsQuery>(request.query());
  if (!query) co_return query.error().to_response();
  db::executions::ListFilter filter;
  filter.project_id = query->project_id;
  filter.status = query->status;
  // A negative limit would mean "no limit" to SQLite and an error to
  // PostgreSQL; both backends answer an empty page instead.
  filter.limit = std::clamp(query->limit.value_or(kDefaultLimit), std::int64_t{0}, kMaxLimit);
  // A negative offset becomes zero. For example, limit 500 becomes 100, an absent limit becomes
  // 50, limit -3 becomes 0, and offset -5 becomes 0.
  filter.offset = std::max(query->offset.value_or(0), std::int64_t{0});
  auto rows = co_await state.db.run([&](db::Conn& c) { return db::executions::list(c, filter); });
  if (!rows) co_return app::into_response(rows.error());

  support::JsonWriter w;
  w.begin_array();
  for (auto& e : *rows) write_json(w, execution_to_response(std::move(e)));
  w.end_array();
  co_return app::Response::json(200, std::move(w).take());
}

asio::awaitable<app::Response> create_execution(const app::AppState& state, app::Request& request) {
  auto body = app::decode::decode_json<CreateExecutionRequest>(request);
  if (!body) co_return body.error().to_response();

  // These checks run before any database work: agent_ids must be non-empty and contain
  // root_agent_id, and parts must carry real content.
  if (body->agent_ids.empty()) co_return app::into_response(ApiError::validation_failed("agent_ids must be non-empty"));
  if (std::find(body->agent_ids.begin(), body->agent_ids.end(), body->root_agent_id) == body->agent_ids.end()) {
    co_return app::into_response(ApiError::validation_failed("root_agent_id must be in agent_ids"));
  }
  if (body->parts.empty()) co_return app::into_response(ApiError::validation_failed("parts must be non-empty"));
  if (!services::messaging::parts_have_content(body->parts)) {
    co_return app::into_response(ApiError::validation_failed(
        "parts must contain at least one non-empty text part or file part with bytes"));
  }

  // Duplicates are dropped, keeping the order of first occurrence: [a, b, a] becomes [a, b]. The
  // set holds views into body->agent_ids, which outlives the block.
  std::vector<std::string> unique_ids;
  unique_ids.reserve(body->agent_ids.size());
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& id : body->agent_ids) {
      if (seen.insert(id).second) unique_ids.push_back(id);
    }
  }

  // Every distinct agent must exist and be enabled. A missing agent becomes a validation failure
  // naming it, while any other read error passes through unchanged.
  auto checked = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    for (const auto& id : unique_ids) {
      auto agent = db::agents::get_by_id(c, id);
      if (!agent) {
        if (agent.error().kind() == ApiError::Kind::NotFound) {
          return fail(ApiError::validation_failed("agent not found: " + id));
        }
        return fail(std::move(agent).error());
      }
      if (!agent->enabled) return fail(ApiError::validation_failed("agent is disabled: " + id));
    }
    return {};
  });
  if (!checked) co_return app::into_response(checked.error());

  services::execution::CreateExecutionInput input;
  input.root_agent_id = std::move(body->root_agent_id);
  // The service receives the deduplicated list, which the checks above show contains
  // root_agent_id.
  input.agent_ids = std::move(unique_ids);
  input.parts = std::move(body->parts);
  input.project_id = std::move(body->project_id);
  input.title = std::move(body->title);
  input.cwd = std::move(body->cwd);
  input.branch = std::move(body->branch);
  input.context_id = std::move(body->context_id);
  input.max_depth = body->max_depth;
  input.max_width = body->max_width;
  auto created = co_await services::execution::create_execution(state.db, *state.queue, std::move(input));
  if (!created) co_return app::into_response(created.error());

  // The stream re-reads the stored events from its last id, so one notice
  // covers both events of the new execution.
  state.events.send(app::EventNotice{.execution_id = created->execution.id, .event_id = 0, .ephemeral = {}});
  co_return app::Response::json(201, created_json(std::move(*created)));
}

asio::awaitable<app::Response> get_execution(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  using Detail = std::pair<db::Execution, std::vector<db::Session>>;
  // Both reads share one connection; an unknown execution fails before its sessions are listed.
  auto detail = co_await state.db.run([&](db::Conn& c) -> Result<Detail> {
    auto execution = db::executions::get_by_id(c, path->id);
    if (!execution) return fail(std::move(execution).error());
    auto sessions = db::sessions::list_by_execution(c, path->id);
    if (!sessions) return fail(std::move(sessions).error());
    return Detail{std::move(*execution), std::move(*sessions)};
  });
  if (!detail) co_return app::into_response(detail.error());
  co_return app::Response::json(200, execution_detail_json(std::move(detail->first), std::move(detail->second)));
}

asio::awaitable<app::Response> list_execution_events(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto events = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<db::Event>> {
    // Reading the execution first turns an unknown id into its not-found error rather than an
    // empty list.
    if (auto execution = db::executions::get_by_id(c, path->id); !execution) return fail(std::move(execution).error());
    return db::events::list_by_execution(c, path->id);
  });
  if (!events) co_return app::into_response(events.error());

  support::JsonWriter w;
  w.begin_array();
  for (auto& e : *events) write_json(w, event_to_response(std::move(e)));
  w.end_array();
  co_return app::Response::json(200, std::move(w).take());
}

asio::awaitable<app::Response> list_pool_agents(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  // The token check runs before any read, so a session of another execution is refused before the
  // pool is read.
  auto allowed = co_await check_session_token(state, path->id, request.headers);
  if (!allowed) co_return app::into_response(allowed.error());
  auto agents = co_await state.db.run([&](db::Conn& c) -> Result<std::vector<db::PoolAgent>> {
    if (auto execution = db::executions::get_by_id(c, path->id); !execution) return fail(std::move(execution).error());
    return db::execution_agents::list_agent_configs(c, path->id);
  });
  if (!agents) co_return app::into_response(agents.error());
  co_return app::Response::json(200, to_json_text(*agents));
}

asio::awaitable<app::Response> add_pool_agent(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<AddToPoolRequest>(request);
  if (!body) co_return body.error().to_response();
  // Unlike creation, a missing agent here keeps its own error kind instead of becoming a
  // validation failure.
  auto added = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    auto execution = db::executions::get_by_id(c, path->id);
    if (!execution) return fail(std::move(execution).error());
    auto agent = db::agents::get_by_id(c, body->agent_id);
    if (!agent) return fail(std::move(agent).error());
    if (!agent->enabled) return fail(ApiError::validation_failed("agent is disabled: " + body->agent_id));
    // The write to the execution's pool must succeed; its error ends the request.
    if (auto pooled = db::execution_agents::add(c, path->id, body->agent_id); !pooled) return pooled;
    // Propagation happens only when add_to_project is set and the execution belongs to a project;
    // otherwise the project pool is left alone.
    if (body->add_to_project && execution->project_id) {
      // The execution's pool is what delegation needs; the project's pool is a
      // convenience for later executions and may lag behind.
      if (auto joined = db::project_agents::add(c, *execution->project_id, body->agent_id); !joined) {
        log::warn(kLog, "failed to propagate agent to project pool",
                  {{"project_id", *execution->project_id},
                   {"agent_id", body->agent_id},
                   {"error", joined.error().display()}});
      }
    }
    return {};
  });
  co_return no_content(added);
}

asio::awaitable<app::Response> remove_pool_agent(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<PoolAgentPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto removed = co_await state.db.run([&](db::Conn& c) -> Result<void> {
    if (auto execution = db::executions::get_by_id(c, path->id); !execution) return fail(std::move(execution).error());
    auto deleted = db::execution_agents::remove(c, path->id, path->agent_id);
    if (!deleted) return fail(std::move(deleted).error());
    // Zero deleted rows means the agent was not in the pool, which is answered as not found.
    if (*deleted == 0) return fail(ApiError::not_found("agent " + path->agent_id + " not in execution pool"));
    return {};
  });
  co_return no_content(removed);
}

asio::awaitable<app::Response> list_discovery_sessions(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  // The same token rule applies as for the pool listing, checked before discover reads anything.
  auto allowed = co_await check_session_token(state, path->id, request.headers);
  if (!allowed) co_return app::into_response(allowed.error());
  auto items = co_await state.db.run([&](db::Conn& c) { return discover(c, path->id); });
  if (!items) co_return app::into_response(items.error());
  co_return app::Response::json(200, discovery_json(*items));
}

}  // namespace scheduler::api::executions
