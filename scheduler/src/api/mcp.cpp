/*
 * Serves the MCP endpoint at /mcp. Every route runs a header guard before the body is read. It
 * accepts only loopback origins and the expected protocol version, and refuses a bearer token that
 * differs from the session id header. POST also authenticates the caller and attaches an
 * McpSessionContext, which post_mcp reads back. That handler then checks the body for UTF-8,
 * decodes it as JSON-RPC and dispatches by method. tools/call gates the tool by the session's role
 * and depth before running it. GET and DELETE pass the guard and then always get 405.
 */
#include "api/mcp.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "api/jsonrpc.hpp"
#include "api/records/protocol.hpp"
#include "app/decode/decode.hpp"

namespace scheduler::api::mcp {

namespace asio = boost::asio;
using jsonrpc::JsonRpcError;
using jsonrpc::JsonRpcId;
using jsonrpc::JsonRpcResponse;

namespace {

// Origins are matched as case-insensitive prefixes (see is_allowed_origin), so each entry also
// covers its ports and paths.
constexpr std::array<std::string_view, 6> kAllowedOrigins = {
    "http://localhost", "https://localhost", "http://127.0.0.1", "https://127.0.0.1", "http://[::1]", "https://[::1]",
};

// Kept lowercase with its trailing space, because it is compared against a lowered copy of each
// header character.
constexpr std::string_view kScheme = "bearer ";

// Header text as clients may send it: visible ASCII, spaces and tabs.
bool is_visible_ascii(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the only control byte let through. Every byte from 127 up fails, so non-ASCII UTF-8
    // text is refused too.
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// ASCII-only lowering, independent of locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The bearer token of a usable Authorization value.
std::optional<std::string_view> bearer_token(std::string_view value) {
  // The value must be longer than the scheme, so "Bearer " alone yields nothing. The token is the
  // untrimmed rest: "Bearer  abc" gives " abc".
  if (!is_visible_ascii(value) || value.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (lower(value[i]) != kScheme[i]) return std::nullopt;
  }
  return value.substr(kScheme.size());
}

app::Response answer(const JsonRpcResponse& response) {
  return app::Response::json(200, jsonrpc::to_json_text(response));
}

app::Response error_answer(std::optional<JsonRpcId> id, JsonRpcError error) {
  return answer(jsonrpc::error_response(std::move(id), std::move(error)));
}

nlohmann::json initialize_result() {
  return nlohmann::json{
      {"capabilities", {{"tools", nlohmann::json::object()}}},
      {"protocolVersion", kProtocolVersion},
      {"serverInfo", {{"name", kServerName}, {"title", kServerTitle}, {"version", kServerVersion}}},
  };
}

asio::awaitable<app::Response> call_tool(const McpSessionContext& context, const app::AppState& state,
                                         std::optional<JsonRpcId> id, std::optional<nlohmann::json> params) {
  // Missing params count as an empty object. Params that are not an object can hold no "name" and
  // so end in invalid params.
  const nlohmann::json call = params ? std::move(*params) : nlohmann::json::object();
  const nlohmann::json* name_value = nullptr;
  if (call.is_object()) {
    if (auto it = call.find("name"); it != call.end() && it->is_string()) name_value = &*it;
  }
  if (name_value == nullptr) co_return error_answer(std::move(id), jsonrpc::invalid_params("missing 'name' parameter"));
  const std::string& name = name_value->get_ref<const std::string&>();
  nlohmann::json arguments = nlohmann::json::object();
  // `arguments` is passed on as it stands, whatever its JSON type. It defaults to an empty object.
  if (auto it = call.find("arguments"); it != call.end()) arguments = *it;

  // The gates come before any look at the arguments.
  if (context.role == SessionRole::Leaf) {
    co_return error_answer(std::move(id), jsonrpc::invalid_request("no tools available for this session role"));
  }
  // Only release and delegate are limited by depth. For example, depth 3 with max_depth 3 is
  // refused, while depth 2 is allowed.
  if ((name == "release" || name == "delegate") && context.depth >= context.max_depth) {
    co_return error_answer(std::move(id), jsonrpc::invalid_request(fmt::format(
                                              "Cannot {}: maximum hierarchy depth ({}) reached. Handle this work "
                                              "directly.",
                                              name, context.max_depth)));
  }
  if (name == "escalate" && context.role != SessionRole::RootLead) {
    co_return error_answer(std::move(id),
                           jsonrpc::invalid_request("escalate is only available to the root lead agent"));
  }

  // The outcome holds either a JSON result for the success envelope or a JsonRpcError that is
  // returned as is.
  mcp_tools::ToolOutcome outcome;
  if (name == "delegate") {
    outcome = co_await mcp_tools::delegate(std::move(arguments), context, state);
  } else if (name == "release") {
    outcome = co_await mcp_tools::release(std::move(arguments), context, state);
  } else if (name == "escalate") {
    outcome = co_await mcp_tools::escalate(std::move(arguments), context, state);
  } else {
    // Unknown names are reached only after the gates, so a Leaf session gets the role error even
    // for a tool that does not exist.
    co_return error_answer(std::move(id), jsonrpc::invalid_params("unknown tool: " + name));
  }
  if (!outcome) co_return error_answer(std::move(id), std::move(outcome).error());
  co_return answer(jsonrpc::success_response(std::move(id), std::move(*outcome)));
}

// Before the body of a POST: the guard, then the caller's session.
asio::awaitable<std::optional<app::Response>> guard_and_authenticate(const app::AppState& state,
                                                                     app::Request& request) {
  // A refused request is never authenticated. require_session gives back a reply that refuses, or
  // nothing so the route can go on.
  if (auto refused = mcp_guard(request.headers)) co_return refused;
  co_return co_await auth::require_session(state, request);
}

asio::awaitable<std::optional<app::Response>> guard_only(const app::AppState&, app::Request& request) {
  co_return mcp_guard(request.headers);
}

asio::awaitable<app::Response> post_mcp(const app::AppState& state, app::Request& request) {
  const McpSessionContext* context = auth::attached_session(request);
  if (context == nullptr) co_return app::Response::empty(500);  // the route always authenticates first
  // The UTF-8 check comes after authentication, because the guard and session checks run before
  // the body is read.
  if (auto refused = jsonrpc::refuse_non_utf8(request.body)) co_return std::move(*refused);
  co_return co_await handle_mcp(*context, state, request.body);
}

}  // namespace

bool is_allowed_origin(std::string_view origin) {
  for (std::string_view prefix : kAllowedOrigins) {
    // An origin shorter than a prefix cannot match it.
    if (origin.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size() && same; ++i) same = lower(origin[i]) == prefix[i];
    if (!same) continue;
    if (origin.size() == prefix.size()) return true;
    const char next = origin[prefix.size()];
    if (next == ':' || next == '/' || next == '?') return true;
  }
  return false;
}

std::optional<app::Response> mcp_guard(const app::Headers& headers) {
  if (auto origin = headers.find("origin")) {
    // An Origin that is not visible ASCII is checked as empty text, which no prefix matches, so it
    // gets 403. A request with no Origin passes this step.
    const std::string_view value = is_visible_ascii(*origin) ? *origin : std::string_view();
    if (!is_allowed_origin(value)) return app::Response::empty(403);
  }
  if (auto version = headers.find("mcp-protocol-version")) {
    // The version header is optional, but when present it must equal kProtocolVersion exactly.
    if (!is_visible_ascii(*version) || *version != kProtocolVersion) return app::Response::empty(400);
  }
  auto session = headers.find("mcp-session-id");
  auto authorization = headers.find("authorization");
  // The token check runs only when a non-empty, visible-ASCII session id and an Authorization
  // header are both present. An Authorization value that is not a usable bearer value is not
  // refused here.
  if (session && !session->empty() && is_visible_ascii(*session) && authorization) {
    auto token = bearer_token(*authorization);
    if (token && *token != *session) return app::Response::empty(400);
  }
  return std::nullopt;
}

asio::awaitable<app::Response> handle_mcp(const McpSessionContext& context, const app::AppState& state,
                                          std::string_view body) {
  auto decoded = app::decode::decode_json_text<JsonRpcRequest>(body);
  if (!decoded) {
    // Unlike /rpc, the decoder's message goes under "detail".
    JsonRpcError error{jsonrpc::kParseError, "Parse error", nlohmann::json{{"detail", std::move(decoded).error()}}};
    co_return error_answer(std::nullopt, std::move(error));
  }
  JsonRpcRequest& rpc = *decoded;
  if (rpc.jsonrpc != "2.0") {
    co_return error_answer(std::move(rpc.id), jsonrpc::invalid_request("jsonrpc field must be '2.0'"));
  }
  // A notification asks for no answer, so nothing is run for it.
  if (!rpc.id) co_return app::Response::empty(202);

  if (rpc.method == "initialize") {
    app::Response response = answer(jsonrpc::success_response(std::move(rpc.id), initialize_result()));
    // The session id is echoed in a header on initialize only.
    response.headers.set("mcp-session-id", context.session_id);
    co_return response;
  }
  if (rpc.method == "ping") co_return answer(jsonrpc::success_response(std::move(rpc.id), nlohmann::json::object()));
  if (rpc.method == "tools/list") co_return answer(mcp_tools::list_tools(context, std::move(rpc.id)));
  if (rpc.method == "tools/call") {
    co_return co_await call_tool(context, state, std::move(rpc.id), std::move(rpc.params));
  }
  JsonRpcError unknown{jsonrpc::kMethodNotFound, "Method not found: " + rpc.method, std::nullopt};
  co_return error_answer(std::move(rpc.id), std::move(unknown));
}

asio::awaitable<app::Response> method_not_allowed(const app::AppState&, app::Request&) {
  co_return app::Response::empty(405);
}

app::Router router() {
  app::Router r;
  // The before_body hooks run before the body is read. Only POST authenticates, and post_mcp
  // relies on that to find its context.
  r.post("/mcp", post_mcp, {.before_body = guard_and_authenticate});
  // GET and DELETE still pass the header guard, so a bad Origin or version gets 403 or 400 rather
  // than 405.
  r.get("/mcp", method_not_allowed, {.before_body = guard_only});
  r.del("/mcp", method_not_allowed, {.before_body = guard_only});
  return r;
}

}  // namespace scheduler::api::mcp
