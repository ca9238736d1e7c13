// The Host check: which Host values are served and which are refused, alone
// and as the outermost layer of the real application.

#include "app/host_check.hpp"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "app/create_app.hpp"
#include "app/test_server.hpp"
#include "kit/http_client.hpp"

namespace {

using scheduler::app::HostPolicy;
using scheduler::app::Request;

// Adds one Host header per given value, so an empty list sends no Host header at all and two
// values send the header twice.
Request with_hosts(std::initializer_list<std::string> hosts) {
  Request request;
  request.method = "GET";
  request.target = "/api/health";
  for (const auto& host : hosts) request.headers.add("Host", host);
  return request;
}

TEST(HostPolicy, ServesLoopbackBoundPublicAndListedHostsOnly) {
  // The policy takes the bound address, the public URL and a comma-separated list. The test
  // expects only the URL's host to count, in lower case and with any port. List items have their
  // spaces trimmed, empty items skipped, brackets and ports dropped and trailing dots ignored.
  const HostPolicy policy("10.1.2.3", std::string("https://Loom.Example.com:8443/base"),
                          " build.internal , [fd00::7]:9000,, fd00::8 ,Other.Example.");
  struct Case {
    std::string host;
    bool served;
  };
  const Case cases[] = {
      {"localhost", true},
      {"localhost:9456", true},
      {"LOCALHOST:1", true},
      {"localhost.:80", true},
      {"127.0.0.1:9456", true},
      {"[::1]:9456", true},
      {"[::1]", true},
      {"10.1.2.3:9456", true},           // the bound address
      {"loom.example.com", true},        // PUBLIC_URL's host, any port
      {"loom.example.com:443", true},
      {"build.internal:9456", true},     // listed
      {"[fd00::7]:9456", true},
      {"[fd00::8]", true},
      {"other.example", true},
      // A rebinding page's own name, now resolving to this machine.
      {"attacker.example:9456", false},
      {"attacker.example", false},
      {"localhost.attacker.example", false},
      {"127.0.0.2:9456", false},
      {"0.0.0.0:9456", false},
      {"[::2]:9456", false},
      // Malformed values are refused, not guessed at.
      {"::1", false},
      {"[::1", false},
      {"localhost:abc", false},
      {"[::1]x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy.allows(with_hosts({c.host})), c.served) << c.host;
  }
  // A missing or empty Host passes, so HTTP/1.0 clients that send none are still served.
  EXPECT_TRUE(policy.allows(with_hosts({}))) << "no Host (HTTP/1.0) passes";
  EXPECT_TRUE(policy.allows(with_hosts({""})));
  // Two Host headers are refused even when each value alone would be allowed, duplicates included.
  EXPECT_FALSE(policy.allows(with_hosts({"localhost", "attacker.example"})));
  EXPECT_FALSE(policy.allows(with_hosts({"localhost", "localhost"})));
}

TEST(HostPolicy, WithoutSettingsOnlyLoopbackIsServed) {
  // With no settings at all, the allowed list is exactly the three loopback names.
  const HostPolicy policy(std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(policy.hosts(), (std::vector<std::string>{"localhost", "127.0.0.1", "::1"}));
  EXPECT_FALSE(policy.allows(with_hosts({"example.com"})));
}

TEST(HostPolicy, TheApplicationRefusesForeignHostsBeforeAnyRoute) {
  ::setenv("LOOMWRIGHT_ALLOWED_HOSTS", "dev.box", 1);
  lwtest::InProcessServer server([](std::uint16_t port) {
    return scheduler::app::create_app(lwtest::test_state(port), false, port, "127.0.0.1:" + std::to_string(port));
  });
  ::unsetenv("LOOMWRIGHT_ALLOWED_HOSTS");
  lwtest::HttpClient client("127.0.0.1", server.port());
  const std::string port = std::to_string(server.port());

  auto refused = client.get("/api/health", {{"Host", "rebound.example:" + port}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "host not allowed: rebound.example:" + port +
                                         " (add it to LOOMWRIGHT_ALLOWED_HOSTS to serve it)");
  // Not even a preflight or the worker routes answer for it.
  EXPECT_EQ(client.request("OPTIONS", "/api/health", {{"Host", "rebound.example"}, {"Origin", "http://rebound.example"}})
                .status,
            403);
  // The check runs before routing, CORS and the worker routes, so a foreign Host gets 403 from
  // every method and path.
  EXPECT_EQ(client.post_json("/api/worker/sync", "{}", {{"Host", "rebound.example"}}).status, 403);

  EXPECT_EQ(client.get("/api/health", {{"Host", "localhost:" + port}}).status, 200);
  EXPECT_EQ(client.get("/api/health", {{"Host", "dev.box:" + port}}).status, 200);
  EXPECT_EQ(client.get("/api/health").status, 200);  // the client's own 127.0.0.1:port

  // HTTP/1.0 without Host.
  lwtest::HttpClient raw("127.0.0.1", server.port());
  raw.connect();
  ASSERT_TRUE(raw.send("GET /api/health HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(raw.read_response().status, 200);
}

}  // namespace
