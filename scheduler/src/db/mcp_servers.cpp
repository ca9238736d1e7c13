#include "db/mcp_servers.hpp"

#include <fmt/format.h>

#include "db/helpers.hpp"
#include "db/pool.hpp"
#include "db/row_decode.hpp"

namespace scheduler::db::mcp_servers {

nlohmann::json config_from_text(std::string_view text) {
  // Without exceptions a failed parse yields a "discarded" value instead.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

Result<McpServer> mcp_server_from_row(const Row& row) {
  auto id = decode::text(row, "id");
  if (!id) return fail(id.error());
  auto name = decode::text(row, "name");
  if (!name) return fail(name.error());
  auto transport_type = decode::text(row, "transport_type");
  if (!transport_type) return fail(transport_type.error());
  auto config = decode::text(row, "config");
  if (!config) return fail(config.error());
  auto created_at = helpers::parse_timestamp(row, "created_at");
  if (!created_at) return fail(created_at.error());
  auto updated_at = helpers::parse_timestamp(row, "updated_at");
  if (!updated_at) return fail(updated_at.error());
  return McpServer{
      .id = std::move(*id),
      .name = std::move(*name),
      .transport_type = std::move(*transport_type),
      .config = config_from_text(*config),
      .created_at = *created_at,
      .updated_at = *updated_at,
  };
}

Result<McpServer> get_by_id(Conn& c, std::string_view id) {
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
