/*
 * These are the HTTP handlers that list, create, read, update and delete MCP server definitions.
 * Each handler decodes the path and body, and checks names and configurations before touching the
 * database where it can. It then runs its storage steps in one closure passed to state.db.run and
 * turns the Result into a response. Create and update remove a top-level "type" from the
 * configuration, validate it against its transport's schema and store it as compact JSON text. An
 * update whose check depends on the stored transport rereads it and retries until the write
 * reports Updated.
 */
#include "api/mcp_servers.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "api/catalogue_rules.hpp"
#include "api/mcp_server_schema.hpp"
#include "api/records/catalogue.hpp"
#include "api/records/responses.hpp"
#include "app/decode/decode.hpp"
#include "app/error_response.hpp"
#include "app/state.hpp"
#include "db/mcp_servers_write.hpp"
#include "support/uuid.hpp"

namespace scheduler::api::mcp_servers {

namespace asio = boost::asio;

namespace {

// An error becomes its mapped error response. A value is written as JSON with the status the
// handler chooses: 200 for reads and updates, 201 for creation.
template <class T>
app::Response answer(int status, const Result<T>& result) {
  if (!result) return app::into_response(result.error());
  return app::Response::json(status, to_json_text(*result));
}

// The trimmed name, when it passes the name rule and is not the reserved word.
Result<std::string> checked_server_name(std::string_view given) {
  // The reserved-word check runs on the result of checked_name rather than on the raw input, so a
  // refusal by the name rule is reported first.
  auto name = catalogue::checked_name(given);
  if (!name) return name;
  if (auto reserved = check_reserved_name(*name); !reserved) return fail(std::move(reserved).error());
  return name;
}

}  // namespace

// Moves the row's fields into the answer and renders both timestamps as text.
McpServerResponse to_response(db::McpServer server) {
  return McpServerResponse{
      .id = std::move(server.id),
      .name = std::move(server.name),
      .transport_type = std::move(server.transport_type),
      .config = std::move(server.config),
      .created_at = format_timestamp(server.created_at),
      .updated_at = format_timestamp(server.updated_at),
  };
}

// The key order is fixed here. config is written as a JSON value, not as the stored text.
void write_json(support::JsonWriter& w, const McpServerResponse& r) {
  w.begin_object();
  w.key("id");
  w.string(r.id);
  w.key("name");
  w.string(r.name);
  w.key("transport_type");
  w.string(r.transport_type);
  w.key("config");
  w.value(r.config);
  w.key("created_at");
  w.string(r.created_at);
  w.key("updated_at");
  w.string(r.updated_at);
  w.end_object();
}

Result<void> check_reserved_name(std::string_view name) {
  // Compared after lower-casing. No character outside ASCII lower-cases (by
  // the full Unicode mapping) to one of this word's letters, so folding the
  // ASCII letters alone finds every spelling of it.
  static constexpr std::string_view kReserved = "loomwright";
  // A name of a different length can never match. The loop stops at the first differing character.
  bool same = name.size() == kReserved.size();
  for (std::size_t i = 0; same && i < name.size(); ++i) {
    char c = name[i];
    // Only the bytes 'A' to 'Z' are folded. For example, "LoomWright" becomes "loomwright" and is
    // refused, while "loomwright2" already fails the length test.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == kReserved[i];
  }
  if (same) return fail(ApiError::validation_failed("name 'loomwright' is reserved"));
  return {};
}

nlohmann::json without_type(nlohmann::json config) {
  // Erasing a key that is absent changes nothing. {"type": "stdio", "command": "x"} becomes
  // {"command": "x"}.
  if (config.is_object()) config.erase("type");
  return config;
}

asio::awaitable<app::Response> list_mcp_servers(const app::AppState& state, app::Request&) {
  // The rows are converted inside the database closure, and a failed listing is returned as the
  // error.
  auto servers = co_await state.db.run([](db::Conn& c) -> Result<std::vector<McpServerResponse>> {
    auto rows = db::mcp_servers_write::list_all(c);
    if (!rows) return fail(std::move(rows).error());
    std::vector<McpServerResponse> out;
    out.reserve(rows->size());
    for (auto& row : *rows) out.push_back(to_response(std::move(row)));
    return out;
  });
  co_return answer(200, servers);
}

asio::awaitable<app::Response> create_mcp_server(const app::AppState& state, app::Request& request) {
  auto body = app::decode::decode_json<CreateMcpServerRequest>(request);
  if (!body) co_return body.error().to_response();

  auto name = checked_server_name(body->name);
  if (!name) co_return app::into_response(name.error());
  // "type" must go before validation, because both schemas forbid additional properties and would
  // refuse it.
  const nlohmann::json config = without_type(std::move(body->config));
  if (auto valid = validate_transport_config(body->transport_type, config); !valid) {
    co_return app::into_response(valid.error());
  }
  // The id is chosen before the database call so the inserted row can be read back by it.
  const std::string id = support::new_uuid_v4();
  const std::string config_text = catalogue::compact_json(config);

  // Inserts, then rereads the row, so the answer carries the stored values including both
  // timestamps. An insert error is returned unchanged.
  auto created = co_await state.db.run([&](db::Conn& c) -> Result<McpServerResponse> {
    if (auto inserted = db::mcp_servers_write::insert(c, id, *name, body->transport_type, config_text); !inserted) {
      return fail(std::move(inserted).error());
    }
    auto row = db::mcp_servers::get_by_id(c, id);
    if (!row) return fail(std::move(row).error());
    return to_response(std::move(*row));
  });
  co_return answer(201, created);
}

asio::awaitable<app::Response> get_mcp_server(const app::AppState& state, app::Request& request) {
  // The id comes from the "{id}" path segment.
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto server = co_await state.db.run([&](db::Conn& c) -> Result<McpServerResponse> {
    auto row = db::mcp_servers::get_by_id(c, path->id);
    if (!row) return fail(std::move(row).error());
    return to_response(std::move(*row));
  });
  co_return answer(200, server);
}

asio::awaitable<app::Response> update_mcp_server(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  auto body = app::decode::decode_json<UpdateMcpServerRequest>(request);
  if (!body) co_return body.error().to_response();

  // Only the members present in the body are filled into the changes.
  db::mcp_servers_write::McpServerChanges changes;
  if (body->name) {
    auto name = checked_server_name(*body->name);
    if (!name) co_return app::into_response(name.error());
    changes.name = std::move(*name);
  }
  // transport_type is copied even when absent, leaving it empty in that case.
  changes.transport_type = std::move(body->transport_type);
  std::optional<nlohmann::json> config;
  if (body->config) config = without_type(std::move(*body->config));
  // With both given the check needs nothing stored.
  if (config && changes.transport_type) {
    if (auto valid = validate_transport_config(*changes.transport_type, *config); !valid) {
      co_return app::into_response(valid.error());
    }
  }

  // The text is compacted once, outside the retry loop.
  if (config) changes.config = catalogue::compact_json(*config);

  auto updated = co_await state.db.run([&](db::Conn& c) -> Result<McpServerResponse> {
    // Where the check rests on the stored transport, the update applies only
    // while it is still stored; a concurrent change of it means checking again.
    for (;;) {
      // A new transport without a new config is accepted only when it equals the stored one.
      // Otherwise the old config might not fit the new transport's schema.
      if (changes.transport_type && !config) {
        auto stored = db::mcp_servers::get_by_id(c, path->id);
        if (!stored) return fail(std::move(stored).error());
        if (stored->transport_type != *changes.transport_type) {
          return fail(ApiError::validation_failed("config must be provided when changing transport_type"));
        }
        // checked_transport records which stored transport the check relied on, for the write
        // below.
        changes.checked_transport = std::move(stored->transport_type);
      } else if (config && !changes.transport_type) {
        auto stored = db::mcp_servers::get_by_id(c, path->id);
        if (!stored) return fail(std::move(stored).error());
        if (auto valid = validate_transport_config(stored->transport_type, *config); !valid) {
          return fail(std::move(valid).error());
        }
        changes.checked_transport = std::move(stored->transport_type);
      }
      // This is reached with both members given, or neither, without reading the row first.
      auto outcome = db::mcp_servers_write::update(c, path->id, changes);
      if (!outcome) return fail(std::move(outcome).error());
      // Any outcome other than Updated repeats the read and the check against a fresh row.
      if (*outcome == db::mcp_servers_write::UpdateOutcome::Updated) break;
    }
    // Rereads after the write so the answer shows the definition as stored afterwards.
    auto row = db::mcp_servers::get_by_id(c, path->id);
    if (!row) return fail(std::move(row).error());
    return to_response(std::move(*row));
  });
  co_return answer(200, updated);
}

asio::awaitable<app::Response> delete_mcp_server(const app::AppState& state, app::Request& request) {
  auto path = app::decode::decode_path<catalogue::IdPath>(request.params);
  if (!path) co_return path.error().to_response();
  // The database call decides whether the definition may go. Its refusal or a missing id comes
  // back as the error below.
  auto deleted = co_await state.db.run([&](db::Conn& c) { return db::mcp_servers_write::delete_unused(c, path->id); });
  if (!deleted) co_return app::into_response(deleted.error());
  // A successful delete answers with an empty 204.
  co_return app::Response::empty(204);
}

// These five routes match the table in the header, with "{id}" bound to the path parameter.
app::Router router() {
  app::Router r;
  r.get("/api/mcp-servers", list_mcp_servers);
  r.post("/api/mcp-servers", create_mcp_server);
  r.get("/api/mcp-servers/{id}", get_mcp_server);
  r.patch("/api/mcp-servers/{id}", update_mcp_server);
  r.del("/api/mcp-servers/{id}", delete_mcp_server);
  return r;
}

}  // namespace scheduler::api::mcp_servers
