/*
 * Serves the agent card from an in-process app and checks it two ways: the whole body byte for
 * byte, and which base URL the single interface entry points to. A configured public URL wins over
 * everything else. Otherwise X-Forwarded-Proto and X-Forwarded-Host are used only when the first
 * entry of both is usable, and failing that the card uses the local address the server bound.
 */
#include "api/agent_card.hpp"

#include <optional>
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

constexpr const char* kPath = "/.well-known/agent-card.json";

std::string base_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The factory gets the port the server actually bound, so base_of(port) names the same address the
// client connects to; public_url is captured by copy for the app state.
InProcessServer serve(std::optional<std::string> public_url) {
  return InProcessServer([public_url](std::uint16_t port) {
    auto state = scheduler::app::AppState::create(lwtest::memory_pool(), nullptr, base_of(port), public_url, port,
                                                  scheduler::app::EventSender::channel(), nullptr);
    return scheduler::app::create_app(std::move(state), false, port);
  });
}

std::string interface_url(const lwtest::HttpResponse& r) {
  return r.json()["supportedInterfaces"][0]["url"].get<std::string>();
}

TEST(AgentCard, ServesTheFixedCardForTheLocalBaseUrl) {
  InProcessServer server = serve(std::nullopt);
  HttpClient client("127.0.0.1", server.port());
  auto r = client.get(kPath);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Compared as one exact string, so key order and the lack of whitespace are part of what is
  // checked, unlike the sorted keys of the A2A builders.
  EXPECT_EQ(r.body,
            R"({"name":"Loomwright Scheduler","version":"1.0.0","description":"Multi-agent orchestrator",)"
            R"("defaultInputModes":["application/json","text/plain"],"defaultOutputModes":["application/json"],)"
            R"("capabilities":{"streaming":false,"pushNotifications":false},)"
            R"("skills":[{"id":"agent-coordination","name":"Agent Coordination","description":"Coordinate multiple )"
            R"(AI agents via lead-agent delegation with session-based execution tracking.",)"
            R"("inputModes":["application/json","text/plain"],"outputModes":["application/json"]}],)"
            R"("supportedInterfaces":[{"url":")" +
                base_of(server.port()) + R"(/rpc","protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})");
}

TEST(AgentCard, PointsToTheUrlTheCallerUsed) {
  InProcessServer server = serve(std::nullopt);
  HttpClient client("127.0.0.1", server.port());
  const std::string local = base_of(server.port()) + "/rpc";
  struct Case {
    lwtest::HeaderList headers;
    std::string expected;
  };
  // Only the first comma-separated value of each header counts, with blanks trimmed: "https, http"
  // gives https and " proxy.example.org , inner" gives proxy.example.org. Either header alone, or
  // an empty first proto value, falls back to the local URL.
  const std::vector<Case> cases = {
      {{{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "agents.example.org"}},
       "https://agents.example.org/rpc"},
      {{{"X-Forwarded-Proto", "https, http"}, {"X-Forwarded-Host", " proxy.example.org , inner"}},
       "https://proxy.example.org/rpc"},
      {{{"X-Forwarded-Proto", "https"}}, local},
      {{{"X-Forwarded-Host", "agents.example.org"}}, local},
      {{{"X-Forwarded-Proto", " , https"}, {"X-Forwarded-Host", "agents.example.org"}}, local},
  };
  for (const auto& tc : cases) {
    auto r = client.get(kPath, tc.headers);
    EXPECT_EQ(interface_url(r), tc.expected);
  }
}

TEST(AgentCard, APublicUrlWinsAndLosesItsTrailingSlashes) {
  // All three trailing slashes are dropped, and the forwarded headers sent below are ignored
  // because a public URL is set.
  InProcessServer server = serve("https://public.example.com///");
  HttpClient client("127.0.0.1", server.port());
  auto r = client.get(kPath, {{"X-Forwarded-Proto", "http"}, {"X-Forwarded-Host", "other"}});
  EXPECT_EQ(interface_url(r), "https://public.example.com/rpc");
  // Optional card fields are left out of the body entirely rather than written as null.
  for (const char* absent : {"extendedAgentCard", "extensions", "tenant"}) {
    EXPECT_EQ(r.body.find(absent), std::string::npos) << absent;
  }
  // Called directly, build_agent_card drops the single trailing slash, and an empty base yields
  // the relative "/rpc".
  EXPECT_EQ(scheduler::api::agent_card::build_agent_card("http://h:1/").supported_interfaces[0].url, "http://h:1/rpc");
  EXPECT_EQ(scheduler::api::agent_card::build_agent_card("").supported_interfaces[0].url, "/rpc");
}

}  // namespace
