// Client text that no backend can keep as sent: a NUL character anywhere in
// it, and keys of unique indexes longer than PostgreSQL takes. Both are
// refused as the client's error before anything is stored, alike on SQLite
// and PostgreSQL.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "db/run_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "kit/temp_dir.hpp"

namespace {

using nlohmann::json;
using scheduler::db::Conn;

// Project id used by the wiki routes below; SetUp inserts it.
constexpr const char* kProject = "proj-1";
// Built with an explicit length, because from the literal alone the string would stop at the NUL
// and be empty.
const std::string kNul("\0", 1);
constexpr std::string_view kNulCause = "text must not contain a NUL character (U+0000)";

// Letters that do not compress: PostgreSQL compresses long index entries, so
// a run of one letter would slip under its limit where real text does not.
std::string incompressible(std::size_t bytes, std::uint32_t seed = 1) {
  std::string out;
  out.reserve(bytes);
  std::uint32_t x = seed;
  for (std::size_t i = 0; i < bytes; ++i) {
    // A linear congruential step, with unsigned arithmetic wrapping modulo 2^32. The top 8 bits,
    // taken modulo 26, pick a lower-case letter, so the output has one byte per character and
    // differs from seed to seed.
    x = x * 1664525u + 1013904223u;
    out.push_back(static_cast<char>('a' + (x >> 24) % 26));
  }
  return out;
}

class ClientText : public lwtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // No seeding is done when the backend is skipped or the base setup failed.
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](Conn& c) {
      lwtest::catalogue::insert_project(c, kProject, "wiki", "/tmp");
      // The agent gives the PATCH case an existing id to target.
      lwtest::run::insert_agent(c);
    });
  }

  lwtest::HttpResponse send(std::string_view method, std::string_view target, const std::string& body) {
    // A request without a body goes out without Content-Type.
    if (body.empty()) return client().request(method, target);
    return client().request(method, target, {{"Content-Type", "application/json"}}, body);
  }

  std::int64_t rows(const std::string& table) { return count("SELECT COUNT(*) AS n FROM " + table); }

  static std::string page(std::string_view slug) {
    return std::string("/api/projects/") + kProject + "/wiki/pages/" + std::string(slug);
  }
  static std::string subscriptions() { return std::string("/api/projects/") + kProject + "/wiki/subscriptions"; }
};

