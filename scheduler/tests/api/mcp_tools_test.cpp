/*
 * Tests tool listing and tool-call argument checks on the /mcp endpoint for each backend. Listings
 * depend on the caller's role and depth, and the definitions' exact JSON text is pinned. Refused
 * arguments are reported as -32602 messages that start with a JSON Pointer to the failing value.
 * After every refusal the events, task_queue and sessions tables are unchanged, which shows
 * validation happens before any write.
 */
#include "api/mcp_tools.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/mcp_fixture.hpp"

namespace {

using lwtest::mcp::insert_execution;
using lwtest::mcp::insert_session;
using nlohmann::json;
using scheduler::db::Conn;

class McpTools : public lwtest::mcp::McpTest {};

// Collects the tool names in listing order from a tools/list answer.
std::vector<std::string> names_of(const json& answer) {
  std::vector<std::string> names;
  for (const json& tool : answer["result"]["tools"]) names.push_back(tool["name"].get<std::string>());
  return names;
}

TEST_P(McpTools, ListingFollowsRoleAndDepth) {
  with_conn([](Conn& c) {
    insert_execution(c, "e0", std::nullopt, "working", 0, 3);
    insert_session(c, {.id = "flat", .execution_id = "e0", .slug = "flat-root"});
  });
  struct Case {
    const char* caller;
    std::vector<std::string> tools;
  };
  // root sees all three tools in the fixed order delegate, release, escalate. sub loses escalate,
  // leaf gets an empty list, and flat at depth limit 0 keeps only escalate.
  const Case cases[] = {
      {"root", {"delegate", "release", "escalate"}},
      {"sub", {"delegate", "release"}},
      {"leaf", {}},
      {"flat", {"escalate"}},
  };
  for (const Case& k : cases) {
    const json answer = call(k.caller, "tools/list");
    EXPECT_EQ(answer["id"], 1);
    // result holds nothing but the tools array.
    EXPECT_EQ(answer["result"].size(), 1u) << k.caller;
    EXPECT_TRUE(answer["result"]["tools"].is_array()) << k.caller;
    EXPECT_EQ(names_of(answer), k.tools) << k.caller;
  }
}

// The definitions are the agents' only documentation of the tools: their
// exact text, key order included, is part of the contract.
TEST_P(McpTools, DefinitionsAreListedExactly) {
  // Uses id 2 to show the request id is echoed into the listing.
  auto r = post("root", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Keys inside each definition are alphabetical, while the tools keep their fixed order and each
  // required array keeps its declared order, such as label before description.
  EXPECT_EQ(
      r.body,
      R"x({"jsonrpc":"2.0","result":{"tools":[)x"
      R"x({"description":"Assign work to a child agent. Returns immediately with a session_id.","inputSchema":{)x"
      R"x("properties":{"agent":{"description":"Name of the agent to delegate to","type":"string"},)x"
      R"x("cwd":{"description":"Working directory for child (defaults to parent's cwd)","type":"string"},)x"
      R"x("prompt":{"description":"Task description for the child agent","type":"string"}},)x"
      R"x("required":["agent","prompt"],"type":"object"},"name":"delegate","title":"Delegate"},)x"
      R"x({"description":"Terminate a child session and free its resources. Works in any non-terminal state )x"
      R"x((including while the child is working). Also terminates any descendants.","inputSchema":{)x"
      R"x("properties":{"session_id":{"description":"The session ID of the child to release (returned by )x"
      R"x(delegate)","type":"string"}},"required":["session_id"],"type":"object"},"name":"release","title":"Release"},)x"
      R"x({"description":"Escalate one or more questions or notifications to the user.","inputSchema":{)x"
      R"x("properties":{"importance":{"description":"Whether this blocks execution or is informational",)x"
      R"x("enum":["blocking","fyi"],"type":"string"},"questions":{"description":"Array of 1-4 questions to )x"
      R"x(present to the user","items":{"properties":{"context":{"description":"Additional context to help the )x"
      R"x(user answer","type":"string"},"options":{"description":"Optional list of choices for the user",)x"
      R"x("items":{"properties":{"description":{"type":"string"},"label":{"type":"string"}},)x"
      R"x("required":["label","description"],"type":"object"},"maxItems":5,"minItems":2,"type":"array"},)x"
      R"x("question":{"description":"The question or message to present to the user","type":"string"}},)x"
      R"x("required":["question"],"type":"object"},"maxItems":4,"minItems":1,"type":"array"}},)x"
      R"x("required":["questions"],"type":"object"},"name":"escalate","title":"Escalate"}]},"id":2})x");
}

