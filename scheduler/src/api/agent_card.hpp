#pragma once

// The A2A agent card at GET /.well-known/agent-card.json: who this server is
// to other agents and where its JSON-RPC endpoint lives. Keys are camelCase, as
// A2A writes them, in the order of the members below.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/http.hpp"
#include "support/json_writer.hpp"

namespace scheduler::app {
struct AppState;
}

namespace scheduler::api::agent_card {

struct AgentCapabilities {
  bool streaming = false;
  bool push_notifications = false;                    // "pushNotifications"
  std::optional<bool> extended_agent_card;            // "extendedAgentCard", left out when absent
  std::optional<std::vector<nlohmann::json>> extensions;  // left out when absent
};

struct AgentSkill {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> input_modes;   // "inputModes"
  std::vector<std::string> output_modes;  // "outputModes"
};

struct AgentInterface {
  std::string url;
  std::string protocol_binding;  // "protocolBinding"
  std::string protocol_version;  // "protocolVersion"
  std::optional<std::string> tenant;  // left out when absent
};

struct AgentCard {
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> default_input_modes;   // "defaultInputModes"
  std::vector<std::string> default_output_modes;  // "defaultOutputModes"
  AgentCapabilities capabilities;
  std::vector<AgentSkill> skills;
  std::vector<AgentInterface> supported_interfaces;  // "supportedInterfaces"
};

// The card with its one JSON-RPC interface at `base_url` (trailing slashes
// removed) + "/rpc".
AgentCard build_agent_card(std::string_view base_url);

void write_json(support::JsonWriter& w, const AgentCard& card);

// GET handler: the card for the base URL the caller reached the server by
// (PUBLIC_URL, else the forwarding headers, else the local base URL).
boost::asio::awaitable<app::Response> get_agent_card(const app::AppState& state, app::Request& request);

}  // namespace scheduler::api::agent_card