TEST_P(ClientText, ANulCharacterIsRefusedWhereTheRequestIsDecoded) {
  const std::string nul = "a" + kNul + "b";
  const std::string body_prefix = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    const char* method;
    std::string target;
    json body;          // null: no body
    std::string start;  // the answer's text begins so
    std::string cause;  // and then names the field
  };
  const json agent = {{"name", "agent-x"}, {"driver_id", lwtest::catalogue::kClaudeDriverId}, {"config", json::object()}};
  const auto with = [](json body, const std::string& key, json value) {
    body[key] = std::move(value);
    return body;
  };
  const json page_body = {{"title", "T"}, {"body", "B"}};
  // The cause names the field by its path: a dot for a nested key and [i] for an array element.
  // Query parameters and path segments carry the NUL as %00 and are refused while decoding, each
  // with its own prefix. The PATCH with a driver_id fails at decoding, before the immutable-driver
  // rule could answer.
  const std::vector<Case> cases = {
      {"POST", "/api/agents", with(agent, "name", nul), body_prefix, "name: "},
      {"POST", "/api/agents", with(agent, "description", nul), body_prefix, "description: "},
      {"POST", "/api/agents", with(agent, "config", {{"note", nul}}), body_prefix, "config.note: "},
      // Texts taken out of JSON values: the driver is looked up by this id.
      {"PATCH", "/api/agents/" + std::string(lwtest::run::kAgentId), {{"driver_id", nul}}, body_prefix,
       "driver_id: "},
      {"POST", "/api/projects", {{"name", nul}, {"path", "/tmp"}}, body_prefix, "name: "},
      {"POST", "/api/projects", {{"name", "p"}, {"path", "/tmp" + kNul + "/../etc"}}, body_prefix, "path: "},
      {"POST", "/api/config", {{"name", nul}, {"value", "v"}}, body_prefix, "name: "},
      {"POST", "/api/config", {{"name", "n"}, {"value", nul}}, body_prefix, "value: "},
      {"PUT", page("p1"), with(page_body, "title", nul), body_prefix, "title: "},
      {"PUT", page("p1"), with(page_body, "body", nul), body_prefix, "body: "},
      {"PUT", page("p1"), with(page_body, "tags", json::array({"ok", nul})), body_prefix, "tags[1]: "},
      {"POST", subscriptions(), {{"subscriber", nul}, {"tag_name", "t"}}, body_prefix, "subscriber: "},
      {"POST", subscriptions(), {{"subscriber", "s"}, {"tag_name", nul}}, body_prefix, "tag_name: "},
      {"POST", subscriptions(), {{"subscriber", "s"}, {"page_slug", nul}}, body_prefix, "page_slug: "},
      {"GET", "/api/executions?project_id=%00", nullptr, "Failed to deserialize query string: ", "project_id: "},
      {"GET", subscriptions() + "?subscriber=a%00", nullptr, "Failed to deserialize query string: ", "subscriber: "},
      {"GET", page("a%00b"), nullptr, "Invalid URL: ", "slug: "},
      {"DELETE", page("a%00b"), nullptr, "Invalid URL: ", "slug: "},
      {"GET", "/api/agents/x%00y", nullptr, "Invalid URL: ", "id: "},
  };
  // Row counts are taken before the loop to show that no refused request stored anything.
  const std::int64_t agents = rows("agents");
  const std::int64_t projects = rows("projects");
  const std::int64_t config = rows("config");
  for (const Case& k : cases) {
    const std::string body = k.body.is_null() ? std::string() : k.body.dump();
    SCOPED_TRACE(std::string(k.method) + " " + k.target + " " + body);
    auto r = send(k.method, k.target, body);
    EXPECT_EQ(r.status, 400) << r.body;
    // Only the start is fixed, so the answer may say more after the cause.
    EXPECT_TRUE(r.body.starts_with(k.start + k.cause + std::string(kNulCause))) << r.body;
  }
  EXPECT_EQ(rows("agents"), agents);
  EXPECT_EQ(rows("projects"), projects);
  EXPECT_EQ(rows("config"), config);
  // The wiki tables start empty here, so any row in them would have come from a refused request.
  EXPECT_EQ(rows("wiki_pages"), 0);
  EXPECT_EQ(rows("wiki_tags"), 0);
  EXPECT_EQ(rows("wiki_subscriptions"), 0);
}

