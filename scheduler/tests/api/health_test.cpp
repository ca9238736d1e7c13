/*
 * Checks the liveness, readiness and docs endpoints of the app served in process. Readiness
 * depends on whether a database connection can be acquired. The health test builds a
 * one-connection in-memory pool, holds that connection itself, and expects readiness to fall to
 * 503 while liveness stays 200. The docs test compares the served body with the reference text and
 * checks its heading layout.
 */
#include "api/health.hpp"

#include <string>

#include <gtest/gtest.h>

#include "api/docs.hpp"
#include "app/create_app.hpp"
#include "app/test_server.hpp"
#include "kit/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using lwtest::HttpClient;
using lwtest::InProcessServer;

TEST(HealthApi, ProbesAnswerAndReadinessFollowsTheDatabase) {
  auto settings = scheduler::db::pool::PoolSettings::defaults(scheduler::db::DbBackend::Sqlite);
  // One connection and a 50 ms acquire timeout make the readiness probe fail quickly once the test
  // holds the lease, instead of waiting.
  settings.max_connections = 1;
  settings.acquire_timeout = 50ms;
  scheduler::db::DbPool pool = lwtest::memory_pool(settings);
  InProcessServer server([&](std::uint16_t port) {
    return scheduler::app::create_app(lwtest::test_state(port, pool), false, port);
  });
  HttpClient client("127.0.0.1", server.port());

  auto health = client.get("/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"healthy"})");
  EXPECT_EQ(health.header("content-type"), "application/json");

  // Offering gzip does not change the body the client reads back.
  auto ready = client.get("/api/ready", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, R"({"status":"ready"})");
  EXPECT_EQ(ready.header("content-type"), "application/json");

  {
    // With the pool's only connection taken, no connection can be had: not ready.
    auto lease = pool.acquire();
    ASSERT_TRUE(lease.has_value());
    auto busy = client.get("/api/ready");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, R"({"status":"not_ready"})");
    EXPECT_EQ(client.get("/api/health").status, 200);
  }
  // Leaving the scope releases the lease, and readiness recovers without restarting the server.
  EXPECT_EQ(client.get("/api/ready").status, 200);
}

TEST(DocsApi, ServesTheFixedReference) {
  InProcessServer server(
      [](std::uint16_t port) { return scheduler::app::create_app(lwtest::test_state(port), false, port); });
  HttpClient client("127.0.0.1", server.port());
  // The query string and the Accept header do not change what is served: markdown is always
  // returned.
  auto docs = client.get("/api/docs?anything=1", {{"Accept", "application/json"}});
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(docs.body, scheduler::api::docs::reference());

  const std::string_view text = scheduler::api::docs::reference();
  EXPECT_TRUE(text.starts_with("# Loomwright REST API Reference\n\nAll endpoints require: "
                               "`Authorization: Bearer $LOOMWRIGHT_SESSION_ID`\nBase URL: `$LOOMWRIGHT_API_BASE`\n\n"));
  EXPECT_TRUE(text.ends_with("  -H \"Authorization: Bearer $LOOMWRIGHT_SESSION_ID\"\n```\n"));
  // Every heading after the first has exactly one blank line before it; level 1
  // and 2 headings are followed by a blank line, level 3 directly by text.
  // (The examples' shell comments start with "#" too, so stop at their block.)
  const std::string_view prose = text.substr(0, text.find("```bash"));
  std::size_t pos = 0;
  int headings = 0;
  while ((pos = prose.find("\n#", pos)) != std::string_view::npos) {
    const std::size_t line = pos + 1;
    const std::string_view rest = prose.substr(line);
    ++headings;
    EXPECT_TRUE(prose.substr(0, line).ends_with("\n\n")) << rest.substr(0, 40);
    EXPECT_FALSE(prose.substr(0, line).ends_with("\n\n\n")) << rest.substr(0, 40);
    const std::size_t eol = rest.find('\n');
    const bool level3 = rest.starts_with("### ");
    // eol + 1 is the first character after the heading line; it must be a newline (a blank line)
    // for every level except 3.
    EXPECT_EQ(rest.substr(eol + 1, 1) == "\n", !level3) << rest.substr(0, 40);
    pos = line;
  }
  // The total number of headings before the first example block pins the document's structure.
  EXPECT_EQ(headings, 21);
}

}  // namespace
