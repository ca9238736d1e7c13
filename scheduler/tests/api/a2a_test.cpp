/*
 * Checks the A2A JSON builders: a message keeps its parts in the order given, and every dump shows
 * its object keys sorted, with parts before role and data keys in alphabetical order.
 */
#include "common/a2a.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace a2a = scheduler::common::a2a;
using nlohmann::json;

TEST(A2aBuilders, MessagesHoldTheirPartsInOrderWithSortedKeys) {
  EXPECT_EQ(a2a::build_message(a2a::kRoleUser, {json{{"text", "hi"}}}).dump(),
            R"({"parts":[{"text":"hi"}],"role":"ROLE_USER"})");
  EXPECT_EQ(a2a::build_message(a2a::kRoleAgent, {}).dump(), R"({"parts":[],"role":"ROLE_AGENT"})");

  const json data = a2a::build_data_part(json{{"type", "sender"}, {"name", "lead"}, {"session_id", "s1"}});
  EXPECT_EQ(data.dump(), R"({"data":{"name":"lead","session_id":"s1","type":"sender"}})");

  const json message = a2a::build_message("ROLE_USER", {json{{"text", ""}}, data});
  EXPECT_EQ(message.dump(),
            R"({"parts":[{"text":""},{"data":{"name":"lead","session_id":"s1","type":"sender"}}],"role":"ROLE_USER"})");
  // size() of a JSON object counts its keys, here parts and role, not the parts inside them.
  EXPECT_EQ(message.size(), 2u);
}

}  // namespace
