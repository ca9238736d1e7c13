/*
 * Tests system-prompt building. render_environment lays out an identity header plus sections
 * chosen by role. append_agent_prompt and build_system_prompt add the agent prompt after a
 * separator, and last_message_text picks text out of stored payloads. On each backend,
 * identity_for_session and system_prompt_for_session derive the role, names and parent from the
 * session tree, and the briefing texts from config rows.
 */
#include "services/prompt.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/run_fixtures.hpp"
#include "kit/db.hpp"

namespace scheduler::prompt {
namespace {

using nlohmann::json;
using namespace lwtest::run;

// This is a child identity; the role tests vary only its role.
AgentIdentity identity(SessionRole role) {
  AgentIdentity id;
  id.slug = "calm-lynx";
  id.hierarchical_name = "bold-hawk/calm-lynx";
  id.agent_name = "backend-dev";
  id.parent = "bold-hawk";
  id.role = role;
  return id;
}

TEST(Environment, RootLeadBlockInFull) {
  AgentIdentity root;
  root.slug = "bold-hawk";
  root.hierarchical_name = "bold-hawk";
  root.agent_name = "lead";
  root.parent = "user";
  root.role = SessionRole::RootLead;
  // A root lead gets all three sections. A blank line follows the Parent line, and the last
  // section has no trailing newline.
  EXPECT_EQ(render_environment(root, "D", "E", "R"),
            "# Loomwright Environment\n"
            "You are **bold-hawk** (config: `lead`), role: root lead.\n"
            "Your slug: `bold-hawk`  \n"
            "Hierarchical name: `bold-hawk`  \n"
            "Parent: user\n"
            "\n"
            "## Delegation\nD\n"
            "\n"
            "## Escalate\nE\n"
            "\n"
            "## REST API\nR");
}

// A sub-lead drops Escalate and a leaf keeps only REST API; role_word is the word put into the
// header.
TEST(Environment, SectionsFollowTheRole) {
  const std::string header =
      "# Loomwright Environment\n"
      "You are **bold-hawk/calm-lynx** (config: `backend-dev`), role: {}.\n"
      "Your slug: `calm-lynx`  \n"
      "Hierarchical name: `bold-hawk/calm-lynx`  \n"
      "Parent: bold-hawk";
  struct Case {
    SessionRole role;
    std::string word;
    std::string sections;
  };
  const std::vector<Case> cases = {
      {SessionRole::RootLead, "root lead", "\n\n## Delegation\nD\n\n## Escalate\nE\n\n## REST API\nR"},
      {SessionRole::SubLead, "sub-lead", "\n\n## Delegation\nD\n\n## REST API\nR"},
      {SessionRole::Leaf, "leaf", "\n\n## REST API\nR"},
  };
  for (const Case& c : cases) {
    std::string expected = header;
    // The "{}" is a placeholder replaced by hand, since header is not passed through fmt.
    expected.replace(expected.find("{}"), 2, c.word);
    EXPECT_EQ(render_environment(identity(c.role), "D", "E", "R"), expected + c.sections) << c.word;
    EXPECT_EQ(role_word(c.role), c.word);
  }
}

// Worked layout: "## Delegation\n" plus "  *d*\n" plus the "\n\n" before the next heading gives
// three newlines, and the empty escalate text leaves "## Escalate\n" followed straight by "\n\n".
TEST(Environment, TextsGoInAsTheyAre) {
  // An empty briefing leaves its heading and line break; nothing is trimmed or escaped.
  const std::string block = render_environment(identity(SessionRole::RootLead), "  *d*\n", "", "{} `r`");
  EXPECT_NE(block.find("## Delegation\n  *d*\n\n\n## Escalate\n\n\n## REST API\n{} `r`"), std::string::npos)
      << block;
}

TEST(Environment, AgentPromptFollowsASeparatorOnlyWhenThere) {
  // An empty agent prompt adds no separator at all.
  EXPECT_EQ(append_agent_prompt("ENV", "Be terse."), "ENV\n---\n\nBe terse.");
  EXPECT_EQ(append_agent_prompt("ENV", ""), "ENV");

  const services::briefing::Texts texts{"D", "E", "R"};
  // build_system_prompt is the rendered environment of the three texts plus the appended agent
  // prompt.
  EXPECT_EQ(build_system_prompt(identity(SessionRole::Leaf), texts, "P"),
            render_environment(identity(SessionRole::Leaf), "D", "E", "R") + "\n---\n\nP");
}

// The payloads are scanned from the last one back. In parts, every string text is joined with
// newlines whatever its type, and non-strings are skipped. In content, only elements of type text
// count, and parts without text fall through to content. A bare string payload is its own text,
// even when empty. Payloads without text are passed over, and nullopt means nothing had any.
TEST(LastMessageText, TakesTheLastPayloadThatHasText) {
  struct Case {
    std::string name;
    json payloads;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"parts: every string text, whatever the type",
       json::array({json{{"parts", {{{"type", "data"}, {"text", "a"}}, {{"text", 5}}, {{"text", "b"}}}}}}), "a\nb"},
      {"content: only elements of type text",
       json::array({json{{"content",
                          {{{"type", "tool_use"}, {"text", "no"}}, {{"type", "text"}, {"text", "x"}},
                           {{"type", "text"}, {"text", "y"}}}}}}),
       "x\ny"},
      {"parts without text fall through to content",
       json::array({json{{"parts", json::array({{{"data", 1}}})}, {"content", {{{"type", "text"}, {"text", "c"}}}}}}),
       "c"},
      {"an empty string payload is an empty text",
       json::array({json{{"parts", {{{"text", "earlier"}}}}}, json("")}), ""},
      {"an empty parts array lets the previous payload decide",
       json::array({json{{"parts", {{{"text", "earlier"}}}}}, json{{"parts", json::array()}}}), "earlier"},
      {"non-text payloads are passed over",
       json::array({json("first"), json(42), json{{"other", true}}, json::array({"x"})}), "first"},
      {"nothing has text", json::array({json(1), json{{"parts", "not an array"}}}), std::nullopt},
      {"no payloads", json::array(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<json> payloads(c.payloads.begin(), c.payloads.end());
    EXPECT_EQ(last_message_text(payloads), c.expected) << c.name;
  }
}

class SessionIdentity : public lwtest::DbTest {
 protected:
  // A three-level tree whose grandchild has no slug, so its name segment falls back to the id's
  // first eight characters, "9d0e1f2a".
  void SetUp() override {
    lwtest::DbTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    insert_agent(conn());
    insert_execution(conn(), "e1");
    insert_session(conn(), {.id = "root", .execution_id = "e1", .slug = "bold-hawk"});
    insert_session(conn(), {.id = "child", .execution_id = "e1", .parent_session_id = "root", .slug = "calm-lynx"});
    insert_session(conn(), {.id = "9d0e1f2a-grandchild", .execution_id = "e1", .parent_session_id = "child"});
  }

  db::Session session(const char* id) {
    auto s = db::sessions::get_by_id(conn(), id);
    EXPECT_TRUE(s.has_value());
    // On a miss it returns an empty session after recording the failure, so the test goes on and
    // fails at its checks.
    return s ? *s : db::Session{};
  }
};

// A root is always the root lead, even at max_depth 0. A non-root is a sub-lead while its depth is
// below max_depth, so the child is a sub-lead at 2 and a leaf at 1, and the grandchild is a leaf
// at 2 and a sub-lead at 3. The parent is "user" for the root, otherwise the parent's hierarchical
// name.
TEST_P(SessionIdentity, RoleNameParentAndSlugPerDepth) {
  struct Case {
    const char* id;
    std::int64_t max_depth;
    SessionRole role;
    std::string name;
    std::string parent;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"root", 2, SessionRole::RootLead, "bold-hawk", "user", "bold-hawk"},
      {"root", 0, SessionRole::RootLead, "bold-hawk", "user", "bold-hawk"},
      {"child", 2, SessionRole::SubLead, "bold-hawk/calm-lynx", "bold-hawk", "calm-lynx"},
      {"child", 1, SessionRole::Leaf, "bold-hawk/calm-lynx", "bold-hawk", "calm-lynx"},
      {"9d0e1f2a-grandchild", 2, SessionRole::Leaf, "bold-hawk/calm-lynx/9d0e1f2a", "bold-hawk/calm-lynx",
       "9d0e1f2a"},
      {"9d0e1f2a-grandchild", 3, SessionRole::SubLead, "bold-hawk/calm-lynx/9d0e1f2a", "bold-hawk/calm-lynx",
       "9d0e1f2a"},
  };
  for (const Case& c : cases) {
    auto id = identity_for_session(conn(), session(c.id), "dev", c.max_depth);
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(id->role, c.role) << c.id << " max_depth " << c.max_depth;
    EXPECT_EQ(id->hierarchical_name, c.name) << c.id;
    EXPECT_EQ(id->parent, c.parent) << c.id;
    EXPECT_EQ(id->slug, c.slug) << c.id;
    EXPECT_EQ(id->agent_name, "dev");
  }
}

TEST_P(SessionIdentity, WholePromptOfAStoredSession) {
  // The briefing texts come from config rows under the briefing keys; the root, with an empty
  // agent prompt, gets the environment block alone.
  exec(conn(), "UPDATE config SET value = ? WHERE name = ?", {"DELEGATE", services::briefing::kDelegationKey});
  exec(conn(), "UPDATE config SET value = ? WHERE name = ?", {"ESCALATE", services::briefing::kEscalateKey});
  exec(conn(), "UPDATE config SET value = ? WHERE name = ?", {"REST", services::briefing::kRestApiKey});

  auto root = system_prompt_for_session(conn(), session("root"), "lead", "", 2);
  ASSERT_TRUE(root.has_value()) << root.error().message();
  AgentIdentity expected{"bold-hawk", "bold-hawk", "lead", "user", SessionRole::RootLead};
  EXPECT_EQ(*root, render_environment(expected, "DELEGATE", "ESCALATE", "REST"));

  auto leaf = system_prompt_for_session(conn(), session("9d0e1f2a-grandchild"), "dev", "Be terse.", 2);
  ASSERT_TRUE(leaf.has_value()) << leaf.error().message();
  EXPECT_TRUE(leaf->ends_with("role: leaf.\nYour slug: `9d0e1f2a`  \n"
                              "Hierarchical name: `bold-hawk/calm-lynx/9d0e1f2a`  \n"
                              "Parent: bold-hawk/calm-lynx\n\n## REST API\nREST\n---\n\nBe terse."))
      << *leaf;

  // A broken parent chain is the caller's error, not a prompt with a short name.
  db::Session orphan = session("child");
  // Only the in-memory copy is changed, so the parent lookup fails with not_found instead of
  // yielding a shortened name.
  orphan.parent_session_id = "vanished";
  auto broken = system_prompt_for_session(conn(), orphan, "dev", "", 2);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), ApiError::not_found("session not found: vanished"));
}

LW_INSTANTIATE_BACKENDS(SessionIdentity);

}  // namespace
}  // namespace scheduler::prompt
