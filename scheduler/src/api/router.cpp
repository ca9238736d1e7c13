#include "api/router.hpp"

#include "api/agent_card.hpp"
#include "api/agents.hpp"
#include "api/config.hpp"
#include "api/docs.hpp"
#include "api/drivers.hpp"
#include "api/execution_control.hpp"
#include "api/executions.hpp"
#include "api/health.hpp"
#include "api/jsonrpc.hpp"
#include "api/mcp.hpp"
#include "api/mcp_servers.hpp"
#include "api/messages.hpp"
#include "api/projects.hpp"
#include "api/sessions.hpp"
#include "api/wiki.hpp"
#include "api/worker.hpp"

namespace scheduler::api {

// Areas are merged in this fixed order (no two share a path, so the order
// only fixes the listing): health, agents, drivers, executions, projects,
// config, the reference (/api/docs), the A2A endpoint (/rpc), the agent card
// (/.well-known/agent-card.json), worker, mcp, mcp-servers, messages,
// sessions, and the wiki last. Each area joins at its place below.
app::Router router() {
  app::Router r;
  r.merge(health::router());
  r.merge(agents::router());
  r.merge(drivers::router());
  r.merge(executions::router());
  r.merge(executions::control_router());
  r.merge(projects::router());
  r.merge(config::router());
  r.get("/api/docs", docs::get_docs);
  r.merge(jsonrpc::router());
  r.get("/.well-known/agent-card.json", agent_card::get_agent_card);
  r.merge(worker::router());
  r.merge(mcp::router());
  r.merge(mcp_servers::router());
  r.merge(messages::router());
  r.merge(sessions::router());
  r.merge(wiki::router());
  return r;
}

}  // namespace scheduler::api
