#pragma once

// What a turn runs: the agent's configured command, read from the task's
// "agent_config" ({"command", "args", "env", "timeout", "output"}).

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace worker {

struct AgentCommand {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::chrono::milliseconds> timeout;
  // "jsonl": a line that is a JSON object is the agent message itself.
  bool jsonl = false;
};

// Reads the command out of an agent configuration; the error says which field
// is wrong and how.
std::expected<AgentCommand, std::string> parse_agent_config(const nlohmann::json& agent_config);

// The program to start: a name with a "/" as it is, any other name looked up
// in `search_path` (PATH's colon-separated directories; an empty entry is the
// current directory). Nothing when no executable file of that name is found.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

}  // namespace worker
