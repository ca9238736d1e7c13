/*
 * Holds the catalogue's shared rules: the name check, the compact form that JSON documents are
 * stored in, parsing that stored text back, and the field description used to decode the {id} path
 * record.
 */
#include "api/catalogue_rules.hpp"

#include "app/decode/json_reader.hpp"
#include "support/trim.hpp"

namespace scheduler::api::catalogue {

Result<std::string> checked_name(std::string_view name) {
  const std::string_view trimmed = support::trim_unicode_space(name);
  // For example, "   " trims to empty and fails.
  if (trimmed.empty() || trimmed.size() > kMaxNameBytes) {
    return fail(ApiError::validation_failed("name must be non-empty and max 255 chars"));
  }
  return std::string(trimmed);
}

std::string compact_json(const nlohmann::json& document) {
  // The arguments ask for no indentation, non-ASCII kept as is rather than escaped, and bad UTF-8
  // replaced rather than thrown on.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<nlohmann::json, std::string> parse_stored_json(std::string_view text) {
  return app::decode::parse_document(text);
}

const app::decode::RecordDesc& IdPath::record() {
  static constexpr app::decode::FieldDesc fields[] = {app::decode::field<&IdPath::id>("id")};
  static constexpr app::decode::RecordDesc desc{"IdPath", fields};
  return desc;
}

}  // namespace scheduler::api::catalogue