// A missing property is reported without a pointer. When the arguments themselves are null, a
// number or an array, the failing value is the root, so the type message has no pointer either.
TEST_P(McpTools, ArgumentErrorsNameTheFailingValueAndStoreNothing) {
  const json question = {{"question", "Which?"}};
  const json option = {{"label", "a"}, {"description", "first"}};
  json five = json::array();
  // Five questions, one more than the schema's maximum of 4.
  for (int i = 0; i < 5; ++i) five.push_back(question);
  const std::string type = "Value type not permitted by 'type' constraint.";
  struct Case {
    const char* caller;
    const char* tool;
    json arguments;
    std::string message;  // the validator's own wording, after the pointer of the failing value
  };
  const Case cases[] = {
      {"root", "delegate", json::object(), "Missing required property 'agent'."},
      {"root", "delegate", {{"agent", "helper"}}, "Missing required property 'prompt'."},
      {"root", "delegate", {{"agent", 7}, {"prompt", "p"}}, "/agent: " + type},
      {"root", "delegate", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", false}}, "/cwd: " + type},
      {"root", "delegate", nullptr, type},
      {"root", "delegate", 5, type},
      {"root", "delegate", json::array({"helper", "p"}), type},
      {"sub", "release", json::object(), "Missing required property 'session_id'."},
      {"sub", "release", {{"session_id", 5}}, "/session_id: " + type},
      {"root", "escalate", json::object(), "Missing required property 'questions'."},
      {"root", "escalate", {{"questions", json::array()}},
       "/questions: Array should contain no fewer than 1 elements."},
      {"root", "escalate", {{"questions", five}}, "/questions: Array should contain no more than 4 elements."},
      {"root", "escalate", {{"questions", "Which?"}}, "/questions: " + type},
      {"root", "escalate", {{"questions", json::array({json::object()})}},
       "/questions/0: Missing required property 'question'."},
      {"root", "escalate", {{"questions", json::array({question, {{"question", 1}}})}},
       "/questions/1/question: " + type},
      {"root", "escalate", {{"questions", json::array({{{"question", "q"}, {"options", json::array({option})}}})}},
       "/questions/0/options: Array should contain no fewer than 2 elements."},
      {"root", "escalate",
       {{"questions", json::array({{{"question", "q"}, {"options", json::array({option, {{"label", "b"}}})}}})}},
       "/questions/0/options/1: Missing required property 'description'."},
      {"root", "escalate", {{"questions", json::array({question})}, {"importance", "urgent"}},
       "/importance: Failed to match against any enum values."},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(tool_error(k.caller, k.tool, k.arguments), json({{"code", -32602}, {"message", k.message}}))
        << k.tool << " " << k.arguments;
  }
  EXPECT_EQ(rows("events"), 0);
  EXPECT_EQ(rows("task_queue"), 0);
  // Four sessions is the count the fixture starts with; no child session was created.
  EXPECT_EQ(rows("sessions"), 4);
}

TEST_P(McpTools, ArgumentTextsWithANulCharacterAreRefused) {
  // Built with an explicit length, because a one-character literal would end at the NUL.
  const std::string nul("\0", 1);
  const std::string cause = ": text must not contain a NUL character (U+0000)";
  struct Case {
    const char* caller;
    const char* tool;
    json arguments;
    std::string pointer;
  };
  // Every string argument is checked, including a cwd that is a real directory followed only by a
  // NUL.
  const Case cases[] = {
      {"root", "delegate", {{"agent", "help" + nul + "er"}, {"prompt", "p"}}, "/agent"},
      {"root", "delegate", {{"agent", "helper"}, {"prompt", "p" + nul}}, "/prompt"},
      // The file system would read the path only up to the NUL (here /tmp).
      {"root", "delegate", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", "/tmp" + nul + "/../etc"}}, "/cwd"},
      {"root", "delegate", {{"agent", "helper"}, {"prompt", "p"}, {"cwd", project_dir().string() + nul}}, "/cwd"},
      {"sub", "release", {{"session_id", "leaf" + nul}}, "/session_id"},
      {"root", "escalate", {{"questions", json::array({{{"question", "Which" + nul + "?"}}})}},
       "/questions/0/question"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(tool_error(k.caller, k.tool, k.arguments), json({{"code", -32602}, {"message", k.pointer + cause}}))
        << k.tool << " " << k.arguments;
  }
  EXPECT_EQ(rows("events"), 0);
  EXPECT_EQ(rows("task_queue"), 0);
  EXPECT_EQ(rows("sessions"), 4);
}

TEST_P(McpTools, MembersTheSchemasDoNotNameAreIgnored) {
  // An importance inside a question is not the batch's: the batch stays
  // blocking, and the extra member is not checked.
  const json asked = tool_ok("root", "escalate",
                             {{"questions", json::array({{{"question", "q"}, {"importance", "urgent"}}})},
                              {"colour", "blue"}});
  // One question produced one id, though the question carried an importance and the call an
  // unknown colour member.
  EXPECT_EQ(asked["question_ids"].size(), 1u);
  // Unknown members of delegate pass the check, so the agent lookup answers.
  const json error = tool_error("root", "delegate", {{"agent", "nobody"}, {"prompt", "p"}, {"priority", 1}});
  EXPECT_EQ(error, json({{"code", -32602}, {"message", "agent not found: nobody"}}));
}

LW_INSTANTIATE_BACKENDS(McpTools);

}  // namespace