TEST_P(ClientText, KeysOfUniqueIndexesHaveALengthLimit) {
  struct Case {
    const char* method;
    std::string target;
    json body;
    int status;
    std::string error;  // the ApiError message of a refusal
  };
  const std::string tag_error = "each tag must be at most 255 bytes";
  const std::string subscriber_error = "subscriber must be at most 255 bytes";
  const std::string tag_name_error = "tag_name must be at most 255 bytes";
  const std::string config_error = "Config name must be at most 255 bytes";
  std::string two_byte_256;
  // Two bytes per character, so this value fails a 255 limit that counts bytes while holding only
  // 128 characters.
  for (int i = 0; i < 128; ++i) two_byte_256 += "\xc3\xa9";  // 128 characters, 256 bytes
  // A tag of 255 letters is the largest accepted, and a page with an over-long tag stores nothing,
  // not even its "ok" tag. Values are trimmed before they are measured, so a 255-letter subscriber
  // padded with spaces is accepted. A long config value is fine because only the name is limited,
  // and a config create answers 200 rather than 201.
  const std::vector<Case> cases = {
      {"PUT", page("a"), {{"title", "T"}, {"body", ""}, {"tags", json::array({incompressible(10'000)})}}, 400, tag_error},
      {"PUT", page("a"), {{"title", "T"}, {"body", ""}, {"tags", json::array({"ok", incompressible(256)})}}, 400, tag_error},
      {"PUT", page("a"), {{"title", "T"}, {"body", ""}, {"tags", json::array({two_byte_256})}}, 400, tag_error},
      {"PUT", page("a"), {{"title", "T"}, {"body", ""}, {"tags", json::array({incompressible(255), "x"})}}, 201, ""},
      {"POST", subscriptions(), {{"subscriber", "s"}, {"tag_name", incompressible(1'000'000)}}, 400, tag_name_error},
      {"POST", subscriptions(), {{"subscriber", "s"}, {"tag_name", " " + incompressible(256) + " "}}, 400,
       tag_name_error},
      {"POST", subscriptions(), {{"subscriber", incompressible(10'000)}, {"tag_name", "t"}}, 400, subscriber_error},
      {"POST", subscriptions(), {{"subscriber", two_byte_256}, {"page_slug", "a"}}, 400, subscriber_error},
      // Trimmed to 255 bytes each, the largest key a subscription can have.
      {"POST", subscriptions(),
       {{"subscriber", " " + incompressible(255, 2) + " "}, {"tag_name", incompressible(255, 3) + " "}}, 201, ""},
      {"POST", subscriptions(), {{"subscriber", incompressible(255, 2)}, {"page_slug", std::string(200, 'p')}}, 201,
       ""},
      {"POST", "/api/config", {{"name", incompressible(3'000)}, {"value", "v"}}, 400, config_error},
      {"POST", "/api/config", {{"name", incompressible(256)}, {"value", "v"}}, 400, config_error},
      {"POST", "/api/config", {{"name", incompressible(255)}, {"value", incompressible(100'000)}}, 200, ""},
  };
  for (const Case& k : cases) {
    const std::string body = k.body.dump();
    SCOPED_TRACE(std::string(k.method) + " " + k.target + " " + body.substr(0, 120));
    auto r = send(k.method, k.target, body);
    EXPECT_EQ(r.status, k.status) << r.body.substr(0, 300);
    if (!k.error.empty()) {
      EXPECT_EQ(r.json(), json({{"error", k.error}}));
    }
  }
  // One page, its two tags and the two accepted subscriptions are all that reached the database.
  EXPECT_EQ(rows("wiki_pages"), 1);
  EXPECT_EQ(rows("wiki_tags"), 2);
  EXPECT_EQ(rows("wiki_subscriptions"), 2);

  // Titles, bodies and slugs are not keys that could grow past the limit: a
  // long title has no index entry of its own, and slugs stop at 200 bytes.
  const std::string title = incompressible(100'000, 4);
  // A 100,000-letter title and a 500,000-letter body are both accepted.
  auto long_title = send("PUT", page("b"), json{{"title", title}, {"body", incompressible(500'000, 5)}}.dump());
  ASSERT_EQ(long_title.status, 201) << long_title.body.substr(0, 300);
  EXPECT_EQ(long_title.json()["title"], title);
}

TEST_P(ClientText, AProjectPathHasALengthLimit) {
  // Directories that exist, nested until the canonical path passes the limit.
  lwtest::TempDir dir;
  // Starting from the canonical form means the measured length is that of a path with no links or
  // dot segments.
  std::filesystem::path deep = std::filesystem::canonical(dir.path());
  std::filesystem::path fits;
  // Each step appends a fresh 200-letter directory name, below the usual 255-byte name limit. fits
  // keeps the last path still at or under 2048 bytes, and deep holds the first one over.
  for (std::uint32_t seed = 10; deep.native().size() <= 2048; ++seed) {
    fits = deep;
    deep /= incompressible(200, seed);
  }
  // Both paths exist on disk, so only their length can decide between them.
  std::filesystem::create_directories(deep);
  ASSERT_LE(fits.native().size(), 2048u);

  const std::int64_t projects = rows("projects");
  auto refused = send("POST", "/api/projects", json{{"name", "deep"}, {"path", deep.string()}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), json({{"error", "path must be at most 2048 bytes"}}));
  EXPECT_EQ(rows("projects"), projects);

  auto created = send("POST", "/api/projects", json{{"name", "deep"}, {"path", fits.string()}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  // The accepted path comes back exactly as sent.
  EXPECT_EQ(created.json()["path"], fits.string());
  const std::string id = created.json()["id"];
  // The limit applies to PATCH too, with the same message.
  auto moved = send("PATCH", "/api/projects/" + id, json{{"path", deep.string()}}.dump());
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.json(), json({{"error", "path must be at most 2048 bytes"}}));
}

// Runs the suite on each database backend.
LW_INSTANTIATE_BACKENDS(ClientText);

}  // namespace
