/*
 * Exercises the /mcp JSON-RPC endpoint, first the origin allow-list function on its own and then
 * full requests through the backend-parameterized McpEndpoint fixture. The tests pin the order of
 * checks. Guard headers (Origin, protocol version, session id) come first, then the 405 answer for
 * other methods, then bearer authentication and session state. After those come body framing
 * (UTF-8, size), JSON-RPC parsing and method dispatch. Tool calls finally pass role and depth
 * gates before their arguments are read. Requests authenticate with the fixture's session tokens
 * such as root, sub, leaf and done.
 */
#include "api/mcp.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/mcp_fixture.hpp"

namespace {

using lwtest::HeaderList;
using lwtest::mcp::insert_execution;
using lwtest::mcp::insert_session;
using nlohmann::json;
using scheduler::db::Conn;

// A valid request body, so the guard cases differ only in their headers and token.
constexpr const char* kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

// An empty subclass, which gives these tests their own suite name for the backend instantiation.
class McpEndpoint : public lwtest::mcp::McpTest {};

// Accepts http or https in any case, followed by exactly localhost, the IPv4 loopback or the
// bracketed IPv6 loopback, then nothing or a port, path or query. A host that merely begins with
// an allowed one is refused, as are other schemes, a missing scheme, an empty origin and "null".
TEST(McpOrigin, AcceptsTheLoopbackHostsInAnyCaseWithPortPathOrQuery) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost", true},
      {"https://localhost:8443", true},
      {"HTTP://LocalHost:5173", true},
      {"http://127.0.0.1/app", true},
      {"http://127.0.0.1?x=1", true},
      {"https://[::1]:3000", true},
      {"http://[::1]", true},
      {"", false},
      {"null", false},
      {"http://localhost.evil.example", false},
      {"http://localhostx", false},
      {"http://127.0.0.10", false},
      {"http://127.0.0.1.nip.io", false},
      {"http://[::1]x", false},
      {"ftp://localhost", false},
      {"https://example.com", false},
      {"localhost", false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(scheduler::api::mcp::is_allowed_origin(k.origin), k.allowed) << k.origin;
  }
}

// No guard header at all passes. A foreign origin is refused even without a token, so the origin
// check runs before authentication. The protocol version must match exactly. The session header
// must equal the bearer token or be empty.
TEST_P(McpEndpoint, GuardChecksOriginProtocolVersionAndSessionHeaderBeforeAnythingElse) {
  struct Case {
    const char* what;
    HeaderList headers;
    const char* token;
    int status;
  };
  const std::vector<Case> cases = {
      {"no guard headers", {}, "root", 200},
      {"loopback origin", {{"Origin", "http://localhost:5173"}}, "root", 200},
      {"upper-case origin", {{"Origin", "HTTPS://127.0.0.1:9000"}}, "root", 200},
      {"origin null", {{"Origin", "null"}}, "root", 403},
      {"foreign origin", {{"Origin", "https://evil.example"}}, "root", 403},
      {"origin that only begins like localhost", {{"Origin", "http://localhost.evil.example"}}, "root", 403},
      {"origin with bytes beyond ASCII", {{"Origin", "http://localhost/\xC3\xA9"}}, "root", 403},
      {"foreign origin without a token", {{"Origin", "https://evil.example"}}, "", 403},
      {"current protocol version", {{"MCP-Protocol-Version", "2025-11-25"}}, "root", 200},
      {"older protocol version", {{"MCP-Protocol-Version", "2025-06-18"}}, "root", 400},
      {"protocol version with a suffix", {{"MCP-Protocol-Version", "2025-11-25x"}}, "root", 400},
      {"session header equal to the token", {{"Mcp-Session-Id", "root"}}, "root", 200},
      {"session header of another session", {{"Mcp-Session-Id", "sub"}}, "root", 400},
      {"empty session header", {{"Mcp-Session-Id", ""}}, "root", 200},
      // Without a usable bearer token nothing is compared: authentication refuses it.
      {"session header with a basic token", {{"Mcp-Session-Id", "sub"}, {"Authorization", "Basic cm9vdA=="}}, "", 401},
  };
  for (const Case& k : cases) {
    auto r = post(k.token, kInitialize, k.headers);
    EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
    // Guard refusals carry no body.
    if (k.status == 400 || k.status == 403) {
      EXPECT_EQ(r.body, "") << k.what;
    }
  }
}

