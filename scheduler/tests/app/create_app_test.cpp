/*
 * Runs the real application in-process through create_app and checks its HTTP behaviour through a
 * socket client: method-not-allowed answers, the fallback of unknown paths to the embedded console
 * files, the CORS origin list and its headers, gzip compression, and the development-mode redirect
 * to the dev server. serve_app sets environment variables only around the server's construction,
 * so each test fixes its configuration when the app is built. allowed_origins is also called
 * directly, to check the list it builds and what it logs. gunzip inflates compressed bodies so
 * they can be compared with their uncompressed source.
 */
#include "app/create_app.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "api/docs.hpp"
#include "app/cors.hpp"
#include "app/test_server.hpp"
#include "assets/assets.hpp"
#include "kit/http_client.hpp"

namespace {

using lwtest::HttpClient;
using lwtest::InProcessServer;
using scheduler::app::create_app;

// Starts the real application in the given mode, with CORS_ALLOWED_ORIGINS
// set for its construction only.
std::unique_ptr<InProcessServer> serve_app(bool dev_mode, const char* cors_env = nullptr) {
  // With a null cors_env nothing is set here, but the variable is still unset after construction,
  // so no test leaves an origin list behind for the next one.
  if (cors_env) ::setenv("CORS_ALLOWED_ORIGINS", cors_env, 1);
  // The factory gets the port the test server chose and passes it to both the test state and
  // create_app, which is why own_origin, built from the same port, counts as an allowed origin.
  auto server = std::make_unique<InProcessServer>(
      [dev_mode](std::uint16_t port) { return create_app(lwtest::test_state(port), dev_mode, port); });
  ::unsetenv("CORS_ALLOWED_ORIGINS");
  return server;
}

std::string own_origin(const InProcessServer& s) { return fmt::format("http://127.0.0.1:{}", s.port()); }

// windowBits 15 + 16 makes zlib expect a gzip wrapper rather than a raw or zlib stream; the single
// inflate call with Z_FINISH must reach Z_STREAM_END, so the body has to inflate into the 1 MiB
// buffer in one pass.
std::string gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out counts the bytes actually written, so the buffer is cut down to the inflated text.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// A path that has a route but not for this method gets 405 with an empty body and an Allow header,
// while a path with no route falls through to the asset lookup for every method, so its 404 is the
// console's plain "Asset not found" with no content type.
TEST(Application, KnownPathWithOtherMethodIs405AndUnknownPathsReachTheConsole) {
  auto server = serve_app(false);
  HttpClient client("127.0.0.1", server->port());

  auto r = client.request("POST", "/api/health", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("allow"), "GET,HEAD");

  for (const char* method : {"GET", "DELETE", "PUT"}) {
    auto unknown = client.request(method, "/api/does-not-exist");
    EXPECT_EQ(unknown.status, 404) << method;
    EXPECT_EQ(unknown.body, "Asset not found") << method;
    EXPECT_FALSE(unknown.header("content-type")) << method;
  }
}

// allowed_origins takes the dev flag, the dev-server port, the app's own port and the raw
// variable. The app's own origin always comes first, with the dev origin before it in dev mode.
// Entries are split on commas, trimmed, and dropped when empty or repeated. In the third case the
// repeated a.example and the entry equal to the own origin add nothing.
TEST(Application, AllowedOriginsInOrderWithoutRepeats) {
  struct Case {
    bool dev;
    const char* env;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {false, nullptr, {"http://127.0.0.1:9456"}},
      {true, nullptr, {"http://127.0.0.1:5173", "http://127.0.0.1:9456"}},
      {false, "https://a.example, https://b.example ,,https://a.example,http://127.0.0.1:9456",
       {"http://127.0.0.1:9456", "https://a.example", "https://b.example"}},
      {false, "  ", {"http://127.0.0.1:9456"}},
      {false, "\xe2\x80\x83https://c.example\xc2\xa0", {"http://127.0.0.1:9456", "https://c.example"}},
      {false, "https://ok.example,\xff", {"http://127.0.0.1:9456"}},  // not UTF-8: nothing added
      {false, "https://ok.example,https://bad\x01.example,https://tab\t.example",
       {"http://127.0.0.1:9456", "https://ok.example", "https://tab\t.example"}},
  };
  for (const auto& c : cases) {
    // The skipped-origin warning is written to stdout, so it is captured around each call and
    // checked against the case.
    testing::internal::CaptureStdout();
    auto origins = scheduler::app::allowed_origins(c.dev, 5173, 9456, c.env);
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(origins, c.expected) << (c.env ? c.env : "(unset)");
    // Only the case whose origin contains the 0x01 control byte is expected to log the warning.
    // The tab origin in the same case is kept and not logged.
    const bool dropped = c.env && std::string_view(c.env).find('\x01') != std::string_view::npos;
    EXPECT_EQ(logged.find("Invalid CORS origin in configuration; skipping") != std::string::npos, dropped) << logged;
    if (dropped) {
      EXPECT_NE(logged.find(R"("origin":"https://bad\u0001.example")"), std::string::npos) << logged;
    }
  }
}

// Both the app's own origin and the configured one are echoed back exactly, with credentials
// allowed and fixed method and header lists, and no max-age or expose-headers.
TEST(Application, CorsPreflightAndHeadersForAllowedOriginsOnly) {
  auto server = serve_app(false, "https://console.example");
  HttpClient client("127.0.0.1", server->port());

  for (const std::string& origin : {own_origin(*server), std::string("https://console.example")}) {
    auto pre = client.request("OPTIONS", "/api/agents",
                              {{"Origin", origin}, {"Access-Control-Request-Method", "POST"},
                               {"Access-Control-Request-Headers", "content-type"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, "");
    EXPECT_EQ(pre.header("access-control-allow-origin"), origin);
    EXPECT_EQ(pre.header("access-control-allow-credentials"), "true");
    EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,PATCH,OPTIONS");
    EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type,authorization,last-event-id");
    EXPECT_FALSE(pre.header("access-control-max-age"));

    auto get = client.get("/api/health", {{"Origin", origin}});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("access-control-allow-origin"), origin);
    EXPECT_EQ(get.header("access-control-allow-credentials"), "true");
    EXPECT_FALSE(get.header("access-control-expose-headers"));
  }

  // Another origin (or a near miss) is served, without CORS answer headers.
  for (const std::string& origin : {std::string("https://evil.example"), std::string("https://console.example/"),
                                    std::string("HTTPS://console.example")}) {
    // Matching is by exact string, so a trailing slash or an upper-case scheme counts as another
    // origin. The preflight and the GET still answer 200, only without any CORS header.
    auto pre = client.request("OPTIONS", "/api/agents", {{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
    EXPECT_EQ(pre.status, 200);
    EXPECT_FALSE(pre.header("access-control-allow-origin")) << origin;
    EXPECT_FALSE(pre.header("access-control-allow-methods")) << origin;
    auto get = client.get("/api/health", {{"Origin", origin}});
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, R"({"status":"healthy"})");
    EXPECT_FALSE(get.header("access-control-allow-origin")) << origin;
    EXPECT_FALSE(get.header("access-control-allow-credentials")) << origin;
  }
}

TEST(Application, DevelopmentServerOriginComesFirst) {
  ::setenv("VITE_DEV_PORT", "5999", 1);
  auto server = serve_app(true);
  ::unsetenv("VITE_DEV_PORT");
  HttpClient client("127.0.0.1", server->port());
  for (const std::string& origin : {std::string("http://127.0.0.1:5999"), own_origin(*server)}) {
    auto r = client.get("/api/health", {{"Origin", origin}});
    EXPECT_EQ(r.header("access-control-allow-origin"), origin);
  }
}

// Compression needs both a gzip Accept-Encoding and a body worth it. The large docs text is
// gzipped, and it stays markdown despite the JSON Accept header and an unknown format parameter.
// The same text goes plain when no encoding is offered. The small health body and the PNG image
// stay plain even when gzip is offered, while the HTML index is gzipped.
TEST(Application, CompressesLargeAnswersOnlyWhenAcceptedAndAllowed) {
  auto server = serve_app(false);
  HttpClient client("127.0.0.1", server->port());

  auto docs = client.get("/api/docs?format=x", {{"Accept-Encoding", "gzip, deflate"}, {"Accept", "application/json"}});
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(docs.header("content-encoding"), "gzip");
  EXPECT_EQ(gunzip(docs.body), scheduler::api::docs::reference());

  auto identity = client.get("/api/docs");
  EXPECT_FALSE(identity.header("content-encoding"));
  EXPECT_EQ(identity.body, scheduler::api::docs::reference());

  auto small = client.get("/api/health", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(small.header("content-encoding"));
  EXPECT_EQ(small.body, R"({"status":"healthy"})");

  auto png = client.get("/favicon-32x32.png", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("content-type"), "image/png");
  EXPECT_FALSE(png.header("content-encoding"));

  auto index = client.get("/", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(index.header("content-encoding"), "gzip");
  EXPECT_NE(gunzip(index.body).find("<title>Loomwright</title>"), std::string::npos);
}

// The index is found whatever the query and however many leading slashes the path has, and it is
// served byte for byte from the embedded copy.
TEST(Application, ServesEmbeddedConsoleFiles) {
  auto server = serve_app(false);
  HttpClient client("127.0.0.1", server->port());
  auto index = scheduler::assets::lookup_asset("index.html");
  ASSERT_TRUE(index.has_value()) << "console/dist holds no index.html";

  for (const char* target : {"/", "/index.html", "//index.html", "///index.html", "/?tab=agents", "/index.html?x=1"}) {
    auto r = client.get(target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(r.body, index->data) << target;
  }

  std::string script;
  // Keeps the last embedded path under assets/ ending in .js, so the test follows whatever name
  // the console build produced.
  for (const auto& f : scheduler::assets::embedded_files()) {
    if (f.path.starts_with("assets/") && f.path.ends_with(".js")) script = std::string(f.path);
  }
  ASSERT_FALSE(script.empty());
  auto js = client.get("/" + script);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.header("content-type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.body, scheduler::assets::lookup_asset(script)->data);

  std::string upper = script;
  // Turning "assets/..." into "Assets/..." shows that the lookup is case-sensitive. In the same
  // list, a percent-encoded dot is not decoded into index.html, and the bare directory paths are
  // not found either.
  upper[0] = 'A';
  for (std::string target : {std::string("/site.webmanifest"), std::string("/assets/"), std::string("/assets"),
                             "/" + upper, std::string("/index%2Ehtml"), std::string("/api/nope")}) {
    auto r = client.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "Asset not found") << target;
  }
}

// In dev mode, origin-form targets with no route get a 307 to the dev server for any method. The
// path is kept and the query is dropped, as the /index.html?x=1 case shows. A target that begins
// with "//" is appended after the dev origin, so the Location still names the dev server. Routes
// that exist answer normally, with no redirect.
TEST(Application, DevelopmentModeRedirectsToTheDevServer) {
  ::setenv("VITE_DEV_PORT", "5173", 1);
  auto server = serve_app(true);
  ::unsetenv("VITE_DEV_PORT");
  HttpClient client("127.0.0.1", server->port());

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"GET", "/", 307, "http://127.0.0.1:5173"},
      {"GET", "/?x=1", 307, "http://127.0.0.1:5173"},
      {"GET", "/index.html?x=1", 307, "http://127.0.0.1:5173/index.html"},
      {"GET", "/api/nope", 307, "http://127.0.0.1:5173/api/nope"},
      {"POST", "/src/main.tsx", 307, "http://127.0.0.1:5173/src/main.tsx"},
      {"GET", "//evil.example/x", 307, "http://127.0.0.1:5173//evil.example/x"},
      // Only origin-form targets are redirected.
      {"GET", "http://evil.example/x", 400, std::nullopt},
      // Routes still answer.
      {"GET", "/api/health", 200, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = client.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("location"), c.location) << c.target;
    if (c.status != 200) {
      EXPECT_EQ(r.body, "") << c.target;
    }
  }
}

}  // namespace
