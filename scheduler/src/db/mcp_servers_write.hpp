#pragma once

// The statements of the MCP server registry beyond the single read of
// db/mcp_servers.hpp: the listing, the insert, the update and the guarded
// delete. Every failure is worded as the registry's API answers it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/conn.hpp"
#include "db/mcp_servers.hpp"
#include "support/error.hpp"

namespace scheduler::db::mcp_servers_write {

// Every server by name. Database "list MCP servers failed: {}".
Result<std::vector<McpServer>> list_all(Conn& c);

// A name another server holds: Conflict "MCP server name already exists: {name}";
// another failure Database "create MCP server failed: {}".
Result<void> insert(Conn& c, std::string_view id, std::string_view name, std::string_view transport_type,
                    std::string_view config);

// The columns an update sets; absent ones stay as they are. `updated_at`
// is always set.
struct McpServerChanges {
  std::optional<std::string> name;
  std::optional<std::string> transport_type;
  std::optional<std::string> config;  // JSON text
  // The stored transport the changes were checked against, when they were:
  // the update then applies only while the row still has it, so that a
  // concurrent change of transport cannot leave a configuration of the other
  // transport behind.
  std::optional<std::string> checked_transport;
};

enum class UpdateOutcome { Updated, TransportChanged };

// A name another server holds: Conflict "MCP server name already exists: {name}"
// ("MCP server name already exists" when the name is not changed); another
// failure Database "update MCP server failed: {}"; no row with the id:
// NotFound "MCP server not found: {id}". TransportChanged (nothing written)
// when the row no longer has `checked_transport`.
Result<UpdateOutcome> update(Conn& c, std::string_view id, const McpServerChanges& changes);

// Deletes the server unless a project still needs it. Refused with Conflict
// while a live project has it attached, or a soft-deleted project that still
// has an active execution; attachments of soft-deleted projects without one
// are removed first (and stay removed when the delete is then refused). No
// row with the id: NotFound "MCP server not found: {id}".
Result<void> delete_unused(Conn& c, std::string_view id);

}  // namespace scheduler::db::mcp_servers_write
