/*
 * Exercises the /api/config endpoint through the app fixture's HTTP client: listing the seeded
 * entries, creating and then replacing an entry by name, storing text verbatim, and refusing blank
 * or mistyped bodies. The ConfigApi helpers wrap the POST and GET calls, and entry() scans a fresh
 * listing on every call, so each lookup reflects the rows as they are at that moment. One test
 * reaches past the API with with_conn to backdate a row, then checks the next replace through the
 * API again.
 */
#include "api/config.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "kit/app_fixture.hpp"

namespace {

using json = nlohmann::json;
using lwtest::HttpResponse;
using scheduler::db::Conn;

class ConfigApi : public lwtest::AppTest {
 protected:
  // Sends name and value as JSON strings; numeric or missing values are only sent as raw bodies in
  // the refusal test.
  HttpResponse set(const std::string& name, const std::string& value) {
    return client().post_json("/api/config", json{{"name", name}, {"value", value}}.dump());
  }

  // A non-200 status is recorded as a non-fatal failure, but the body is still parsed and
  // returned, so a broken listing also shows up as later mismatches.
  json entries() {
    auto r = client().get("/api/config");
    EXPECT_EQ(r.status, 200);
    return r.json();
  }

  // The entry of this exact name in the listing, or null.
  json entry(const std::string& name) {
    for (const json& e : entries()) {
      if (e["name"] == name) return e;
    }
    // JSON null when no row matches, so the caller's comparison against it fails.
    return nullptr;
  }
};

TEST_P(ConfigApi, ListsSeededEntriesByNameWithTextValues) {
  auto r = client().get("/api/config");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> names;
  for (const json& e : r.json()) names.push_back(e["name"]);
  // The expected list is in byte order by name, so dotted names come before plain ones.
  EXPECT_EQ(names, (std::vector<std::string>{"briefing.delegation", "briefing.escalate", "briefing.rest_api",
                                             "max_depth", "max_width"}));
  // Matching the raw body checks the key order (name, value, created_at) and that the seeded value
  // is the string "2", not a number.
  EXPECT_THAT(r.body, testing::HasSubstr(R"({"name":"max_depth","value":"2","created_at":")"));
  // Timestamps carry whole seconds and an explicit +00:00 offset.
  EXPECT_THAT(entry("max_width")["updated_at"].get<std::string>(),
              testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+]00:00"));
}

TEST_P(ConfigApi, SetCreatesThenReplacesKeepingCreationTime) {
  auto created = set("custom", "one");
  ASSERT_EQ(created.status, 200) << created.body;
  json first = created.json();
  EXPECT_EQ(first["name"], "custom");
  EXPECT_EQ(first["value"], "one");
  // A fresh entry has equal creation and update times.
  EXPECT_EQ(first["created_at"], first["updated_at"]);
  // The POST answer is the same object the listing then shows.
  EXPECT_EQ(entry("custom"), first);

  // An old creation time shows that a replace keeps it and moves updated_at.
  with_conn([](Conn& c) {
    // Both columns are backdated to the fixed fixture time, written as the literal the current
    // backend expects.
    const std::string old = lwtest::catalogue::ts_literal(c.backend(), lwtest::catalogue::kFixedTs);
    lwtest::catalogue::exec(c, "UPDATE config SET created_at = " + old + ", updated_at = " + old +
                                   " WHERE name = 'custom'");
  });
  auto replaced = set("custom", "two");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.json()["value"], "two");
  // Reading the fixed fixture time back in the API's UTC format shows that created_at survived the
  // replace.
  EXPECT_EQ(replaced.json()["created_at"], "2025-03-01T08:05:09+00:00");
  EXPECT_NE(replaced.json()["updated_at"], "2025-03-01T08:05:09+00:00");
  // The replace updated the existing row rather than adding a second one.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM config WHERE name = 'custom'"), 1);
}

TEST_P(ConfigApi, StoresNameAndValueExactlyAsReceived) {
  // Trimming only judges blankness; any text is accepted for any name.
  auto r = set(" max_depth ", " 5 ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["name"], " max_depth ");
  EXPECT_EQ(r.json()["value"], " 5 ");
  // The padded name became its own entry, so the seeded max_depth still holds "2".
  EXPECT_EQ(entry("max_depth")["value"], "2");
  // Values are never parsed, even for a setting whose seeded value looks numeric.
  EXPECT_EQ(set("max_depth", "deep").json()["value"], "deep");
  // A newline, escaped quotes and a non-ASCII character must survive JSON encoding and storage
  // unchanged.
  const std::string multiline = "line one\nline \"two\"\u00e9";
  EXPECT_EQ(set("briefing.escalate", multiline).json()["value"], multiline);
  EXPECT_EQ(entry("briefing.escalate")["value"], multiline);
}

TEST_P(ConfigApi, RefusesBlankNamesAndValuesAndWritesNothing) {
  // The raw listing body, compared byte for byte at the end to show that no refused request wrote
  // anything.
  const std::string before = client().get("/api/config").body;
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: a plain-text rejection of the decoding
  };
  // Blank means empty after trimming, which also strips Unicode spaces such as U+3000 and U+2028.
  // The name is judged before the value, so a blank pair reports the name. A numeric value, a
  // missing field or a null body fails decoding with 422 and a plain-text body.
  const std::vector<Case> cases = {
      {json{{"name", ""}, {"value", "v"}}.dump(), 400, "Config name cannot be empty"},
      {json{{"name", " \u3000\t"}, {"value", "v"}}.dump(), 400, "Config name cannot be empty"},
      {json{{"name", " "}, {"value", " "}}.dump(), 400, "Config name cannot be empty"},
      {json{{"name", "max_depth"}, {"value", " "}}.dump(), 400, "Config value cannot be empty"},
      {json{{"name", "max_depth"}, {"value", "\u2028"}}.dump(), 400, "Config value cannot be empty"},
      {R"({"name":"max_depth","value":5})", 422, ""},
      {R"({"name":"max_depth"})", 422, ""},
      {"null", 422, ""},
  };
  for (const Case& c : cases) {
    // Labels any failure with the body that caused it.
    SCOPED_TRACE(c.body);
    auto r = client().post_json("/api/config", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.empty()) {
      EXPECT_THAT(r.header("content-type").value_or(""), testing::StartsWith("text/plain"));
    } else {
      EXPECT_EQ(r.body, json({{"error", c.error}}).dump());
    }
  }
  EXPECT_EQ(client().get("/api/config").body, before);
}

// Instantiates the parameterized suite, so every TEST_P above runs once for each parameter it
// supplies.
LW_INSTANTIATE_BACKENDS(ConfigApi);

}  // namespace
