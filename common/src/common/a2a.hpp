#pragma once

// Builders of the A2A message shape that every message to or from an agent
// takes: {"parts": [...], "role": "ROLE_USER" | "ROLE_AGENT"}, each part either
// {"text": ...} or {"data": ...}. The values are plain nlohmann::json objects,
// so their keys come out sorted ("parts" before "role"). No other key is added.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace scheduler::common::a2a {

inline constexpr std::string_view kRoleUser = "ROLE_USER";
inline constexpr std::string_view kRoleAgent = "ROLE_AGENT";

// {"parts": parts in their order, "role": role}; no parts give "parts": [].
nlohmann::json build_message(std::string_view role, std::vector<nlohmann::json> parts);

// {"data": value}.
nlohmann::json build_data_part(nlohmann::json value);

}  // namespace scheduler::common::a2a
