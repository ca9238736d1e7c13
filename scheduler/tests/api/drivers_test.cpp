/*
 * Exercises the /api/drivers collection and item endpoints: create, read, list, rename or
 * reconfigure, and delete, plus every refusal with its status and message. Each seeded driver owns
 * a platform, and a platform admits only one driver, so tests that create a driver first free a2a
 * by deleting its seeded driver through the API. Helpers wrap each HTTP verb, listing() returns
 * the current rows, and stored_config reads the raw column so tests can check the stored text as
 * well as the answer. ErrorIs compares a response body with the serialized {"error": message}
 * object.
 */
#include "api/drivers.hpp"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "kit/app_fixture.hpp"

namespace {

using json = nlohmann::json;
using lwtest::HttpResponse;
using lwtest::catalogue::kClaudeDriverId;
using scheduler::db::Conn;

// Seeded by the migrations; no agent names it, so tests free its platform.
constexpr const char* kA2aDriverId = "808fcfca-8ba7-42ce-a02e-b6b159a100c6";
// The platform list as the server prints it in invalid-platform messages.
constexpr const char* kPlatformList = "claude_sdk, codex_sdk, copilot_sdk, opencode_sdk, acp, a2a";

class DriversApi : public lwtest::AppTest {
 protected:
  HttpResponse post(std::string_view body) { return client().post_json("/api/drivers", body); }
  HttpResponse patch(std::string_view id, std::string_view body) {
    // Unlike post_json, request takes its headers explicitly, so the JSON content type is set
    // here.
    return client().request("PATCH", "/api/drivers/" + std::string(id), {{"content-type", "application/json"}}, body);
  }
  HttpResponse del(std::string_view id) { return client().request("DELETE", "/api/drivers/" + std::string(id)); }
  HttpResponse get(std::string_view id) { return client().get("/api/drivers/" + std::string(id)); }

  // Requires the 204 a successful delete gives; the seeded a2a driver must still exist, so a test
  // can call this only once.
  void free_a2a() { ASSERT_EQ(del(kA2aDriverId).status, 204); }

  // Every driver row as the API lists it.
  json listing() {
    auto r = client().get("/api/drivers");
    EXPECT_EQ(r.status, 200);
    return r.json();
  }

