/*
 * Tests the /rpc JSON-RPC endpoint of the in-process app, along with the response builders. Any
 * body that is valid UTF-8 gets HTTP 200 carrying a JSON-RPC object: method not found, an internal
 * error for known but unimplemented methods, invalid request for a bad version string, or a parse
 * error. A body that is not UTF-8 is refused earlier with a plain-text 400. Ids are echoed back,
 * and numeric ids keep their exact source text. Each RpcEndpoint test starts its own server.
 */
#include "api/jsonrpc.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/create_app.hpp"
#include "app/test_server.hpp"
#include "kit/http_client.hpp"

namespace {

using lwtest::HttpClient;
using lwtest::InProcessServer;
namespace jsonrpc = scheduler::api::jsonrpc;

class RpcEndpoint : public ::testing::Test {
 protected:
  InProcessServer server_{
      [](std::uint16_t port) { return scheduler::app::create_app(lwtest::test_state(port), false, port); }};
  // client_ must be declared after server_: members are built in declaration order, and
  // server_.port() has to be valid when the client is made.
  HttpClient client_{"127.0.0.1", server_.port()};

  // The content type is sent as given, which lets a test show that the server ignores it.
  lwtest::HttpResponse call(std::string_view body, std::string content_type = "application/json") {
    return client_.request("POST", "/rpc", {{"Content-Type", content_type}}, body);
  }
};

TEST_F(RpcEndpoint, AnswersEveryReadableRequestWithAnErrorInA200) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Method names must match exactly: slash-style and lowercase names get -32601, while the known
  // names get -32603. An object id comes back with its keys sorted, and a missing id comes back as
  // null. Extra fields are ignored, and a version string with a trailing space gets -32600 with
  // the id kept.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"tasks/get","id":"abc"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: tasks/get"},"id":"abc"})"},
      {R"({"jsonrpc":"2.0","method":"sendmessage","id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: sendmessage"},"id":7})"},
      {R"({"jsonrpc":"2.0","method":"SendMessage","id":{"b":1,"a":[2]},"params":{"x":1}})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"not implemented — A2A message/send being redesigned for session model"},"id":{"a":[2],"b":1}})"},
      {R"({"jsonrpc":"2.0","method":"GetTask","id":null})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"not implemented — tasks/get being redesigned for session model"},"id":null})"},
      {R"({"jsonrpc":"2.0","method":"CancelTask","extra":true})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"CancelTask not yet implemented"},"id":null})"},
      {R"({"jsonrpc":"2.0 ","method":"GetTask","id":3})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc field must be '2.0'"},"id":3})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto r = call(tc.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, tc.expected);
  }
  // The content type is not examined.
  auto plain = call(R"({"jsonrpc":"2.0","method":"x","id":1})", "text/plain");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.json()["error"]["code"], -32601);
}

// Numbers no 64-bit integer or double holds as written: each comes back as
// the same text.
const char* const kNumericIds[] = {
    "123456789012345678901234567890", "-123456789012345678901234567890", "18446744073709551616",
    "-9223372036854775809",           "9007199254740993",                "-5",
    "-0",                             "0",                               "1.5",
    "0.10",                           "1.0",                             "-2.50",
    "1e3",                            "1E+3",                            "2.50e-3",
    "-1.5e-400",                      "1e400",
};

TEST_F(RpcEndpoint, NumericIdsComeBackAsTheirText) {
  for (const char* id : kNumericIds) {
    SCOPED_TRACE(id);
    auto r = call(std::string(R"({"jsonrpc":"2.0","method":"GetTask","id":)") + id + "}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string(R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"not implemented — tasks/get )"
                                  R"(being redesigned for session model"},"id":)") +
                          id + "}");
    // Here the id comes first and the method is unknown, so echoing does not depend on where the
    // id sits or which error path answers.
    auto unknown = call(std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","method":"nope"})");
    EXPECT_EQ(unknown.body, std::string(R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"},)"
                                        R"("id":)") +
                                id + "}");
  }
  // A number that breaks the grammar is still a parse error.
  for (const char* id : {"01", "1.", "-", "1e", "+1", ".5"}) {
    auto r = call(std::string(R"({"jsonrpc":"2.0","method":"GetTask","id":)") + id + "}");
    // None of these are valid JSON numbers, so the request gets -32700, and its id comes back null
    // because it cannot be read.
    EXPECT_EQ(r.json()["error"]["code"], -32700) << id;
    EXPECT_TRUE(r.json()["id"].is_null()) << id;
  }
}

TEST_F(RpcEndpoint, UnreadableRequestsAreParseErrorsWithoutId) {
  struct Case {
    std::string body;
    std::string names;  // a word the parser's message must hold
  };
  // A missing method, a non-string version and a duplicated method key are all reported as parse
  // errors rather than invalid requests, with the parser's message in error.data.error.
  const std::vector<Case> cases = {
      {"abc", "line 1"},
      {R"({"jsonrpc":"2.0","id":5})", "method"},
      {R"({"jsonrpc":2.0,"method":"GetTask","id":5})", "line 1"},
      {R"({"jsonrpc":"2.0","method":"GetTask","method":"GetTask","id":5})", "method"},
      {"", "line 1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto r = call(tc.body);
    EXPECT_EQ(r.status, 200);
    const std::string prefix = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error","data":{"error":")";
    // Checks the fixed prefix and suffix as exact text, so the variable parser message between
    // them is the only free part.
    EXPECT_EQ(r.body.rfind(prefix, 0), 0u) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"("}},"id":null})")) << r.body;
    const std::string message = r.json()["error"]["data"]["error"];
    EXPECT_NE(message.find(tc.names), std::string::npos) << message;
  }
}

TEST_F(RpcEndpoint, ABodyThatIsNotUtf8IsRefusedAsText) {
  struct Case {
    std::string body;
    std::string detail;
  };
  // The detail gives the length of the bad sequence and the index it starts at; a sequence cut off
  // by the end of the body is reported as incomplete rather than invalid.
  const std::vector<Case> cases = {
      {"{\"a\":\"\xFF\"}", "invalid utf-8 sequence of 1 bytes from index 6"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"ab\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xF0\x9F\x98\x80\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 5"},
      {"\xF0\x9F\x98!", "invalid utf-8 sequence of 3 bytes from index 0"},
  };
  for (const auto& tc : cases) {
    auto r = call(tc.body);
    EXPECT_EQ(r.status, 400);
    // This refusal is plain text, not a JSON-RPC object.
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, "Request body didn't contain valid UTF-8: " + tc.detail);
  }
}

TEST(JsonRpcRecords, BuildersMakeOneOfResultAndError) {
  // A success response always has a result and no error, and an error response has an error and no
  // result; a missing id becomes null.
  EXPECT_EQ(jsonrpc::to_json_text(jsonrpc::success_response(nlohmann::json(1), nlohmann::json{{"ok", true}})),
            R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
  EXPECT_EQ(jsonrpc::to_json_text(jsonrpc::success_response(std::nullopt, nullptr)),
            R"({"jsonrpc":"2.0","result":null,"id":null})");
  EXPECT_EQ(jsonrpc::to_json_text(jsonrpc::error_response("q", jsonrpc::invalid_params("bad"))),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad"},"id":"q"})");
  EXPECT_EQ(jsonrpc::invalid_request("r").code, -32600);
  EXPECT_EQ(jsonrpc::internal_error("i").code, -32603);
  // data is left empty when no detail is given, so the serialised error would have no data key.
  EXPECT_FALSE(jsonrpc::internal_error("i").data);
}

}  // namespace