// GET and DELETE get 405 without any credentials. A foreign origin still gets 403 for them, so the
// guard runs before the method check.
TEST_P(McpEndpoint, GetAndDeleteAnswer405AfterTheGuardWithoutAuthentication) {
  for (const char* method : {"GET", "DELETE"}) {
    auto r = client().request(method, "/mcp");
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "") << method;
    auto refused = client().request(method, "/mcp", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(refused.status, 403) << method;
  }
  EXPECT_EQ(client().request("PUT", "/mcp").status, 405);
}

// The session header echoes the caller's token. Inside result the keys are sorted, while the
// envelope keeps jsonrpc, result, id order.
TEST_P(McpEndpoint, InitializeReportsTheServerAndTheCallersSession) {
  auto r = post("root", kInitialize);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25",)"
            R"("serverInfo":{"name":"loomwright","title":"Loomwright Coordination Server",)"
            R"("version":"0.1.0"}},"id":1})");
  EXPECT_EQ(r.header("mcp-session-id").value_or(""), "root");
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
}

// A string id comes back unchanged. A notification method sent with an id is answered as an
// unknown method. Method names are case-sensitive. tools/call params must be an object with a
// string name, and arrays or non-string names give the same -32602.
TEST_P(McpEndpoint, AnswersEachMessageShapeWithItsJsonRpcOutcome) {
  struct Case {
    const char* body;
    const char* answer;  // the whole JSON-RPC answer
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})", R"({"jsonrpc":"2.0","result":{},"id":"a-1"})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"notifications/initialized"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":7})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"Ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Ping"},"id":7})"},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc field must be '2.0'"},"id":3})"},
      // The version is checked before a missing id makes a notification.
      {R"({"jsonrpc":"1.0","method":"ping"})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc field must be '2.0'"},"id":null})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing 'name' parameter"},"id":4})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":5}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing 'name' parameter"},"id":4})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":["delegate"]})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"missing 'name' parameter"},"id":4})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"forget"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unknown tool: forget"},"id":5})"},
  };
  for (const Case& k : cases) {
    auto r = post("root", k.body);
    EXPECT_EQ(r.status, 200) << k.body;
    EXPECT_EQ(r.body, k.answer) << k.body;
  }
}

// Each id must come back byte for byte: sign, -0, trailing zeros and exponent form all stay, so
// the id is never converted through a numeric type.
TEST_P(McpEndpoint, NumericIdsComeBackAsTheirText) {
  // Numbers no 64-bit integer or double holds as written.
  for (const char* id : {"123456789012345678901234567890", "-123456789012345678901234567890", "18446744073709551616",
                         "-9223372036854775809", "9007199254740993", "-5", "-0", "1.5", "0.10", "1.0", "1e3", "1E+3",
                         "2.50e-3", "-1.5e-400", "1e400"}) {
    // Labels any failure in this iteration with the id being tried.
    SCOPED_TRACE(id);
    auto r = post("root", std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"jsonrpc":"2.0","result":{},"id":)") + id + "}");
    auto unknown = post("root", std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"Ping"})");
    EXPECT_EQ(unknown.body,
              std::string(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Ping"},"id":)") + id +
                  "}");
    auto tool = post("root", std::string(R"({"jsonrpc":"2.0","id":)") + id +
                                 R"(,"method":"tools/call","params":{"name":"forget"}})");
    EXPECT_EQ(tool.body,
              std::string(R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unknown tool: forget"},"id":)") + id +
                  "}");
  }
}

// A request with no id, or with a null id, is a notification: 202 with an empty body. The escalate
// call in it creates no event.
TEST_P(McpEndpoint, NotificationsAreAcceptedWithoutRunningAnything) {
  for (const char* body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","id":null,"method":"tools/call","params":{"name":"escalate",)"
                           R"("arguments":{"questions":[{"question":"q"}]}}})"}) {
    auto r = post("root", body);
    EXPECT_EQ(r.status, 202) << body;
    EXPECT_EQ(r.body, "") << body;
  }
  EXPECT_EQ(rows("events"), 0);
}

