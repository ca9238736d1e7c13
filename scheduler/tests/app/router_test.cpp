/*
 * Tests the Router: routes are registered per method on patterns with {name} segments. match
 * reports Found, MethodNotAllowed, Fallback or NoRoute and fills the percent-decoded parameters.
 * merge keeps each side's compression flag. Request splits its target into path and query, and
 * Headers looks names up without regard to case. Handlers are run to completion by run_endpoint on
 * a private io_context.
 */
#include "app/router.hpp"

#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "app/test_server.hpp"

namespace {

namespace asio = boost::asio;
using scheduler::app::AppState;
using scheduler::app::PathParams;
using scheduler::app::Request;
using scheduler::app::Response;
using scheduler::app::Router;

// A handler that answers with its own name, so a test can tell which route ran.
scheduler::app::Handler named(std::string name) {
  return [name](const AppState&, Request&) -> asio::awaitable<Response> { co_return Response::text(200, name); };
}

std::string run_endpoint(const Router::Endpoint& endpoint) {
  asio::io_context io;
  Request req;
  AppState state = lwtest::test_state(0);
  auto call = [&]() -> asio::awaitable<std::string> {
    auto r = co_await endpoint.handler(state, req);
    co_return r.body;
  };
  auto fut = asio::co_spawn(io, call(), asio::use_future);
  io.run();
  return fut.get();
}

// Holds both a literal and a parameter route under /api/sessions, two-parameter patterns, and the
// same pattern under GET and PUT.
Router sample() {
  Router r;
  r.get("/api/sessions", named("list"));
  r.get("/api/sessions/active", named("active"));
  r.get("/api/sessions/{id}", named("get"));
  r.post("/api/sessions/{id}/stop", named("stop"));
  r.get("/api/projects/{project_id}/wiki/pages/{slug}", named("page"));
  r.put("/api/projects/{project_id}/wiki/pages/{slug}", named("put_page"));
  r.get("/", named("root"));
  return r;
}

TEST(Router, MatchesRoutesAndFillsDecodedParams) {
  struct Case {
    std::string method;
    std::string path;
    std::string handler;
    PathParams params;
  };
  // Decoding happens after the path is split into segments, so %2F becomes a slash inside one
  // parameter instead of splitting it. "+" is not turned into a space, and a malformed escape such
  // as %zz is kept as written, while %25 becomes "%".
  const Case cases[] = {
      {"GET", "/api/sessions", "list", {}},
      {"GET", "/api/sessions/active", "active", {}},  // literal beats parameter
      {"GET", "/api/sessions/s-1", "get", {{"id", "s-1"}}},
      {"POST", "/api/sessions/a%20b%2Fc/stop", "stop", {{"id", "a b/c"}}},
      {"GET", "/api/sessions/50%25+x%zz", "get", {{"id", "50%+x%zz"}}},  // "+" stays, bad escapes kept
      {"GET", "/api/projects/p1/wiki/pages/intro", "page", {{"project_id", "p1"}, {"slug", "intro"}}},
      {"PUT", "/api/projects/p1/wiki/pages/intro", "put_page", {{"project_id", "p1"}, {"slug", "intro"}}},
      {"HEAD", "/api/sessions", "list", {}},  // GET routes serve HEAD
      {"GET", "/", "root", {}},
  };
  Router router = sample();
  for (const auto& c : cases) {
    PathParams params;
    auto m = router.match(c.method, c.path, params);
    ASSERT_EQ(m.kind, Router::Match::Kind::Found) << c.method << " " << c.path;
    EXPECT_EQ(run_endpoint(*m.endpoint), c.handler) << c.path;
    EXPECT_EQ(params, c.params) << c.path;
  }
}

TEST(Router, KnownPathWithOtherMethodIsMethodNotAllowed) {
  Router router = sample();
  PathParams params;
  auto m = router.match("DELETE", "/api/sessions/s-1", params);
  EXPECT_EQ(m.kind, Router::Match::Kind::MethodNotAllowed);
  // A GET route also answers HEAD, so it is listed after GET. On a miss the params stay empty.
  EXPECT_EQ(m.allow, "GET,HEAD");
  EXPECT_TRUE(params.empty());

  m = router.match("GET", "/api/sessions/s-1/stop", params);
  EXPECT_EQ(m.kind, Router::Match::Kind::MethodNotAllowed);
  EXPECT_EQ(m.allow, "POST");
}

TEST(Router, UnknownPathsGoToTheFallback) {
  Router router = sample();
  router.fallback(named("fallback"));
  // Each of these misses every pattern: a trailing slash or empty segment never fills a parameter,
  // a doubled slash is not collapsed, an extra segment does not match, and "*" is no path at all.
  for (const char* path : {"/api/sessions/", "/api//sessions", "/api/sessions/x/y", "/nope", "/api/projects/p/wiki/pages/",
                           "*"}) {
    PathParams params;
    auto m = router.match("GET", path, params);
    ASSERT_EQ(m.kind, Router::Match::Kind::Fallback) << path;
    EXPECT_EQ(run_endpoint(*m.endpoint), "fallback");
  }
  Router bare = sample();
  PathParams params;
  EXPECT_EQ(bare.match("GET", "/nope", params).kind, Router::Match::Kind::NoRoute);
}

// compress() marks the routes and the fallback already on that router. The merged root has no
// fallback of its own, so it takes the compressed side's one, flag included.
TEST(Router, MergeKeepsCompressionOfEachSide) {
  Router plain;
  plain.get("/stream", named("stream"));
  Router compressed;
  compressed.get("/api/x", named("x")).fallback(named("fallback"));
  compressed.compress();
  Router root;
  root.merge(std::move(plain)).merge(std::move(compressed));

  PathParams params;
  EXPECT_FALSE(root.match("GET", "/stream", params).endpoint->compressed);
  EXPECT_TRUE(root.match("GET", "/api/x", params).endpoint->compressed);
  auto fallback = root.match("GET", "/else", params);
  ASSERT_EQ(fallback.kind, Router::Match::Kind::Fallback);
  EXPECT_TRUE(fallback.endpoint->compressed);
}

TEST(Router, RequestPathAndQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::string query;
  };
  // An absolute-form target loses its scheme and authority. An empty path becomes "/", while
  // "//index.html" stays a path rather than an authority, and "*" is kept unchanged.
  const Case cases[] = {
      {"/api/x?a=1&b=2", "/api/x", "a=1&b=2"},
      {"/", "/", ""},
      {"?q", "/", "q"},
      {"", "/", ""},
      {"//index.html", "//index.html", ""},
      {"http://example.com/a/b?c", "/a/b", "c"},
      {"http://example.com", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.target = c.target;
    EXPECT_EQ(r.path(), c.path) << c.target;
    EXPECT_EQ(r.query(), c.query) << c.target;
  }
}

TEST(Headers, CaseInsensitiveLookupInOrder) {
  scheduler::app::Headers h;
  h.add("Vary", "a");
  h.add("content-type", "text/plain");
  h.add("VARY", "b");
  // find returns the first value in insertion order, while all returns every value. set replaces
  // every value of that name, and remove drops every case variant of it.
  EXPECT_EQ(h.find("vary"), "a");
  EXPECT_EQ(h.all("vary"), (std::vector<std::string_view>{"a", "b"}));
  h.set("vary", "c");
  EXPECT_EQ(h.all("Vary"), (std::vector<std::string_view>{"c"}));
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.find("content-type"));
}

}  // namespace
