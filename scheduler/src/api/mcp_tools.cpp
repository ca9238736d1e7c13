// The validator library reports internal failures by exception when asked to,
// and by abort() otherwise; a request must never end the process. (Every
// translation unit that includes it defines this alike.)
#define VALIJSON_USE_EXCEPTIONS 1

#include "api/mcp_tools.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "api/mcp_server_schema.hpp"
#include "app/decode/json_reader.hpp"
#include "services/delegate.hpp"
#include "services/escalate.hpp"
#include "services/release.hpp"
#include "services/notification.hpp"

namespace scheduler::api::mcp_tools {

namespace asio = boost::asio;
using jsonrpc::JsonRpcError;

namespace {

// The definitions as written once; every caller gets its own copy.
const nlohmann::json& definitions() {
  // Parsed once, as a function-local static. Each entry is keyed by tool name and holds the tool's
  // name, title, description and inputSchema. escalate takes 1 to 4 questions, each with optional
  // options numbering 2 to 5, and each option needs a label and a description. importance must be
  // "blocking" or "fyi".
  static const nlohmann::json all = nlohmann::json::parse(R"json({
    "release": {
      "name": "release",
      "title": "Release",
      "description": "Terminate a child session and free its resources. Works in any non-terminal state (including while the child is working). Also terminates any descendants.",
      "inputSchema": {
        "type": "object",
        "properties": {
          "session_id": {
            "type": "string",
            "description": "The session ID of the child to release (returned by delegate)"
          }
        },
        "required": ["session_id"]
      }
    },
    "delegate": {
      "name": "delegate",
      "title": "Delegate",
      "description": "Assign work to a child agent. Returns immediately with a session_id.",
      "inputSchema": {
        "type": "object",
        "properties": {
          "agent": {"type": "string", "description": "Name of the agent to delegate to"},
          "prompt": {"type": "string", "description": "Task description for the child agent"},
          "cwd": {"type": "string", "description": "Working directory for child (defaults to parent's cwd)"}
        },
        "required": ["agent", "prompt"]
      }
    },
    "escalate": {
      "name": "escalate",
      "title": "Escalate",
      "description": "Escalate one or more questions or notifications to the user.",
      "inputSchema": {
        "type": "object",
        "properties": {
          "questions": {
            "type": "array",
            "minItems": 1,
            "maxItems": 4,
            "description": "Array of 1-4 questions to present to the user",
            "items": {
              "type": "object",
              "properties": {
                "question": {"type": "string", "description": "The question or message to present to the user"},
                "context": {"type": "string", "description": "Additional context to help the user answer"},
                "options": {
                  "type": "array",
                  "minItems": 2,
                  "maxItems": 5,
                  "description": "Optional list of choices for the user",
                  "items": {
                    "type": "object",
                    "properties": {
                      "label": {"type": "string"},
                      "description": {"type": "string"}
                    },
                    "required": ["label", "description"]
                  }
                }
              },
              "required": ["question"]
            }
          },
          "importance": {
            "type": "string",
            "enum": ["blocking", "fyi"],
            "description": "Whether this blocks execution or is informational"
          }
        },
        "required": ["questions"]
      }
    }
  })json");
  return all;
}

// Only the "inputSchema" member is compiled. A missing member makes at() throw, and that is caught
// like a parser error.
std::unique_ptr<valijson::Schema> compile(const nlohmann::json& definition, const char* failure) {
  auto schema = std::make_unique<valijson::Schema>();
  try {
    valijson::SchemaParser parser;
    valijson::adapters::NlohmannJsonAdapter adapter(definition.at("inputSchema"));
    parser.populateSchema(adapter, *schema);
  } catch (const std::exception& e) {
    // The schemas are fixed text: a failure here is a defect of this file.
    std::fprintf(stderr, "%s: %s\n", failure, e.what());
    // The process stops here at the first schema request, rather than answering requests without a
    // schema.
    std::abort();
  }
  return schema;
}

// A Refused tool error becomes invalid_params. Every other kind becomes internal_error, and the
// message is kept in both cases.
JsonRpcError from_tool_error(const services::ToolError& error) {
  return error.kind == services::ToolError::Kind::Refused ? jsonrpc::invalid_params(error.message)
                                                          : jsonrpc::internal_error(error.message);
}

// An optional string member of a validated arguments object.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  // After validation, a present member has the schema's type. The is_string test still turns any
  // other type into "absent".
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The JSON pointer of the first string (depth first, members in key order)
// that holds U+0000, or none.
std::optional<std::string> nul_text_pointer(const nlohmann::json& value, const std::string& at) {
  // Only string values are inspected, never object keys.
  if (value.is_string()) {
    if (value.get_ref<const std::string&>().find('\0') != std::string::npos) return at;
    return std::nullopt;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Array positions become decimal tokens, as in "/questions/0/question".
      if (auto found = nul_text_pointer(value[i], fmt::format("{}/{}", at, i))) return found;
    }
  } else if (value.is_object()) {
    // Keys are escaped with the same "~0" and "~1" rules as JSON Pointer tokens. The first string
    // found, taken depth first, is the one reported.
    for (const auto& [key, member] : value.items()) {
      std::string token;
      for (char ch : key) {
        if (ch == '~') {
          token += "~0";
        } else if (ch == '/') {
          token += "~1";
        } else {
          token += ch;
        }
      }
      if (auto found = nul_text_pointer(member, at + "/" + token)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

// at() returns a const reference, and returning by value copies that entry.
nlohmann::json release_definition() { return definitions().at("release"); }
nlohmann::json delegate_definition() { return definitions().at("delegate"); }
nlohmann::json escalate_definition() { return definitions().at("escalate"); }

// Each schema compiles on its first use as a thread-safe static. A compile failure ends the
// process through compile's abort.
const valijson::Schema& release_schema() {
  static const std::unique_ptr<valijson::Schema> schema = compile(release_definition(), "release schema must compile");
  return *schema;
}

const valijson::Schema& delegate_schema() {
  static const std::unique_ptr<valijson::Schema> schema =
      compile(delegate_definition(), "delegate schema must compile");
  return *schema;
}

const valijson::Schema& escalate_schema() {
  static const std::unique_ptr<valijson::Schema> schema =
      compile(escalate_definition(), "escalate schema must compile");
  return *schema;
}

// can_delegate limits only the root lead. For example, at depth 2 with max_depth 2 it is offered
// escalate alone. A sub-lead is always offered delegate and release, and a leaf gets an empty
// list.
jsonrpc::JsonRpcResponse list_tools(const McpSessionContext& context, std::optional<JsonRpcId> id) {
  nlohmann::json tools = nlohmann::json::array();
  const bool can_delegate = context.depth < context.max_depth;
  switch (context.role) {
    case SessionRole::RootLead:
      if (can_delegate) {
        tools.push_back(delegate_definition());
        tools.push_back(release_definition());
      }
      tools.push_back(escalate_definition());
      break;
    case SessionRole::SubLead:
      tools.push_back(delegate_definition());
      tools.push_back(release_definition());
      break;
    case SessionRole::Leaf:
      break;
  }
  // The list keeps the order delegate, release, escalate.
  return jsonrpc::success_response(std::move(id), nlohmann::json{{"tools", std::move(tools)}});
}

std::expected<void, JsonRpcError> validate_arguments(const valijson::Schema& schema, const nlohmann::json& arguments) {
  valijson::ValidationResults results;
  try {
    valijson::Validator validator;
    valijson::adapters::NlohmannJsonAdapter target(arguments);
    // The NUL scan runs only after the schema passes, so type and shape errors are reported before
    // a NUL character.
    if (validator.validate(schema, target, &results)) {
      // Argument texts name agents, paths and messages that are stored or
      // handed to the file system, neither of which can take U+0000.
      if (auto at = nul_text_pointer(arguments, "")) {
        // For example, a prompt holding U+0000 gives "/prompt: <NUL message>".
        return std::unexpected(jsonrpc::invalid_params(fmt::format("{}: {}", *at, app::decode::kNulInTextMessage)));
      }
      return {};
    }
  } catch (const std::exception& e) {
    // A library exception is answered as invalid params carrying the library's message.
    return std::unexpected(jsonrpc::invalid_params(e.what()));
  }
  // The first error recorded is the innermost one: the summaries of the
  // enclosing values follow it.
  valijson::ValidationResults::Error first;
  if (!results.popError(first)) return std::unexpected(jsonrpc::invalid_params("invalid arguments"));
  const std::string pointer = mcp_servers::json_pointer(arguments, first.context);
  // An error on the arguments object itself, such as a missing "prompt", gives the bare
  // description with no pointer prefix.
  if (pointer.empty()) return std::unexpected(jsonrpc::invalid_params(first.description));
  return std::unexpected(jsonrpc::invalid_params(fmt::format("{}: {}", pointer, first.description)));
}

// A success is one text item holding the compact JSON result, with isError false. Tool refusals do
// not come here; they travel as JSON-RPC errors.
nlohmann::json tool_result(const nlohmann::json& result) {
  return nlohmann::json{
      {"content", nlohmann::json::array({{{"text", services::notification::compact(result)}, {"type", "text"}}})},
      {"isError", false}};
}

// arguments is taken by value, so it lives in the coroutine frame across the suspension below.
asio::awaitable<ToolOutcome> delegate(nlohmann::json arguments, const McpSessionContext& context,
                                      const app::AppState& state) {
  if (auto valid = validate_arguments(delegate_schema(), arguments); !valid) {
    co_return std::unexpected(std::move(valid).error());
  }
  // The schema requires "agent" and "prompt" to be strings, so get<std::string> cannot throw here.
  // "cwd" stays optional.
  services::delegate::Request request{arguments["agent"].get<std::string>(), arguments["prompt"].get<std::string>(),
                                      string_member(arguments, "cwd")};
  // project_id is passed as a string_view into the context's own string when present.
  const services::delegate::Caller caller{
      .session_id = context.session_id,
      .execution_id = context.execution_id,
      .project_id = context.project_id ? std::optional<std::string_view>(*context.project_id) : std::nullopt,
      .depth = context.depth,
      .max_depth = context.max_depth,
      .max_width = context.max_width};
  auto child = co_await services::delegate::delegate(state.db, *state.queue, state.events, caller, std::move(request));
  // A service refusal becomes a JSON-RPC error rather than a tool result.
  if (!child) co_return std::unexpected(from_tool_error(child.error()));
  co_return tool_result(nlohmann::json{{"session_id", std::move(*child)}});
}

asio::awaitable<ToolOutcome> release(nlohmann::json arguments, const McpSessionContext& context,
                                     const app::AppState& state) {
  if (auto valid = validate_arguments(release_schema(), arguments); !valid) {
    co_return std::unexpected(std::move(valid).error());
  }
  // Release passes only the caller's session and execution. The depth and width limits play no
  // part.
  const services::release::Caller caller{.session_id = context.session_id, .execution_id = context.execution_id};
  auto ended = co_await services::release::release(state.db, *state.queue, state.events, caller,
                                                   arguments["session_id"].get<std::string>());
  if (!ended) co_return std::unexpected(from_tool_error(ended.error()));
  // sessions_terminated is the count the service returns, which includes descendants ended with
  // the child.
  co_return tool_result(nlohmann::json{{"released", true}, {"sessions_terminated", *ended}});
}

asio::awaitable<ToolOutcome> escalate(nlohmann::json arguments, const McpSessionContext& context,
                                      const app::AppState& state) {
  if (auto valid = validate_arguments(escalate_schema(), arguments); !valid) {
    co_return std::unexpected(std::move(valid).error());
  }
  services::escalate::Batch batch;
  // An absent importance counts as blocking. The schema's enum leaves only "blocking" or "fyi", so
  // "fyi" is the only non-blocking value.
  batch.blocking = string_member(arguments, "importance").value_or("blocking") == "blocking";
  // Iterates by reference so each question's options can be moved out of the arguments rather than
  // copied.
  for (nlohmann::json& item : arguments["questions"]) {
    // options starts empty and is filled only when the item carries them.
    services::escalate::Question question{item["question"].get<std::string>(), string_member(item, "context"),
                                          std::nullopt};
    if (auto options = item.find("options"); options != item.end()) question.options = std::move(*options);
    batch.questions.push_back(std::move(question));
  }
  const services::escalate::Caller caller{.session_id = context.session_id,
                                          .execution_id = context.execution_id,
                                          .status = context.status,
                                          .role = context.role};
  // Unlike delegate and release, escalate is not given the queue.
  auto escalated = co_await services::escalate::escalate(state.db, state.events, caller, std::move(batch));
  if (!escalated) co_return std::unexpected(from_tool_error(escalated.error()));
  // The answer returns the service's batch id together with the ids it assigned to the questions.
  co_return tool_result(nlohmann::json{{"batch_id", std::move(escalated->batch_id)},
                                       {"question_ids", std::move(escalated->question_ids)}});
}

}  // namespace scheduler::api::mcp_tools
