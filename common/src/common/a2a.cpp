/*
 * Builds A2A message and data-part JSON objects, moving the given parts and value in rather than
 * copying them.
 */
#include "common/a2a.hpp"

#include <utility>

namespace scheduler::common::a2a {

nlohmann::json build_message(std::string_view role, std::vector<nlohmann::json> parts) {
  nlohmann::json message = nlohmann::json::object();
  message["role"] = role;
  nlohmann::json& array = message["parts"] = nlohmann::json::array();
  // Moves the whole vector in at once, keeping the parts' order.
  array.get_ref<nlohmann::json::array_t&>() = std::move(parts);
  return message;
}

nlohmann::json build_data_part(nlohmann::json value) {
  nlohmann::json part = nlohmann::json::object();
  part["data"] = std::move(value);
  return part;
}

}  // namespace scheduler::common::a2a