// Broken JSON, a batch array, a missing method, a numeric jsonrpc member and an empty body all get
// HTTP 200 with -32700, a string detail and a null id. A string jsonrpc of "1.0" is a -32600
// instead.
TEST_P(McpEndpoint, BodiesThatAreNotOneJsonRpcRequestAreParseErrors) {
  for (const char* body : {"{", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", R"({"jsonrpc":"2.0","id":1})",
                           R"({"jsonrpc":2,"id":1,"method":"ping"})", ""}) {
    auto r = post("root", body);
    ASSERT_EQ(r.status, 200) << body;
    const json answer = r.json();
    EXPECT_EQ(answer["error"]["code"], -32700) << body;
    EXPECT_EQ(answer["error"]["message"], "Parse error") << body;
    EXPECT_TRUE(answer["error"]["data"]["detail"].is_string()) << body;
    EXPECT_TRUE(answer["id"].is_null()) << body;
  }
}

// A malformed body with no token gets a JSON 401, and an unknown token also gets 401. The session
// named done is refused with 404 for every method.
TEST_P(McpEndpoint, AuthenticationComesBeforeTheBodyIsRead) {
  // A bad token with a malformed body: refused as unauthenticated.
  auto anonymous = post("", "{");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json(), json({{"detail", "missing Authorization header"}, {"error", "unauthorized"}}));
  EXPECT_EQ(post("no-such-session", "{").status, 401);

  // An ended session is refused for every method, initialize included.
  for (const char* method : {"initialize", "ping", "tools/list"}) {
    auto r = post("done", json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}}).dump());
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, R"({"detail":"session is in terminal state","error":"session_terminated"})") << method;
  }
}

// Invalid UTF-8 gets a plain-text 400. 2 * 1024 * 1024 + 1 = 2097153 bytes gets 413, so the limit
// is at most 2 MiB.
TEST_P(McpEndpoint, BodiesTheFrameRefuses) {
  auto not_utf8 = post("root", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xFF\"}");
  EXPECT_EQ(not_utf8.status, 400);
  EXPECT_TRUE(not_utf8.body.starts_with("Request body didn't contain valid UTF-8")) << not_utf8.body;

  auto too_large = post("root", std::string(2 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(too_large.status, 413);
}

// The flat session belongs to an execution whose depth limit the messages report as 0.
TEST_P(McpEndpoint, GatesRefuseByRoleAndDepthBeforeArgumentsAreLookedAt) {
  with_conn([](Conn& c) {
    insert_execution(c, "e0", std::nullopt, "working", 0, 3);
    insert_session(c, {.id = "flat", .execution_id = "e0", .slug = "flat-root"});
  });
  struct Case {
    const char* caller;
    json params;
    int code;
    const char* message;
  };
  const char* no_tools = "no tools available for this session role";
  // A leaf is refused before the tool name is even looked up, so an unknown name gets -32600 there
  // but -32602 from sub. A delegate with arguments 5 is refused by the depth gate before its
  // arguments are checked.
  const Case cases[] = {
      {"leaf", {{"name", "delegate"}, {"arguments", 5}}, -32600, no_tools},
      {"leaf", {{"name", "escalate"}}, -32600, no_tools},
      {"leaf", {{"name", "forget"}}, -32600, no_tools},
      {"sub", {{"name", "escalate"}, {"arguments", {{"questions", json::array({{{"question", "q"}}})}}}}, -32600,
       "escalate is only available to the root lead agent"},
      {"sub", {{"name", "forget"}}, -32602, "unknown tool: forget"},
      {"flat", {{"name", "delegate"}, {"arguments", 5}}, -32600,
       "Cannot delegate: maximum hierarchy depth (0) reached. Handle this work directly."},
      {"flat", {{"name", "release"}}, -32600,
       "Cannot release: maximum hierarchy depth (0) reached. Handle this work directly."},
  };
  for (const Case& k : cases) {
    const json answer = call(k.caller, "tools/call", k.params);
    EXPECT_EQ(answer["error"], json({{"code", k.code}, {"message", k.message}})) << k.caller << " " << k.params;
  }
  // The root lead at the depth limit may still escalate.
  const json asked =
      tool("flat", "escalate", {{"questions", json::array({{{"question", "q"}}})}, {"importance", "fyi"}});
  EXPECT_TRUE(asked.contains("result")) << asked.dump();
  EXPECT_EQ(rows("events"), 1);
}

LW_INSTANTIATE_BACKENDS(McpEndpoint);

}  // namespace
