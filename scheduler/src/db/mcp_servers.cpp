/*
 * Reads MCP server rows. get_by_id builds its backend-specific SELECT through decode::per_backend
 * and maps a failed fetch through helpers::map_fetch_error. It then decodes the row with
 * mcp_server_from_row, which parses the stored config text leniently with config_from_text.
 */
#include "db/mcp_servers.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::mcp_servers {

nlohmann::json config_from_text(std::string_view text) {
  // Without exceptions a failed parse yields a "discarded" value instead.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Any parse failure, empty text included, becomes an empty object, so callers never receive a
  // discarded value.
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

Result<McpServer> mcp_server_from_row(const Row& row) {
  McpServer server;
  std::string config;
  decode::Reader read(row);
  read("id", server.id);
  read("name", server.name);
  read("transport_type", server.transport_type);
  read("config", config);
  read("created_at", server.created_at);
  read("updated_at", server.updated_at);
  // Reader keeps an error from the reads above; returning here means config is never parsed and no
  // partly filled server is returned.
  if (read.error()) return fail(*read.error());
  server.config = config_from_text(config);
  return server;
}

Result<McpServer> get_by_id(Conn& c, std::string_view id) {
  // ts_expr gives each backend's expression for the timestamp columns, aliased back to their
  // column names so that mcp_server_from_row finds them.
  const std::string& sql = decode::per_backend(c.backend(), [](DbBackend b) {
    return fmt::format(
        "SELECT id, name, transport_type, config, {} as created_at, {} as updated_at FROM mcp_servers WHERE id = ?",
        pool::ts_expr(b, TimestampColumn::CreatedAt), pool::ts_expr(b, TimestampColumn::UpdatedAt));
  });
  auto row = c.fetch_one(sql, {id});
  if (!row) return fail(helpers::map_fetch_error("MCP server", id, std::move(row).error()));
  return mcp_server_from_row(*row);
}

}  // namespace scheduler::db::mcp_servers
