/*
 * Mounts a single POST /probe route. Its before_body hook is require_session, so the token is
 * checked before the body is read, and its handler echoes the attached session as JSON. The
 * fixture seeds one agent and project, two executions with different depth and width limits, and a
 * session tree with a canceled member and a chain 14 sessions long. The tests cover each refusal's
 * status, body and WWW-Authenticate header, the depth and role found for a session, a storage
 * failure, and the key order of AuthError bodies.
 */
#include "api/auth.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cors.hpp"
#include "app/create_app.hpp"
#include "app/test_server.hpp"
#include "db/run_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using lwtest::HttpClient;
using lwtest::InProcessServer;
using scheduler::SessionRole;
using scheduler::api::auth::AuthenticatedSession;
namespace asio = boost::asio;

std::string role_name(SessionRole role) {
  switch (role) {
    case SessionRole::RootLead: return "RootLead";
    case SessionRole::SubLead: return "SubLead";
    case SessionRole::Leaf: return "Leaf";
  }
  // The switch covers all three roles, so "?" is reached only for a value outside them.
  return "?";
}

// A route that authenticates its caller before its body is read and answers
// with what it found.
scheduler::app::App probe_app(scheduler::app::AppState state) {
  scheduler::app::Router r;
  r.post(
      "/probe",
      [](const scheduler::app::AppState&, scheduler::app::Request& req) -> asio::awaitable<scheduler::app::Response> {
        const AuthenticatedSession* caller = scheduler::api::auth::attached_session(req);
        // A route reached without an attached session answers 500, so a hook that let a caller
        // through unresolved shows up as a failure.
        if (caller == nullptr) co_return scheduler::app::Response::empty(500);
        nlohmann::json body = {
            {"session_id", caller->session_id}, {"execution_id", caller->execution_id},
            {"agent_id", caller->agent_id},     {"status", caller->status},
            {"depth", caller->depth},           {"max_depth", caller->max_depth},
            {"max_width", caller->max_width},   {"role", role_name(caller->role)},
            {"project_id", caller->project_id ? nlohmann::json(*caller->project_id) : nlohmann::json()},
        };
        co_return scheduler::app::Response::json(200, body.dump());
      },
      {.before_body = scheduler::api::auth::require_session});
  return scheduler::app::App(std::move(state), std::move(r), scheduler::app::CorsPolicy({}));
}

class AgentAuth : public lwtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    using lwtest::run::insert_session;
    auto& c = conn();
    lwtest::run::insert_agent(c);
    lwtest::catalogue::insert_project(c, "proj-1", "project");
    lwtest::catalogue::exec(c,
                            "INSERT INTO executions (id, project_id, context_id, status, max_depth, max_width) "
                            "VALUES ('exec-p', 'proj-1', 'ctx', 'working', 1, 4)");
    lwtest::catalogue::exec(c,
                            "INSERT INTO executions (id, context_id, status, max_depth, max_width) "
                            "VALUES ('exec-d', 'ctx', 'working', 2, 3)");
    insert_session(c, {.id = "root", .execution_id = "exec-p", .status = "working"});
    // child keeps the default status, which the role test sees as submitted; gone is in a terminal
    // state.
    insert_session(c, {.id = "child", .execution_id = "exec-p", .parent_session_id = "root"});
    insert_session(c, {.id = "gone", .execution_id = "exec-p", .parent_session_id = "root", .status = "canceled"});
    // A chain 13 sessions deep in an execution that allows depth 2.
    insert_session(c, {.id = "d0", .execution_id = "exec-d", .status = "input-required"});
    for (int i = 1; i <= 13; ++i) {
      insert_session(c, {.id = "d" + std::to_string(i), .execution_id = "exec-d",
                         .parent_session_id = "d" + std::to_string(i - 1), .status = "working"});
    }
    // Gives the seeding connection back before any server starts on the pool.
    release_conn();
  }

  void TearDown() override {
    // The server stops before the database fixture is torn down.
    server_.reset();
    DbTest::TearDown();
  }

  HttpClient start(scheduler::db::DbPool db) {
    // The server is built per test from the pool passed in, so one test can hand it a deliberately
    // small pool.
    server_.emplace([db](std::uint16_t port) { return probe_app(lwtest::test_state(port, db)); });
    return HttpClient("127.0.0.1", server_->port());
  }

  std::optional<InProcessServer> server_;
};

lwtest::HttpResponse probe(HttpClient& client, std::optional<std::string> authorization,
                           std::string_view body = "{}") {
  lwtest::HeaderList headers = {{"Content-Type", "application/json"}};
  if (authorization) headers.emplace_back("Authorization", *authorization);
  return client.request("POST", "/probe", headers, body);
}

