/*
 * Turns a task's agent_config JSON into an AgentCommand, rejecting with a field-specific message
 * anything that is not the expected shape, and finds the program to run in a PATH-style search
 * list. Fields other than command are optional and a JSON null counts as absent.
 */
#include "worker/agent_command.hpp"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

namespace worker {

using nlohmann::json;

namespace {

// Longer than any sensible turn, short enough to fit the clock's range.
constexpr double kLongestTimeoutSecs = 30.0 * 24 * 3600;

// The error_code overload makes a missing or unreadable path simply not qualify instead of
// throwing; access checks execute permission for this process.
bool is_executable_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::expected<AgentCommand, std::string> parse_agent_config(const json& config) {
  if (!config.is_object()) {
    return std::unexpected(fmt::format("agent_config must be a JSON object, not {}", config.type_name()));
  }
  AgentCommand command;
  const auto program = config.find("command");
  // Missing, non-string and empty commands all give the same message.
  if (program == config.end() || !program->is_string() || program->get_ref<const std::string&>().empty()) {
    return std::unexpected(
        std::string("agent_config.command must be a non-empty string naming the program to run"));
  }
  command.program = program->get<std::string>();
  if (command.program.find('\0') != std::string::npos) {
    return std::unexpected(std::string("agent_config.command must not contain a NUL character"));
  }

  // An explicit null is treated like an absent field, so the defaults stay in place.
  if (auto args = config.find("args"); args != config.end() && !args->is_null()) {
    if (!args->is_array()) return std::unexpected(std::string("agent_config.args must be an array of strings"));
    for (std::size_t i = 0; i < args->size(); ++i) {
      const json& arg = (*args)[i];
      if (!arg.is_string()) {
        return std::unexpected(fmt::format("agent_config.args[{}] must be a string, not {}", i, arg.type_name()));
      }
      if (arg.get_ref<const std::string&>().find('\0') != std::string::npos) {
        return std::unexpected(fmt::format("agent_config.args[{}] must not contain a NUL character", i));
      }
      command.args.push_back(arg.get<std::string>());
    }
  }

  if (auto env = config.find("env"); env != config.end() && !env->is_null()) {
    if (!env->is_object()) return std::unexpected(std::string("agent_config.env must be an object of strings"));
    for (const auto& [name, value] : env->items()) {
      // A variable is stored as NAME=VALUE, so a name containing "=" or NUL, or an empty one,
      // could not be passed intact.
      if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
        return std::unexpected(fmt::format("agent_config.env has an invalid variable name '{}'", name));
      }
      if (!value.is_string()) {
        return std::unexpected(fmt::format("agent_config.env.{} must be a string, not {}", name, value.type_name()));
      }
      if (value.get_ref<const std::string&>().find('\0') != std::string::npos) {
        return std::unexpected(fmt::format("agent_config.env.{} must not contain a NUL character", name));
      }
      command.env.emplace(name, value.get<std::string>());
    }
  }

  if (auto timeout = config.find("timeout"); timeout != config.end() && !timeout->is_null()) {
    const bool number = timeout->is_number();
    const double secs = number ? timeout->get<double>() : 0;
    // The range check happens in double before any conversion: 30 days is 2,592,000 seconds, and
    // NaN, infinity, zero and negatives are all refused.
    if (!number || !std::isfinite(secs) || secs <= 0 || secs > kLongestTimeoutSecs) {
      return std::unexpected(std::string("agent_config.timeout must be a positive number of seconds"));
    }
    // Rounds up to whole milliseconds so a tiny positive timeout never becomes zero: 0.0004 s
    // gives 1 ms, 1.5 s gives 1500 ms.
    command.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(secs * 1000)));
  }

  if (auto output = config.find("output"); output != config.end() && !output->is_null()) {
    // Comparing the JSON value to a string is false for non-strings, so a number or object here
    // falls through to the error.
    if (*output == "jsonl") {
      command.jsonl = true;
    } else if (*output != "text") {
      return std::unexpected(std::string(R"(agent_config.output must be "text" or "jsonl")"));
    }
  }
  return command;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is returned as given without checking it exists or is executable.
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  std::size_t start = 0;
  // Using <= visits the empty entry after a trailing colon: "/bin:" tries /bin, then "." for the
  // empty part; an empty search path tries only ".".
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view dir = search_path.substr(start, end - start);
    std::filesystem::path candidate = (dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    // end + 1 steps over the colon; after the last entry it exceeds the size and ends the loop.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace worker
