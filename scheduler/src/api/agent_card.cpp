/*
 * Builds this server's fixed A2A agent card and serialises it through a JsonWriter. The card
 * writer calls one write_json overload per nested type, and absent optionals are left out of the
 * output. The GET handler works out the caller-facing base URL, builds the card for it and returns
 * it as JSON with status 200.
 */
#include "api/agent_card.hpp"

#include <utility>

#include "app/state.hpp"

namespace scheduler::api::agent_card {

namespace asio = boost::asio;

namespace {

void write_strings(support::JsonWriter& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& item : items) w.string(item);
  w.end_array();
}

// Capabilities are never set in build_agent_card, so the card always reports streaming and
// pushNotifications as false and omits both optional keys.
void write_json(support::JsonWriter& w, const AgentCapabilities& c) {
  w.begin_object();
  w.key("streaming");
  w.boolean(c.streaming);
  w.key("pushNotifications");
  w.boolean(c.push_notifications);
  if (c.extended_agent_card) {
    w.key("extendedAgentCard");
    w.boolean(*c.extended_agent_card);
  }
  if (c.extensions) {
    w.key("extensions");
    w.begin_array();
    // Extensions are arbitrary JSON values, so they are written as values, not as strings.
    for (const auto& e : *c.extensions) w.value(e);
    w.end_array();
  }
  w.end_object();
}

void write_json(support::JsonWriter& w, const AgentSkill& s) {
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("name");
  w.string(s.name);
  w.key("description");
  w.string(s.description);
  w.key("inputModes");
  write_strings(w, s.input_modes);
  w.key("outputModes");
  write_strings(w, s.output_modes);
  w.end_object();
}

void write_json(support::JsonWriter& w, const AgentInterface& i) {
  w.begin_object();
  w.key("url");
  w.string(i.url);
  w.key("protocolBinding");
  w.string(i.protocol_binding);
  w.key("protocolVersion");
  w.string(i.protocol_version);
  if (i.tenant) {
    w.key("tenant");
    w.string(*i.tenant);
  }
  w.end_object();
}

}  // namespace

AgentCard build_agent_card(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // These are copied into the card's defaults before being moved into the skill, so the copies
  // must come first.
  std::vector<std::string> input_modes{"application/json", "text/plain"};
  std::vector<std::string> output_modes{"application/json"};

  AgentCard card;
  card.name = "Loomwright Scheduler";
  card.version = "1.0.0";
  card.description = "Multi-agent orchestrator";
  card.default_input_modes = input_modes;
  card.default_output_modes = output_modes;
  card.skills.push_back(AgentSkill{
      .id = "agent-coordination",
      .name = "Agent Coordination",
      .description =
          "Coordinate multiple AI agents via lead-agent delegation with session-based execution tracking.",
      .input_modes = std::move(input_modes),
      .output_modes = std::move(output_modes),
  });
  card.supported_interfaces.push_back(AgentInterface{
      .url = std::string(base_url) + "/rpc",
      .protocol_binding = "JSONRPC",
      .protocol_version = "1.0",
      .tenant = std::nullopt,
  });
  return card;
}

// Keys are written in this fixed order. Capabilities are always present, while skills and
// interfaces are arrays even when there is only one entry.
void write_json(support::JsonWriter& w, const AgentCard& card) {
  w.begin_object();
  w.key("name");
  w.string(card.name);
  w.key("version");
  w.string(card.version);
  w.key("description");
  w.string(card.description);
  w.key("defaultInputModes");
  write_strings(w, card.default_input_modes);
  w.key("defaultOutputModes");
  write_strings(w, card.default_output_modes);
  w.key("capabilities");
  write_json(w, card.capabilities);
  w.key("skills");
  w.begin_array();
  for (const auto& s : card.skills) write_json(w, s);
  w.end_array();
  w.key("supportedInterfaces");
  w.begin_array();
  for (const auto& i : card.supported_interfaces) write_json(w, i);
  w.end_array();
  w.end_object();
}

// The request body is not read, and the reply is always 200.
asio::awaitable<app::Response> get_agent_card(const app::AppState& state, app::Request& request) {
  support::JsonWriter w;
  write_json(w, build_agent_card(app::external_base_url(state, request.headers)));
  co_return app::Response::json(200, std::move(w).take());
}

}  // namespace scheduler::api::agent_card