TEST_P(AgentAuth, RefusesCallersWithoutAUsableToken) {
  HttpClient client = start(pool());
  struct Case {
    std::optional<std::string> authorization;
    int status;
    std::string body;
  };
  const std::string missing = R"({"detail":"missing Authorization header","error":"unauthorized"})";
  const std::string format =
      R"({"detail":"invalid Authorization format, expected Bearer <token>","error":"unauthorized"})";
  // A token with non-ASCII bytes is answered as a missing header, and anything other than Bearer
  // plus a token is a format error. The token is not trimmed, so a double space looks up " root"
  // and finds nothing. A terminal session answers 404 session_terminated, and only the 401s carry
  // WWW-Authenticate: Bearer.
  const std::vector<Case> cases = {
      {std::nullopt, 401, missing},
      {"Bearer r\xC3\xB6ot", 401, missing},
      {"Basic cm9vdDp4", 401, format},
      {"Bearer", 401, format},
      {"Bearer ", 401, format},  // the blank is stripped by the HTTP layer: "Bearer" alone
      {"Bearerroot", 401, format},
      {"Bearer  root", 401, R"({"detail":"session not found","error":"unauthorized"})"},
      {"Bearer nobody", 401, R"({"detail":"session not found","error":"unauthorized"})"},
      {"Bearer gone", 404, R"({"detail":"session is in terminal state","error":"session_terminated"})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.authorization.value_or("(none)"));
    auto r = probe(client, tc.authorization);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("www-authenticate"), tc.status == 401 ? std::optional<std::string>("Bearer") : std::nullopt);
  }

  // Authentication comes first: the body is never looked at.
  auto early = client.request("POST", "/probe", {{"Content-Type", "text/plain"}}, "not json");
  EXPECT_EQ(early.status, 401);
  EXPECT_EQ(early.body, missing);
}

TEST_P(AgentAuth, IdentifiesTheSessionWithItsDepthAndRole) {
  HttpClient client = start(pool());
  struct Case {
    std::string authorization;
    nlohmann::json expected;
  };
  // The scheme is matched without regard to case. root is a RootLead; child sits at depth 1 where
  // max_depth is 1, so it is a Leaf.
  const std::vector<Case> cases = {
      {"Bearer root",
       {{"session_id", "root"}, {"execution_id", "exec-p"}, {"agent_id", lwtest::run::kAgentId},
        {"status", "working"}, {"project_id", "proj-1"}, {"depth", 0}, {"max_depth", 1}, {"max_width", 4},
        {"role", "RootLead"}}},
      // Depth 1 in an execution whose max_depth is 1.
      {"bEaReR child",
       {{"session_id", "child"}, {"execution_id", "exec-p"}, {"agent_id", lwtest::run::kAgentId},
        {"status", "submitted"}, {"project_id", "proj-1"}, {"depth", 1}, {"max_depth", 1}, {"max_width", 4},
        {"role", "Leaf"}}},
      {"Bearer d0",
       {{"session_id", "d0"}, {"execution_id", "exec-d"}, {"agent_id", lwtest::run::kAgentId},
        {"status", "input-required"}, {"project_id", nullptr}, {"depth", 0}, {"max_depth", 2}, {"max_width", 3},
        {"role", "RootLead"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.authorization);
    auto r = probe(client, tc.authorization);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), tc.expected);
  }

  // Below max_depth a child may delegate further; at or past it, it may not;
  // the depth counts at most 11 ancestors.
  const std::vector<std::pair<std::string, std::pair<int, std::string>>> chain = {
      {"d1", {1, "SubLead"}}, {"d2", {2, "Leaf"}}, {"d11", {11, "Leaf"}}, {"d13", {11, "Leaf"}}};
  for (const auto& [id, expected] : chain) {
    SCOPED_TRACE(id);
    auto r = probe(client, "Bearer " + id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["depth"], expected.first);
    EXPECT_EQ(r.json()["role"], expected.second);
  }
}

TEST_P(AgentAuth, AStorageFailureIsAnInternalError) {
  auto settings = scheduler::db::pool::PoolSettings::defaults(backend());
  // A pool of one connection with a 50 ms acquire timeout; holding its only lease below makes the
  // session lookup fail to get a connection.
  settings.max_connections = 1;
  settings.min_connections = 0;
  settings.acquire_timeout = 50ms;
  auto db = scheduler::db::DbPool::connect(url(), settings);
  ASSERT_TRUE(db.has_value()) << db.error();
  HttpClient client = start(*db);
  auto lease = db->acquire();
  ASSERT_TRUE(lease.has_value());
  auto r = probe(client, "Bearer root");
  EXPECT_EQ(r.status, 500);
  // An internal error carries no WWW-Authenticate header.
  EXPECT_FALSE(r.header("www-authenticate"));
  auto body = r.json();
  EXPECT_EQ(body["error"], "internal_error");
  EXPECT_TRUE(body["detail"].get<std::string>().starts_with("database error: acquire connection failed: "))
      << r.body;
  // The body starts with detail, which comes before error.
  EXPECT_EQ(r.body.find(R"({"detail":)"), 0u);
}

LW_INSTANTIATE_BACKENDS(AgentAuth);

TEST(AuthError, AnswersWithDetailThenError) {
  using scheduler::api::auth::AuthError;
  // The quotes and newline in the detail are escaped in the JSON, and Internal maps to status 500
  // with error internal_error.
  auto r = AuthError(AuthError::Kind::Internal, "say \"hi\"\n").into_response();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"detail":"say \"hi\"\n","error":"internal_error"})");
  EXPECT_FALSE(r.headers.find("www-authenticate"));
}

}  // namespace
