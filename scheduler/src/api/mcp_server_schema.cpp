// The validator library reports internal failures by exception when asked to,
// and by abort() otherwise; a request must never end the process.
#define VALIJSON_USE_EXCEPTIONS 1

#include "api/mcp_server_schema.hpp"

#include <charconv>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

namespace scheduler::api::mcp_servers {

namespace {

// Parses a schema document into a valijson Schema. With exceptions enabled, a parser error leaves
// this function as an exception. Both callers pass fixed text.
std::unique_ptr<valijson::Schema> compile(const nlohmann::json& document) {
  auto schema = std::make_unique<valijson::Schema>();
  valijson::SchemaParser parser;
  valijson::adapters::NlohmannJsonAdapter adapter(document);
  parser.populateSchema(adapter, *schema);
  return schema;
}

// Escapes one JSON Pointer token character by character. Each '~' becomes "~0" and each '/'
// becomes "~1", so an escape is never escaped again. For example, "a/b~c" appends "/a~1b~0c".
void append_pointer_token(std::string& pointer, std::string_view token) {
  pointer += '/';
  for (char c : token) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

}  // namespace

std::string json_pointer(const nlohmann::json& document, const std::vector<std::string>& context) {
  std::string pointer;
  const nlohmann::json* node = &document;
  // Starts at 1 because the validator's first context entry names the root, and the root has the
  // empty pointer.
  for (std::size_t step = 1; step < context.size(); ++step) {
    std::string_view token = context[step];
    // Strips the validator's surrounding brackets, so "[headers]" becomes "headers" and "[0]"
    // becomes "0". A token without both brackets is kept as it is.
    if (token.size() >= 2 && token.front() == '[' && token.back() == ']') token = token.substr(1, token.size() - 2);
    append_pointer_token(pointer, token);
    if (node == nullptr) continue;
    if (node->is_array()) {
      std::size_t index = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), index);
      node =
          ec == std::errc() && end == token.data() + token.size() && index < node->size() ? &(*node)[index] : nullptr;
    } else if (node->is_object()) {
      auto member = node->find(std::string(token));
      node = member != node->end() ? &*member : nullptr;
    } else {
      node = nullptr;
    }
  }
  // For the context {"<root>", "[command]"} the result is "/command".
  return pointer;
}

// A function-local static is compiled on the first call only, and C++ makes that initialization
// thread-safe. Every later call shares the same Schema read-only.
const valijson::Schema& http_config_schema() {
  static const std::unique_ptr<valijson::Schema> schema = compile(nlohmann::json::parse(R"({
    "type": "object",
    "required": ["url"],
    "additionalProperties": false,
    "properties": {
      "url": {"type": "string", "minLength": 1},
      "headers": {"type": "object", "additionalProperties": {"type": "string"}}
    }
  })"));
  return *schema;
}

const valijson::Schema& stdio_config_schema() {
  static const std::unique_ptr<valijson::Schema> schema = compile(nlohmann::json::parse(R"({
    "type": "object",
    "required": ["command"],
    "additionalProperties": false,
    "properties": {
      "command": {"type": "string", "minLength": 1},
      "args": {"type": "array", "items": {"type": "string"}},
      "env": {"type": "object", "additionalProperties": {"type": "string"}}
    }
  })"));
  return *schema;
}

// The transport must match exactly, so "STDIO" or "Http" is refused before any schema is chosen.
Result<void> validate_transport_config(std::string_view transport_type, const nlohmann::json& config) {
  const valijson::Schema* schema = nullptr;
  if (transport_type == "stdio") {
    schema = &stdio_config_schema();
  } else if (transport_type == "http") {
    schema = &http_config_schema();
  } else {
    return fail(
        ApiError::validation_failed(fmt::format("transport_type must be 'stdio' or 'http', got '{}'", transport_type)));
  }

  // The results are declared outside the try so they still exist when the error message is built
  // below.
  valijson::ValidationResults results;
  try {
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter target(config);
    if (validator.validate(*schema, target, &results)) return {};
  } catch (const std::exception& e) {
    return fail(ApiError::validation_failed(fmt::format("config: {}", e.what())));
  }

  // The first error recorded is the innermost one: the summaries of the
  // enclosing values follow it.
  valijson::ValidationResults::Error first;
  // A validation failure with no recorded error still gets a generic message.
  if (!results.popError(first)) return fail(ApiError::validation_failed("config: invalid configuration"));
  // For example, the stdio config {"command": ""} fails minLength at the "command" member and
  // yields "config/command: <reason>". An error on the object itself gives "config: <reason>".
  return fail(
      ApiError::validation_failed(fmt::format("config{}: {}", json_pointer(config, first.context), first.description)));
}

}  // namespace scheduler::api::mcp_servers
