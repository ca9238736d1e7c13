#pragma once

// Rules shared by the catalogue areas (agents, drivers, configuration,
// projects, MCP servers): the name rule, how configuration documents are
// stored and read back, and the `{id}` path record.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/decode/decode.hpp"
#include "support/error.hpp"

namespace scheduler::api::catalogue {

// Longest name, in bytes of UTF-8 (not characters).
inline constexpr std::size_t kMaxNameBytes = 255;

// The name trimmed of Unicode white space at both ends, when it is 1 to 255
// bytes long; else ValidationFailed "name must be non-empty and max 255 chars".
Result<std::string> checked_name(std::string_view name);

// A JSON document as stored: compact, object keys sorted at every level (the
// order nlohmann::json keeps), invalid UTF-8 replaced.
std::string compact_json(const nlohmann::json& document);

// Stored JSON text as a document, or the parser's message when it is not one.
std::expected<nlohmann::json, std::string> parse_stored_json(std::string_view text);

// The `{id}` of a catalogue route, taken as it is (percent-decoded, UTF-8).
struct IdPath {
  std::string id;

  static const app::decode::RecordDesc& record();
};

}  // namespace scheduler::api::catalogue