  // Reads the config column as the database holds it, bypassing the API's parsing, so the key
  // order and spacing of the stored text are visible.
  std::string stored_config(const std::string& id) {
    std::string text;
    with_conn([&](Conn& c) {
      auto row = c.fetch_one("SELECT config FROM drivers WHERE id = ?", {id});
      ASSERT_TRUE(row.has_value()) << row.error().message;
      text = row->text("config").value();
    });
    return text;
  }
};

MATCHER_P(ErrorIs, message, "") {
  const json expected = {{"error", message}};
  // Only the body decides the match; the status is printed solely to explain a mismatch.
  if (arg.body == expected.dump()) return true;
  *result_listener << "status " << arg.status << ", body " << arg.body;
  return false;
}

TEST_P(DriversApi, CreatesReadsListsUpdatesAndDeletes) {
  free_a2a();
  EXPECT_EQ(get(kA2aDriverId).status, 404);

  // The name is padded to show trimming on create.
  auto created = post(R"({"name":"  gpt  ","platform":"a2a"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json driver = created.json();
  const std::string id = driver["id"];
  EXPECT_EQ(driver["name"], "gpt");
  EXPECT_EQ(driver["platform"], "a2a");
  // A config left out on create is stored as an empty object.
  EXPECT_EQ(driver["config"], json::object());
  EXPECT_THAT(driver["created_at"].get<std::string>(),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+]00:00"));
  EXPECT_EQ(driver["created_at"], driver["updated_at"]);
  // Keys in record order, not sorted.
  EXPECT_THAT(created.body, testing::StartsWith(R"({"id":")"));
  EXPECT_THAT(created.body, testing::HasSubstr(R"(,"name":"gpt","platform":"a2a","config":{},"created_at":")"));

  auto read = get(id);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.json(), driver);

  std::vector<std::string> names;
  for (const json& d : listing()) names.push_back(d["name"]);
  // Sorted by name: the freed a2a driver is absent and "gpt" sits between copilot_sdk and
  // opencode_sdk.
  EXPECT_EQ(names, (std::vector<std::string>{"acp", "claude_sdk", "codex_sdk", "copilot_sdk", "gpt", "opencode_sdk"}));

  auto updated = patch(id, R"({"name":" gpt-2 ","config":{"b":[1,{"z":1,"y":2}],"a":"x"}})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["name"], "gpt-2");
  EXPECT_EQ(updated.json()["platform"], "a2a");
  EXPECT_EQ(updated.json()["config"], json::parse(R"({"a":"x","b":[1,{"y":2,"z":1}]})"));
  // The stored text has its keys sorted at every nesting level and no spaces, while array order is
  // kept: {"b":[1,{"z":1,"y":2}],"a":"x"} is stored as {"a":"x","b":[1,{"y":2,"z":1}]}.
  EXPECT_EQ(stored_config(id), R"({"a":"x","b":[1,{"y":2,"z":1}]})");

  // Nothing given, or only a null platform: nothing changes.
  for (const char* body : {"{}", R"({"platform":null,"config":null})"}) {
    auto same = patch(id, body);
    ASSERT_EQ(same.status, 200) << body;
    // Null fields count as absent, so a null platform gets past the rule that refuses any given
    // platform.
    EXPECT_EQ(same.json(), updated.json()) << body;
  }

  auto deleted = del(id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_THAT(get(id), ErrorIs("driver not found: " + id));
  // The five other seeded drivers remain, a2a having been freed at the start.
  EXPECT_EQ(listing().size(), 5u);
}

TEST_P(DriversApi, NameRuleCountsBytesAfterTrimming) {
  free_a2a();
  const std::string longest(255, 'n');
  // The leading U+3000 and space and the trailing tab and newline are trimmed before the length
  // check, so this 261-byte string is accepted as its 255-byte trimmed form.
  auto ok = post(json{{"name", "\u3000 " + longest + "\t\n"}, {"platform", "a2a"}}.dump());
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(ok.json()["name"], longest);

  std::string two_byte;
  for (int i = 0; i < 128; ++i) two_byte += "é";  // 128 characters, 256 bytes
  // The limit counts bytes, so 256 ASCII bytes and 128 two-byte characters are both too long; a
  // string made only of Unicode spaces trims to empty.
  for (const std::string& name : {std::string(256, 'n'), two_byte, std::string(" \u2003\u00a0")}) {
    // acp is already taken, yet the answer is 400 rather than 409, because the name is judged
    // before platform uniqueness.
    auto r = post(json{{"name", name}, {"platform", "acp"}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r, ErrorIs("name must be non-empty and max 255 chars"));
  }
}

TEST_P(DriversApi, RefusesBadRequestsWithTheirMessagesAndWritesNothing) {
  free_a2a();
  with_conn([](Conn& c) {
    // The soft-deleted agent still counts against kClaudeDriverId's driver, as the last case
    // shows.
    lwtest::catalogue::insert_agent(c, {.id = "gone", .name = "gone"});
    lwtest::catalogue::soft_delete(c, "agents", "gone");
  });
  const json before = listing();

  struct Case {
    const char* method;
    std::string id;  // empty: the collection
    std::string body;
    int status;
    std::string error;  // the {"error"} message; empty: a plain-text rejection
  };
  // Platforms must match exactly: the wrong case or a leading space fails, and the message repeats
  // the raw value. A config that is an array, a string or a boolean is refused as not an object.
  // On PATCH, any given platform, even the same one or a number, is refused before the name is
  // judged. Duplicate names are compared after trimming. An unknown id gives 404 even for an empty
  // patch.
  const std::vector<Case> cases = {
      {"POST", "", R"({"name":"  ","platform":"a2a"})", 400, "name must be non-empty and max 255 chars"},
      {"POST", "", R"({"name":"x","platform":"Claude_SDK"})", 400,
       std::string("invalid platform: Claude_SDK. Must be one of: ") + kPlatformList},
      {"POST", "", R"({"name":"x","platform":" a2a"})", 400,
       std::string("invalid platform:  a2a. Must be one of: ") + kPlatformList},
      // The name is judged before the platform, the platform before the configuration.
      {"POST", "", R"({"name":"","platform":"nope","config":[]})", 400, "name must be non-empty and max 255 chars"},
      {"POST", "", R"({"name":"new","platform":"claude_sdk","config":[1]})", 409,
       "a driver already exists for platform: claude_sdk"},
      {"POST", "", R"({"name":"x","platform":"a2a","config":[1]})", 400, "config must be a JSON object"},
      {"POST", "", R"({"name":"x","platform":"a2a","config":"{}"})", 400, "config must be a JSON object"},
      {"POST", "", R"({"name":" codex_sdk ","platform":"a2a"})", 409, "driver name already exists: codex_sdk"},
      {"POST", "", R"({"name":1,"platform":"a2a"})", 422, ""},
      {"POST", "", R"({"platform":"a2a"})", 422, ""},
      {"PATCH", kClaudeDriverId, R"({"platform":"claude_sdk"})", 400, "platform is immutable"},
      {"PATCH", kClaudeDriverId, R"({"platform":7,"name":""})", 400, "platform is immutable"},
      {"PATCH", kClaudeDriverId, R"({"name":"\u3000"})", 400, "name must be non-empty and max 255 chars"},
      {"PATCH", kClaudeDriverId, R"({"name":"claude_sdk","config":true})", 400, "config must be a JSON object"},
      {"PATCH", kClaudeDriverId, R"({"name":"  codex_sdk "})", 409, "driver name already exists: codex_sdk"},
      {"PATCH", "nope", R"({"name":"fresh"})", 404, "driver not found: nope"},
      {"PATCH", "nope", "{}", 404, "driver not found: nope"},
      {"GET", "nope", "", 404, "driver not found: nope"},
      {"DELETE", "nope", "", 404, "driver not found: nope"},
      // A soft-deleted agent still names its driver.
      {"DELETE", kClaudeDriverId, "", 409, "driver has 1 agent(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.id + " " + c.body);
    const std::string target = c.id.empty() ? "/api/drivers" : "/api/drivers/" + c.id;
    lwtest::HeaderList headers;
    // Only requests with a body carry the JSON content type; GET and DELETE go out bare.
    if (!c.body.empty()) headers.emplace_back("content-type", "application/json");
    auto r = client().request(c.method, target, headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_THAT(r.header("content-type").value_or(""), testing::StartsWith("text/plain"));
    } else {
      EXPECT_THAT(r, ErrorIs(c.error));
    }
  }

  // Name and config are compared row by row in listing order, since these are the fields the
  // refused requests tried to write.
  json after = listing();
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i]["name"], before[i]["name"]);
    EXPECT_EQ(after[i]["config"], before[i]["config"]);
  }
}

TEST_P(DriversApi, DeletesADriverOnceItsLastAgentRowIsGone) {
  // The new agent row names the claude_sdk driver, as the 409 below shows.
  with_conn([](Conn& c) { lwtest::catalogue::insert_agent(c, {.id = "a1", .name = "a1"}); });
  EXPECT_THAT(del(kClaudeDriverId), ErrorIs("driver has 1 agent(s)"));
  // Removing the row outright brings the count to zero, and the delete then succeeds.
  with_conn([](Conn& c) { lwtest::catalogue::exec(c, "DELETE FROM agents WHERE id = 'a1'"); });
  EXPECT_EQ(del(kClaudeDriverId).status, 204);
  EXPECT_EQ(get(kClaudeDriverId).status, 404);
}

TEST_P(DriversApi, ConcurrentCreatesForOneFreePlatformGiveOneDriver) {
  free_a2a();
  // Same name twice, then two names for the one platform: each pair ends
  // with one 201 and one 409, never a 500 or two rows.
  const std::vector<std::pair<std::string, std::string>> pairs = {{"same", "same"}, {"left", "right"}};
  for (const auto& [first, second] : pairs) {
    std::vector<int> statuses(2);
    std::vector<std::thread> threads;
    const std::string names[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
      // i is captured by value and the rest by reference; each thread writes only its own slot in
      // statuses, so no lock is needed.
      threads.emplace_back([&, i] {
        // Each thread opens its own client, so the two posts travel on separate connections and
        // can race inside the server.
        lwtest::HttpClient own("127.0.0.1", port());
        statuses[i] = own.post_json("/api/drivers", json{{"name", names[i]}, {"platform", "a2a"}}.dump()).status;
      });
    }
    for (auto& t : threads) t.join();
    // A multiset ignores which thread won the race.
    EXPECT_EQ(std::multiset<int>(statuses.begin(), statuses.end()), (std::multiset<int>{201, 409}));
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM drivers WHERE platform = 'a2a'"), 1);
    // Removing the winner frees a2a for the next pair.
    with_conn([](Conn& c) { lwtest::catalogue::exec(c, "DELETE FROM drivers WHERE platform = 'a2a'"); });
  }
}

TEST_P(DriversApi, StoredConfigThatIsNotJsonIsAnsweredAsAnEmptyObjectWithAWarning) {
  with_conn([](Conn& c) {
    // Text that is not JSON at all.
    lwtest::catalogue::exec(c, "UPDATE drivers SET config = 'not json' WHERE id = ?", {kClaudeDriverId});
    // JSON that parses but is not an object.
    lwtest::catalogue::exec(c, "UPDATE drivers SET config = '[1, 2]' WHERE name = 'acp'");
  });
  // Stdout is captured around the single GET, so only that request's warning is checked.
  testing::internal::CaptureStdout();
  auto r = get(kClaudeDriverId);
  const std::string logged = testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["config"], json::object());
  EXPECT_THAT(logged, testing::HasSubstr("invalid JSON in driver config, falling back to {}"));
  // The warning also names the driver's id.
  EXPECT_THAT(logged, testing::HasSubstr(kClaudeDriverId));

  // A document that parses is answered as it is, object or not.
  for (const json& d : listing()) {
    if (d["name"] == "acp") {
      EXPECT_EQ(d["config"], json::parse("[1,2]"));
    }
  }
}

LW_INSTANTIATE_BACKENDS(DriversApi);

}  // namespace
