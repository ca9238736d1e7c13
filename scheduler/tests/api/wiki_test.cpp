/*
 * Tests of the project wiki HTTP API, run once per database backend. The WikiApi fixture seeds two
 * projects, three executions and four sessions before each test, and its helpers build wiki
 * routes, send JSON saves and deletions, and backdate rows through direct SQL. PUT on a page
 * creates it when the body has no revision_number and updates it when the number matches the
 * current one; each update archives the version it replaces. Some tests drive the server from many
 * threads, each with its own HttpClient, to check the conflict rules and that the search index
 * matches the live pages. A last plain test checks how search scores are written as text.
 */
#include "api/wiki.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "db/run_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "kit/wait.hpp"

namespace {

using nlohmann::json;
using scheduler::db::Conn;

// These ids are what SetUp writes. The trailing notes give each session's execution, and that
// decides which Authorization cases get 403 rather than 401 in AuthorFromBearerSession.
constexpr const char* kProject = "proj-1";
constexpr const char* kOtherProject = "proj-2";
constexpr const char* kSession = "sess-1";          // execution of kProject
constexpr const char* kDoneSession = "sess-done";   // completed, same execution
constexpr const char* kOtherSession = "sess-other"; // execution of kOtherProject
constexpr const char* kLoneSession = "sess-lone";   // execution without project

// The member names of an answer's object (or of its item `index`), in the order written.
std::vector<std::string> keys(const std::string& body, std::optional<std::size_t> index = std::nullopt) {
  std::vector<std::string> out;
  // ordered_json keeps members in the order the server wrote them, while plain json sorts its
  // keys. This lets the tests check key order, and check that a key such as created_by is left out
  // entirely rather than written as null.
  const auto parsed = nlohmann::ordered_json::parse(body);
  // With an index, the answer must be an array; at() throws when the index is past its end, and
  // the test then fails on the exception.
  const auto& object = index ? parsed.at(*index) : parsed;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// The body every refusal is compared against: an object whose only member is error.
json error(const std::string& message) { return {{"error", message}}; }

class WikiApi : public lwtest::AppTest {
 protected:
  // Seeds the rows every test relies on. kDoneSession is completed, and exec-lone has no project.
  void SetUp() override {
    AppTest::SetUp();
    // Returns without seeding if the base setup skipped the test or failed fatally.
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](Conn& c) {
      using namespace lwtest;
      catalogue::insert_project(c, kProject, "wiki", "/tmp/wiki-p1");
      catalogue::insert_project(c, kOtherProject, "other", "/tmp/wiki-p2");
      run::insert_agent(c);
      // exec-1 and exec-2 belong to the two projects. exec-lone has none, so its session counts as
      // not belonging to any project.
      catalogue::insert_execution(c, "exec-1", std::string(kProject));
      catalogue::insert_execution(c, "exec-2", std::string(kOtherProject));
      catalogue::insert_execution(c, "exec-lone");
      run::insert_session(c, {.id = kSession, .execution_id = "exec-1"});
      run::insert_session(c, {.id = kDoneSession, .execution_id = "exec-1", .status = "completed"});
      run::insert_session(c, {.id = kOtherSession, .execution_id = "exec-2"});
      run::insert_session(c, {.id = kLoneSession, .execution_id = "exec-lone"});
    });
  }

  // For example, wiki("/tags") gives /api/projects/proj-1/wiki/tags. rest must start with a slash,
  // or be empty.
  static std::string wiki(std::string_view rest, std::string_view project = kProject) {
    return fmt::format("/api/projects/{}/wiki{}", project, rest);
  }

  lwtest::HttpResponse put(std::string_view slug, const json& body, lwtest::HeaderList headers = {},
                           std::string_view project = kProject) {
    // headers is a copy, so adding Content-Type here never changes the caller's list.
    headers.emplace_back("Content-Type", "application/json");
    return client().request("PUT", wiki(fmt::format("/pages/{}", slug), project), headers, body.dump());
  }

  // Expects 201. On any other status it records the failure and returns null json, without parsing
  // an error body as if it were a page.
  json create_ok(std::string_view slug, const json& body) {
    auto r = put(slug, body);
    EXPECT_EQ(r.status, 201) << slug << ": " << r.body;
    return r.status == 201 ? r.json() : json();
  }

  json update_ok(std::string_view slug, json body, std::int64_t revision) {
    // The number the caller last saw. A successful save answers with revision + 1; a number that
    // is no longer current gets 409.
    body["revision_number"] = revision;
    auto r = put(slug, body);
    EXPECT_EQ(r.status, 200) << slug << ": " << r.body;
    return r.status == 200 ? r.json() : json();
  }

  lwtest::HttpResponse remove(std::string_view slug) {
    return client().request("DELETE", wiki(fmt::format("/pages/{}", slug)));
  }

  lwtest::HttpResponse subscribe(const json& body, std::string_view project = kProject) {
    return client().post_json(wiki("/subscriptions", project), body.dump());
  }

  static lwtest::HeaderList bearer(std::string_view token) { return {{"Authorization", fmt::format("Bearer {}", token)}}; }

  // Sets when the archive row of a page's revision was written ("YYYY-MM-DD HH:MM:SS", UTC).
  void archived_at(const std::string& page_id, std::int64_t revision, std::string_view utc) {
    with_conn([&](Conn& c) {
      // ts_literal gives the timestamp syntax of the connection's backend, so it is put into the
      // SQL text. The page id and revision still go as parameters.
      lwtest::catalogue::exec(c,
                              fmt::format("UPDATE wiki_page_revisions SET created_at = {} WHERE page_id = ? AND "
                                          "revision_number = ?",
                                          lwtest::catalogue::ts_literal(c.backend(), utc)),
                              {page_id, revision});
    });
  }

  void updated_at(std::string_view slug, std::string_view utc) {
    with_conn([&](Conn& c) {
      // Only the live page is touched. A deleted page with the same slug can remain as a row with
      // deleted_at set.
      lwtest::catalogue::exec(
          c,
          fmt::format("UPDATE wiki_pages SET updated_at = {} WHERE slug = ? AND deleted_at IS NULL",
                      lwtest::catalogue::ts_literal(c.backend(), utc)),
          {slug});
    });
  }

  // One row per superseded version, that is, one per successful update. Creates and refused saves
  // add none.
  std::int64_t archive_rows(const std::string& page_id) {
    return count("SELECT COUNT(*) AS n FROM wiki_page_revisions WHERE page_id = ?", {page_id});
  }
};

TEST_P(WikiApi, CreateUpdateAndStaleUpdate) {
  // The summary sent with a create is dropped. Summaries only reach the archive through the update
  // that replaces a version.
  auto created = put("My-Page", {{"title", "  First  "}, {"body", ""}, {"summary", "ignored on create"}});
  ASSERT_EQ(created.status, 201) << created.body;
  // Without an Authorization header, neither created_by nor updated_by appears in the answer.
  EXPECT_EQ(keys(created.body), (std::vector<std::string>{"id", "project_id", "slug", "title", "body",
                                                          "revision_number", "created_at", "updated_at", "tags"}))
      << "no author: neither author key is written";
  const json page = created.json();
  EXPECT_EQ(page["slug"], "my-page");
  EXPECT_EQ(page["title"], "First");
  EXPECT_EQ(page["body"], "");
  EXPECT_EQ(page["revision_number"], 1);
  EXPECT_EQ(page["tags"], json::array());
  // Timestamps are written in UTC with an explicit +00:00 offset.
  EXPECT_TRUE(page["created_at"].get<std::string>().ends_with("+00:00")) << page;
  const std::string id = page["id"];

  // The same title and body again still make a revision.
  json second = update_ok("my-page", {{"title", "Second"}, {"body", "text\n  kept "}, {"summary", "why"}}, 1);
  // Identical title and body still count as a save: 2 becomes 3 in the next update.
  EXPECT_EQ(second["revision_number"], 2);
  EXPECT_EQ(second["id"], id);
  EXPECT_EQ(second["body"], "text\n  kept ");
  json third = update_ok("my-page", {{"title", "Second"}, {"body", "text\n  kept "}}, 2);
  EXPECT_EQ(third["revision_number"], 3);

  // Sends revision 2 while the page is at 3, so the save is refused. The test also checks below
  // that its tags are not applied.
  auto stale = put("my-page", {{"title", "Lost"}, {"body", "lost"}, {"revision_number", 2}, {"tags", {"x"}}});
  ASSERT_EQ(stale.status, 409) << stale.body;
  const json current = client().get(wiki("/pages/my-page")).json();
  EXPECT_EQ(stale.json(), json({{"current_page", current}, {"error", "revision_conflict"}}));
  // The conflict body is written with sorted keys: current_page comes before error, and body is
  // the first key of the page (body sorts before created_at and id).
  EXPECT_EQ(stale.body.find(R"({"current_page":{"body":)"), 0u) << "sorted keys: " << stale.body;
  EXPECT_EQ(current["revision_number"], 3);
  EXPECT_EQ(current["tags"], json::array()) << "a lost save changes no tag";
  // Two updates gave two archive rows. The stale save added none.
  EXPECT_EQ(archive_rows(id), 2);

  // The archive holds the superseded versions with the summary and author of
  // the save that replaced them.
  const json revisions = client().get(wiki("/pages/my-page/revisions")).json();
  // The archive lists newest first and never includes the current revision.
  ASSERT_EQ(revisions.size(), 2u) << revisions;
  EXPECT_EQ(revisions[0]["revision_number"], 2);
  // Revision 2 was replaced by a save without a summary, so its row has no summary key at all.
  EXPECT_FALSE(revisions[0].contains("summary"));
  EXPECT_EQ(revisions[1]["revision_number"], 1);
  EXPECT_EQ(revisions[1]["title"], "First");
  EXPECT_EQ(revisions[1]["summary"], "why");
  // Reads lowercase the slug in the path, so MY-PAGE finds my-page.
  auto detail = client().get(wiki("/pages/MY-PAGE/revisions/1"));
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ(keys(detail.body),
            (std::vector<std::string>{"revision_number", "title", "body", "summary", "created_at"}));
  EXPECT_EQ(detail.json()["body"], "");
  // 3 is the live revision, not an archived one, so it is not found. 0 and -1 parse as numbers and
  // also get 404, not 400.
  for (const char* rev : {"3", "0", "-1"}) {
    auto r = client().get(wiki(fmt::format("/pages/my-page/revisions/{}", rev)));
    EXPECT_EQ(r.status, 404) << rev;
    EXPECT_EQ(r.json(), error(fmt::format("wiki revision not found: {}", rev)));
  }
  EXPECT_EQ(client().get(wiki("/pages/my-page/revisions/abc")).status, 400);
  // A number outside int64 range is a bad request (400), not a missing revision (404).
  EXPECT_EQ(client().get(wiki("/pages/my-page/revisions/99999999999999999999")).status, 400);

  // No revision_number means create. The slug is taken, so the answer is 409 slug_exists with the
  // live page.
  auto taken = put("my-page", {{"title", "Again"}, {"body", "b"}});
  ASSERT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(taken.json(), json({{"current_page", current}, {"error", "slug_exists"}}));
}

TEST_P(WikiApi, SaveChecksInOrder) {
  struct Case {
    std::string project;
    std::string slug;
    json body;
    lwtest::HeaderList headers;
    int status;
    std::string message;
  };
  const std::string bad_slug =
      "slug must contain only lowercase letters, numbers, and hyphens (no leading/trailing/consecutive hyphens)";
  // Each case breaks several rules, and the expected message is the first check to fail. The
  // checks run in this order: project, slug, title, revision_number >= 1, then whether the page
  // exists. The bearer tokens here never reach the token lookup, since an earlier check fails
  // first.
  const Case cases[] = {
      {"nope", "-bad-", {{"title", " "}, {"body", ""}}, {}, 404, "project not found: nope"},
      {kProject, "-bad-", {{"title", " "}, {"body", ""}}, {}, 400, bad_slug},
      {kProject, "ok", {{"title", " \t "}, {"body", ""}}, bearer("nobody"), 400, "title must not be empty"},
      {kProject, "ok", {{"title", "t"}, {"body", ""}, {"revision_number", 0}}, {}, 400, "revision_number must be >= 1"},
      {kProject, "ok", {{"title", "t"}, {"body", ""}, {"revision_number", -5}}, bearer("x"), 400,
       "revision_number must be >= 1"},
      {kProject, "Never-Made", {{"title", "t"}, {"body", ""}, {"revision_number", 1}}, {}, 404,
       "wiki page not found: never-made"},
  };
  for (const auto& c : cases) {
    auto r = put(c.slug, c.body, c.headers, c.project);
    EXPECT_EQ(r.status, c.status) << c.slug << ": " << r.body;
    // Compares raw bytes, so the refusal body must be exactly the single-member error object.
    EXPECT_EQ(r.body, error(c.message).dump()) << c.slug;
  }
  // None of the refused saves wrote a page.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM wiki_pages"), 0);

  // Refused by the body decoding before the handler runs.
  EXPECT_EQ(put("ok", {{"body", ""}}).status, 422);
  // A string revision_number fails JSON decoding (422) before any of the ordered checks run.
  EXPECT_EQ(put("ok", {{"title", "t"}, {"body", ""}, {"revision_number", "1"}}).status, 422);
}

TEST_P(WikiApi, SlugRule) {
  const std::string pattern =
      "slug must contain only lowercase letters, numbers, and hyphens (no leading/trailing/consecutive hyphens)";
  const std::string length = "slug must be 1-200 characters";
  std::string two_byte_letters;
  // 150 characters but 300 bytes. The expected refusal is the length message, so the 1-200 limit
  // counts bytes, not characters.
  for (int i = 0; i < 150; ++i) two_byte_letters += "%C3%A9";  // 300 bytes of "é"
  struct Case {
    std::string path_slug;
    std::string stored;  // empty: refused with `message`
    std::string message;
  };
  // Accepted slugs are trimmed and lowercased before being stored. "%20intro%09" (a space and a
  // tab) is stored as "intro", and 200 bytes is still allowed.
  const Case cases[] = {
      {"My-Page", "my-page", ""},
      {"%20intro%09", "intro", ""},
      {"a", "a", ""},
      {"v2-0-1", "v2-0-1", ""},
      {std::string(200, 'b'), std::string(200, 'b'), ""},
      {"%E2%84%AA", "k", ""},  // the Kelvin sign lower-cases to an ASCII k
      {std::string(201, 'c'), "", length},
      {"%20%E3%80%80", "", length},
      {two_byte_letters, "", length},
      {"-lead", "", pattern},
      {"trail-", "", pattern},
      {"dou--ble", "", pattern},
      {"under_score", "", pattern},
      {"in%20ner", "", pattern},
      {"intro.md", "", pattern},
      {"%C4%B0", "", pattern},  // capital I with dot: "i" and a combining dot
  };
  for (const auto& c : cases) {
    auto r = put(c.path_slug, {{"title", "t"}, {"body", "b"}});
    // An empty stored value marks a case that must be refused with its message.
    if (c.stored.empty()) {
      EXPECT_EQ(r.status, 400) << c.path_slug;
      EXPECT_EQ(r.json(), error(c.message)) << c.path_slug;
    } else {
      EXPECT_EQ(r.status, 201) << c.path_slug << ": " << r.body;
      EXPECT_EQ(r.json().value("slug", ""), c.stored) << c.path_slug;
    }
  }

  // Reads only normalise: a slug outside the rule is just not found.
  EXPECT_EQ(client().get(wiki("/pages/%20INTRO%20")).json()["slug"], "intro");
  // "intro.md" breaks the pattern, yet a GET answers 404 naming the slug as given, not 400.
  auto odd = client().get(wiki("/pages/intro.md"));
  EXPECT_EQ(odd.status, 404);
  EXPECT_EQ(odd.json(), error("wiki page not found: intro.md"));
}

TEST_P(WikiApi, AuthorFromBearerSession) {
  // The scheme matches whatever its case; the token must name a session of this project's
  // executions.
  auto r = put("notes", {{"title", "t"}, {"body", "b"}}, {{"Authorization", fmt::format("bEaReR {}", kSession)}});
  ASSERT_EQ(r.status, 201) << r.body;
  // With an author, created_by and updated_by sit between revision_number and created_at.
  EXPECT_EQ(keys(r.body), (std::vector<std::string>{"id", "project_id", "slug", "title", "body", "revision_number",
                                                    "created_by", "updated_by", "created_at", "updated_at", "tags"}));
  EXPECT_EQ(r.json()["created_by"], kSession);
  EXPECT_EQ(r.json()["updated_by"], kSession);

  // A finished session still names its author.
  auto by_done = put("notes", {{"title", "t"}, {"body", "b"}, {"revision_number", 1}, {"summary", "s"}},
                     bearer(kDoneSession));
  ASSERT_EQ(by_done.status, 200) << by_done.body;
  // created_by stays with the first author. updated_by follows each save, even one by a completed
  // session.
  EXPECT_EQ(by_done.json()["created_by"], kSession);
  EXPECT_EQ(by_done.json()["updated_by"], kDoneSession);
  // The archived revision 1 carries the author of the save that replaced it, the same pairing as
  // summaries.
  EXPECT_EQ(client().get(wiki("/pages/notes/revisions")).json()[0]["created_by"], kDoneSession);

  // An anonymous update clears the last author, never the creator.
  json anonymous = update_ok("notes", {{"title", "t"}, {"body", "b"}}, 2);
  // The anonymous update drops updated_by from the answer, but created_by stays.
  EXPECT_EQ(anonymous["created_by"], kSession);
  EXPECT_FALSE(anonymous.contains("updated_by")) << anonymous;

  const std::string format = "invalid Authorization format, expected Bearer <token>";
  // Each header here is refused before the save. "Bearer" alone and "Bearer:x" fail the format
  // check, a token with escaped non-ASCII bytes fails the encoding check, and the rest fail the
  // session lookup or the project match.
  const std::pair<std::string, std::string> refused[] = {
      {"Basic dXNlcjpwdw==", format},
      {"Bearer", format},
      {"Bearer:x", format},
      {"Bearer s\xc3\xa9ssion", "invalid Authorization header encoding"},
      {"Bearer nosuch", "session not found"},
      {fmt::format("Bearer  {}", kSession), "session not found"},  // the token is not trimmed
      {fmt::format("Bearer {}", kOtherSession), "session does not belong to this project"},
      {fmt::format("Bearer {}", kLoneSession), "session does not belong to this project"},
  };
  for (const auto& [value, message] : refused) {
    auto denied = put("refused", {{"title", "t"}, {"body", "b"}}, {{"Authorization", value}});
    // Only the project mismatches are 403. Every other refusal is 401 and must carry
    // WWW-Authenticate: Bearer.
    const int status = message.starts_with("session does not") ? 403 : 401;
    EXPECT_EQ(denied.status, status) << value;
    EXPECT_EQ(denied.json(), error(message)) << value;
    if (status == 401) {
      EXPECT_EQ(denied.header("www-authenticate"), "Bearer") << value;
    }
  }
  // None of the refused requests created the page.
  EXPECT_EQ(client().get(wiki("/pages/refused")).status, 404);
}

TEST_P(WikiApi, TagsFollowTheLastSave) {
  json page = create_ok("tagged", {{"title", "t"}, {"body", "b"}, {"tags", {"zeta", "Alpha", "beta"}}});
  // Tags are stored in sorted order, whatever order they were sent in.
  EXPECT_EQ(page["tags"], json({"Alpha", "beta", "zeta"}));
  page = update_ok("tagged", {{"title", "t"}, {"body", "b"}}, 1);
  EXPECT_EQ(page["tags"], json({"Alpha", "beta", "zeta"})) << "no tags member keeps them";
  page = update_ok("tagged", {{"title", "t"}, {"body", "b"}, {"tags", {"beta"}}}, 2);
  EXPECT_EQ(page["tags"], json({"beta"}));
  // "other" adds a second beta page and the only gone-with-page page. "bare" sends an empty list
  // and adds no tag.
  create_ok("other", {{"title", "t"}, {"body", "b"}, {"tags", {"beta", "gone-with-page"}}});
  create_ok("bare", {{"title", "t"}, {"body", "b"}, {"tags", json::array()}});
  // Tags are global, but counts are per project.
  ASSERT_EQ(put("elsewhere", {{"title", "t"}, {"body", "b"}, {"tags", {"beta"}}}, {}, kOtherProject).status, 201);

  // beta counts 2 (tagged and other); the beta page in proj-2 is not counted here.
  EXPECT_EQ(client().get(wiki("/tags")).json(),
            json::parse(R"([{"name":"beta","page_count":2},{"name":"gone-with-page","page_count":1}])"));
  ASSERT_EQ(remove("other").status, 204);
  // Deleting "other" drops beta to 1 and removes gone-with-page, so a tag with no live page in the
  // project is not listed.
  EXPECT_EQ(client().get(wiki("/tags")).json(), json::parse(R"([{"name":"beta","page_count":1}])"));
  page = update_ok("tagged", {{"title", "t"}, {"body", "b"}, {"tags", json::array()}}, 3);
  EXPECT_EQ(page["tags"], json::array());
  // With no tagged pages left, the list is an empty array.
  EXPECT_EQ(client().get(wiki("/tags")).body, "[]");
}

TEST_P(WikiApi, ListSearchDeleteAndExport) {
  create_ok("deploy", {{"title", "Deploy checklist"}, {"body", "Run the migrations first."}, {"tags", {"ops"}}});
  create_ok("intro", {{"title", "Introduction"}, {"body", "What this project does; deploy notes elsewhere."}});
  create_ok("faq", {{"title", "FAQ"}, {"body", "Questions about releases."}});
  // Backdated times make the list order certain: newest updated_at first, so deploy, intro, faq.
  updated_at("deploy", "2025-01-03 00:00:00");
  updated_at("intro", "2025-01-02 00:00:00");
  updated_at("faq", "2025-01-01 00:00:00");

  // An empty q, or one that trims to empty, lists pages just as no q does.
  for (const char* target : {"/pages", "/pages?q=", "/pages?q=%20%20"}) {
    auto listed = client().get(wiki(target));
    ASSERT_EQ(listed.status, 200) << target;
    const json items = listed.json();
    ASSERT_EQ(items.size(), 3u) << target;
    EXPECT_EQ(items[0]["slug"], "deploy");
    EXPECT_EQ(items[0]["updated_at"], "2025-01-03T00:00:00+00:00");
    EXPECT_EQ(items[0]["tags"], json({"ops"}));
    EXPECT_EQ(items[2]["slug"], "faq");
    // Plain list items have no score member.
    EXPECT_EQ(keys(listed.body, 2),
              (std::vector<std::string>{"slug", "title", "revision_number", "updated_at", "tags"}));
  }

  // Title words weigh more than body words; words match on their own (OR).
  auto searched = client().get(wiki("/pages?q=%20deploy%20"));
  // "deploy" is in deploy's title and in intro's body. The title hit ranks first with the higher
  // score; faq does not match.
  const json hits = searched.json();
  ASSERT_EQ(hits.size(), 2u) << hits;
  EXPECT_EQ(hits[0]["slug"], "deploy");
  EXPECT_EQ(hits[0]["tags"], json({"ops"}));
  EXPECT_EQ(hits[1]["slug"], "intro");
  EXPECT_GT(hits[0]["score"].get<double>(), hits[1]["score"].get<double>());
  // Search items carry score between updated_at and tags.
  EXPECT_EQ(keys(searched.body, 1),
            (std::vector<std::string>{"slug", "title", "revision_number", "updated_at", "score", "tags"}));
  // Either word is enough and case does not matter: releases hits faq, MIGRATIONS hits deploy, so
  // 2 hits.
  EXPECT_EQ(client().get(wiki("/pages?q=releases+MIGRATIONS")).json().size(), 2u);
  // A repeated q parameter is refused rather than one copy being picked.
  EXPECT_EQ(client().get(wiki("/pages?q=a&q=b")).status, 400);

  // An update reaches the index after its commit.
  update_ok("faq", {{"title", "FAQ"}, {"body", "Deploy questions."}}, 1);
  // faq's new body names deploy, so the search sees all 3 pages once the update has answered.
  EXPECT_EQ(client().get(wiki("/pages?q=deploy")).json().size(), 3u);

  // Deleting also lowercases the path slug. A second deletion finds nothing and gets 404.
  ASSERT_EQ(remove("DEPLOY").status, 204);
  auto again = remove("deploy");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), error("wiki page not found: deploy"));
  // After deletion, the page and both revision routes all answer 404.
  for (const char* route : {"/pages/deploy", "/pages/deploy/revisions", "/pages/deploy/revisions/1"}) {
    EXPECT_EQ(client().get(wiki(route)).status, 404) << route;
  }
  const json after = client().get(wiki("/pages?q=deploy")).json();
  ASSERT_EQ(after.size(), 2u) << after;
  for (const auto& hit : after) EXPECT_NE(hit["slug"], "deploy");
  EXPECT_EQ(client().get(wiki("/pages")).json().size(), 2u);
  // Export holds only live pages, sorted by slug, with slug, title and body only.
  EXPECT_EQ(client().get(wiki("/export")).json(),
            json::parse(R"([{"slug":"faq","title":"FAQ","body":"Deploy questions."},)"
                        R"({"slug":"intro","title":"Introduction","body":"What this project does; deploy notes elsewhere."}])"));

  // The slug is free again: a new page, with none of the old one's history.
  json reborn = create_ok("deploy", {{"title", "Deploy v2"}, {"body", "new"}});
  // A new page on the freed slug starts at revision 1 with an empty archive.
  EXPECT_EQ(reborn["revision_number"], 1);
  EXPECT_EQ(client().get(wiki("/pages/deploy/revisions")).body, "[]");

  // Each of these GET routes checks the project first and answers 404 when it does not exist.
  for (const char* route : {"/pages", "/tags", "/export", "/changes", "/subscriptions?subscriber=a"}) {
    auto missing = client().get(wiki(route, "gone"));
    EXPECT_EQ(missing.status, 404) << route;
    EXPECT_EQ(missing.json(), error("project not found: gone")) << route;
  }
  for (const char* route : {"/pages", "/tags", "/export"}) {
    EXPECT_EQ(client().get(wiki(route, kOtherProject)).body, "[]") << route;
  }
}

// A wiki bigger than what the export reads at a time still comes out as the
// one list, in slug order, whatever its size next to the batches.
TEST_P(WikiApi, ExportOfAnySizeIsOneList) {
  // ordered_json keeps slug, title, body in the order the server writes them, so the whole body
  // can be compared as bytes.
  nlohmann::ordered_json expected = nlohmann::ordered_json::array();
  int stored = 0;
  for (int size : {63, 64, 65, 128, 200}) {
    with_conn([&](Conn& c) {
      // stored carries over between rounds, so each round adds pages to the same wiki up to size
      // rather than starting over.
      for (; stored < size; ++stored) {
        // The title holds a non-ASCII letter and quotes, so the byte comparison also covers how
        // the export escapes them.
        lwtest::catalogue::insert_wiki_page(c, fmt::format("id-{}", stored), kProject, fmt::format("p-{:04}", stored),
                                            fmt::format("T\u00eftle \"{}\"", stored));
      }
    });
    while (expected.size() < static_cast<std::size_t>(size)) {
      const int n = static_cast<int>(expected.size());
      // Expects the body text the fixture writes for each slug, in the same zero-padded p-NNNN
      // form that sorts by number.
      expected.push_back(nlohmann::ordered_json{{"slug", fmt::format("p-{:04}", n)},
                                                {"title", fmt::format("T\u00eftle \"{}\"", n)},
                                                {"body", fmt::format("body of p-{:04}", n)}});
    }
    auto exported = client().get(wiki("/export"));
    ASSERT_EQ(exported.status, 200) << size;
    EXPECT_EQ(exported.header("content-type"), "application/json") << size;
    // Byte-exact comparison: one array, in slug order, with no gap or duplicate between batches.
    EXPECT_EQ(exported.body, expected.dump()) << size;
  }
  // A deleted page is left out wherever it falls.
  ASSERT_EQ(remove("p-0064").status, 204);
  // Removes the array element at index 64, which is p-0064, since element n holds slug p-n.
  expected.erase(64);
  EXPECT_EQ(client().get(wiki("/export")).body, expected.dump());
}

TEST_P(WikiApi, IndexFailuresOnlyLog) {
  // A project id the index refuses to turn into a directory: the database
  // work stands, the index work fails.
  with_conn([](Conn& c) { lwtest::catalogue::insert_project(c, "../escape", "escape", "/tmp/wiki-escape"); });
  // %2F keeps "../escape" as one path segment, so the route resolves to that project.
  const std::string project = "..%2Fescape";

  // Captures stdout so the failure log lines can be read after the requests.
  testing::internal::CaptureStdout();
  auto saved = put("page", {{"title", "t"}, {"body", "b"}}, {}, project);
  auto removed = client().request("DELETE", wiki("/pages/page", project));
  const std::string logged = testing::internal::GetCapturedStdout();
  // Both requests still succeed: the database work stands even though the index work fails.
  EXPECT_EQ(saved.status, 201) << saved.body;
  EXPECT_EQ(removed.status, 204);
  EXPECT_NE(logged.find("failed to update wiki search index"), std::string::npos) << logged;
  EXPECT_NE(logged.find("failed to remove page from wiki search index"), std::string::npos) << logged;
  // The log line names the page's slug as a JSON field.
  EXPECT_NE(logged.find(R"("slug":"page")"), std::string::npos) << logged;

  auto searched = client().get(wiki("/pages?q=t", project));
  // Searching is the one path that reports the index error to the client, as a 500 carrying the
  // message.
  EXPECT_EQ(searched.status, 500);
  EXPECT_EQ(searched.json(), error("Xapian error: project_id resolved outside index data directory"));
}

TEST_P(WikiApi, ConcurrentSavesOfOneRevision) {
  const std::string id = create_ok("shared", {{"title", "t"}, {"body", "0"}})["id"];
  constexpr int kWriters = 6;
  std::atomic<int> saved{0}, conflicts{0}, other{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      lwtest::HttpClient own("127.0.0.1", port());
      // Every writer claims revision 1, so exactly one can win. The others must get
      // revision_conflict, never some other error.
      json body = {{"title", "t"}, {"body", std::to_string(w)}, {"revision_number", 1}};
      auto r = own.request("PUT", wiki("/pages/shared"), {{"Content-Type", "application/json"}}, body.dump());
      if (r.status == 200) {
        ++saved;
      } else if (r.status == 409 && r.json()["error"] == "revision_conflict") {
        ++conflicts;
      } else {
        ++other;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(conflicts, kWriters - 1);
  EXPECT_EQ(other, 0);
  // Only the winning save happened: the page is at 2 with one archive row.
  EXPECT_EQ(client().get(wiki("/pages/shared")).json()["revision_number"], 2);
  EXPECT_EQ(archive_rows(id), 1);
}

// Runs `ops` callables on `threads` threads, each with its own connection,
// taking them in order so neighbouring operations run at the same time.
void run_concurrently(std::uint16_t port, int threads, const std::vector<std::function<void(lwtest::HttpClient&)>>& ops) {
  // A shared atomic counter hands out indexes; next++ gives each index to exactly one thread, so
  // every op runs once.
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      lwtest::HttpClient own("127.0.0.1", port);
      // A thread takes the next free op as soon as its last one finishes. Ops listed side by side,
      // such as a page's save and its deletion, start at about the same time on different threads.
      for (std::size_t at = next++; at < ops.size(); at = next++) ops[at](own);
    });
  }
  for (auto& t : pool) t.join();
}

// A save and a deletion of the same page, side by side: the save's index
// update may land after the deletion's removal, and must not bring the page
// back into the search.
TEST_P(WikiApi, ADeletedPageNeverComesBackToTheSearch) {
  // 400 pages with the same body word, so there are many chances for a save's index update to land
  // after its page's deletion.
  constexpr int kPages = 400;
  std::vector<std::string> slugs;
  for (int n = 0; n < kPages; ++n) {
    slugs.push_back(fmt::format("raced-{}", n));
    create_ok(slugs.back(), {{"title", fmt::format("Raced {}", n)}, {"body", "gryphon"}});
  }
  // All 400 pages match, yet only 100 come back, so the search returns at most 100 hits.
  ASSERT_EQ(client().get(wiki("/pages?q=gryphon")).json().size(), 100u);

  const json update = {{"title", "Raced again"}, {"body", "gryphon griffin"}, {"revision_number", 1}};
  std::atomic<int> deleted{0}, saves_done{0}, odd{0};
  std::vector<std::function<void(lwtest::HttpClient&)>> ops;
  for (const auto& slug : slugs) {
    // slug is copied into the lambda; update and the counters are shared by reference and outlive
    // every op.
    ops.emplace_back([&, slug](lwtest::HttpClient& c) {
      auto r = c.request("PUT", wiki("/pages/" + slug), {{"Content-Type", "application/json"}}, update.dump());
      // The deletion may come first: the save then finds no page.
      if (r.status == 200 || r.status == 404 || r.status == 409) {
        ++saves_done;
      } else {
        ++odd;
        ADD_FAILURE() << slug << ": " << r.status << " " << r.body;
      }
    });
    // The save never removes the page, so each deletion must find it and answer 204.
    ops.emplace_back([&, slug](lwtest::HttpClient& c) {
      auto r = c.request("DELETE", wiki("/pages/" + slug));
      if (r.status == 204) {
        ++deleted;
      } else {
        ADD_FAILURE() << slug << ": " << r.status << " " << r.body;
      }
    });
  }
  run_concurrently(port(), 16, ops);
  EXPECT_EQ(deleted, kPages);
  EXPECT_EQ(odd, 0);

  // Nothing is left in the database views, and every word of both the old and the updated text
  // finds nothing in the search.
  EXPECT_EQ(client().get(wiki("/pages")).body, "[]");
  EXPECT_EQ(client().get(wiki("/export")).body, "[]");
  for (const char* q : {"gryphon", "griffin", "raced", "again"}) {
    auto found = client().get(wiki(fmt::format("/pages?q={}", q)));
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.body, "[]") << q << ": deleted pages are still found";
  }

  // A page made again on a freed slug is found as usual.
  create_ok("raced-0", {{"title", "Reborn"}, {"body", "gryphon"}});
  // Only the new page matches; none of the other 399 deleted slugs came back.
  const json found = client().get(wiki("/pages?q=gryphon")).json();
  ASSERT_EQ(found.size(), 1u) << found;
  EXPECT_EQ(found[0]["slug"], "raced-0");
}

// Saves committing all the time while searches run: a search whose reader
// the writer has moved past starts over on a fresh reader, and no search
// fails.
TEST_P(WikiApi, SearchesHoldUpUnderConcurrentSaves) {
  constexpr int kPages = 300;
  constexpr int kWriters = 6;
  constexpr int kSearchers = 6;
  constexpr int kSearchesEach = 400;
  for (int n = 0; n < kPages; ++n) {
    create_ok(fmt::format("load-{}", n), {{"title", fmt::format("Load {}", n)}, {"body", "anvil hammer tongs"}});
  }
  // Encoded for the query string.
  const std::vector<std::string> queries = {"anvil", "hammer+tongs", "load", "bellows+OR+anvil", "%22anvil+hammer%22"};

  std::atomic<bool> searching{true};
  std::atomic<int> saves{0}, searches{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      lwtest::HttpClient own("127.0.0.1", port());
      // This writer's view of each page's revision. It starts at 1 and goes up after each
      // successful save, so every number it sends is current.
      std::vector<std::int64_t> revision(kPages, 1);
      // Each writer owns every sixth page, so its saves never conflict.
      for (int round = 0; searching; ++round) {
        // Writer w saves pages w, w+6, w+12 and so on. It checks searching again before each save
        // so it can stop mid-round.
        for (int n = w; n < kPages && searching; n += kWriters) {
          // The padding is 200 + (round % 7) * 50 characters, between 200 and 500, so each save
          // changes the document's size.
          json body = {{"title", fmt::format("Load {}", n)},
                       {"body", fmt::format("anvil hammer tongs round {} {}", round, std::string(200 + round % 7 * 50, 'x'))},
                       {"revision_number", revision[n]}};
          auto r = own.request("PUT", wiki(fmt::format("/pages/load-{}", n)), {{"Content-Type", "application/json"}},
                               body.dump());
          // An ASSERT in a thread only ends that thread's lambda; the failure is still recorded
          // for the test.
          ASSERT_EQ(r.status, 200) << r.body;
          ++revision[n];
          ++saves;
        }
      }
    });
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> searchers;
  for (int s = 0; s < kSearchers; ++s) {
    searchers.emplace_back([&, s] {
      lwtest::HttpClient own("127.0.0.1", port());
      for (int n = 0; n < kSearchesEach; ++n) {
        // (s + n) % 5 rotates the queries, so at any moment the searchers run different ones,
        // including an OR and a phrase.
        const std::string& q = queries[(s + n) % queries.size()];
        auto r = own.get(wiki("/pages?q=" + q));
        ++searches;
        if (r.status != 200) {
          ++failed;
          ADD_FAILURE() << q << ": " << r.status << " " << r.body;
        }
      }
    });
  }
  // Searchers are joined first. Only then does searching turn false and the writers stop, so saves
  // keep committing for as long as searches run.
  for (auto& t : searchers) t.join();
  searching = false;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0) << "of " << searches << " searches during " << saves << " saves";
  EXPECT_GT(saves, 0);
}

// Creates and deletes of a few slugs racing each other from many clients: a
// create answers with the page it wrote (never "not found"), and once the race
// settles the search finds exactly the live pages, each once, as they stand.
// Each slug has one client creating it and three deleting it: a delete that
// finds nothing to delete is quick, so a create often lands while one is under
// way.
TEST_P(WikiApi, DeletesRacingCreatesLeaveTheSearchEqualToThePages) {
  constexpr int kSlugs = 4;
  constexpr int kClientsPerSlug = 4;
  constexpr auto kRace = std::chrono::seconds(3);
  std::atomic<int> created{0}, deleted{0};
  std::atomic<bool> racing{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSlugs * kClientsPerSlug; ++t) {
    threads.emplace_back([&, t] {
      lwtest::HttpClient own("127.0.0.1", port());
      // Threads 0-3 create race-0 to race-3. Threads 4-15 delete them, three per slug, since t % 4
      // maps them back onto the same slugs.
      const std::string slug = fmt::format("race-{}", t % kSlugs);
      const bool creating = t < kSlugs;
      for (int n = 0; racing; ++n) {
        if (creating) {
          const std::string title = fmt::format("Quartz {} at {}", slug, n);
          json body = {{"title", title}, {"body", "quartz feldspar mica"}};
          auto r = own.request("PUT", wiki("/pages/" + slug), {{"Content-Type", "application/json"}}, body.dump());
          // A create either writes the page (201, with its own title) or finds the slug taken
          // (409). A 404 here fails the test.
          if (r.status == 201) {
            ++created;
            EXPECT_EQ(r.json()["title"], title) << "a create answers with the page it wrote";
          } else {
            EXPECT_EQ(r.status, 409) << slug << ": " << r.body;
          }
        } else {
          auto r = own.request("DELETE", wiki("/pages/" + slug));
          // A deletion either removes a page (204) or finds none (404).
          if (r.status == 204) ++deleted;
          else EXPECT_EQ(r.status, 404) << slug << ": " << r.body;
        }
      }
    });
  }
  std::this_thread::sleep_for(kRace);
  // On a loaded machine the race may not yet have had a create and a delete
  // land: it goes on until it has (or the wait limit passes).
  lwtest::eventually([&] { return created > 0 && deleted > 0; });
  racing = false;
  for (auto& thread : threads) thread.join();
  EXPECT_GT(created, 0);
  EXPECT_GT(deleted, 0);

  // Multisets, so a page found twice by the search shows up as a difference.
  std::multiset<std::pair<std::string, std::string>> live;
  with_conn([&](Conn& c) {
    // The live pages are read straight from the table, so the comparison does not depend on any
    // API route.
    auto rows = c.fetch_all("SELECT slug, title FROM wiki_pages WHERE project_id = ? AND deleted_at IS NULL",
                            {std::string_view(kProject)});
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    for (const auto& row : *rows) live.emplace(row.text("slug").value(), row.text("title").value());
  });
  auto found = client().get(wiki("/pages?q=quartz"));
  ASSERT_EQ(found.status, 200) << found.body;
  std::multiset<std::pair<std::string, std::string>> hits;
  for (const auto& hit : found.json()) hits.emplace(hit["slug"].get<std::string>(), hit["title"].get<std::string>());
  std::string listed;
  for (const auto& [slug, title] : hits) listed += fmt::format(" [{}: {}]", slug, title);
  // Each live page is found exactly once, with its current title, and no deleted page is found.
  EXPECT_EQ(hits, live) << "the search found" << listed << " after " << created << " creates and " << deleted
                        << " deletes";
}

TEST_P(WikiApi, Subscriptions) {
  // Subscriber and slug are trimmed, and the slug is also lowercased.
  auto first = subscribe({{"subscriber", "  alice  "}, {"page_slug", " Design-Notes "}});
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(keys(first.body), (std::vector<std::string>{"id", "project_id", "subscriber", "page_slug", "created_at"}));
  EXPECT_EQ(first.json()["subscriber"], "alice");
  EXPECT_EQ(first.json()["page_slug"], "design-notes");
  // The same subscription again answers 200 with the existing row, not a second one.
  auto again = subscribe({{"subscriber", "alice"}, {"page_slug", "design-notes"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json(), first.json());

  // A blank page slug beside a tag makes a tag subscription; tags keep their case.
  auto tag = subscribe({{"subscriber", "alice"}, {"page_slug", "  "}, {"tag_name", " Design "}});
  ASSERT_EQ(tag.status, 201) << tag.body;
  // A tag subscription has tag_name where a page subscription has page_slug.
  EXPECT_EQ(keys(tag.body), (std::vector<std::string>{"id", "project_id", "subscriber", "tag_name", "created_at"}));
  EXPECT_EQ(tag.json()["tag_name"], "Design");
  // Tags keep their case, so "design" is a new row next to "Design". A tag named like a subscribed
  // page is also new.
  EXPECT_EQ(subscribe({{"subscriber", "alice"}, {"tag_name", "design"}}).status, 201);
  EXPECT_EQ(subscribe({{"subscriber", "alice"}, {"tag_name", "design-notes"}}).status, 201);

  // Each body here is refused with 400, after subscriber is trimmed and a blank page_slug or
  // tag_name is treated as missing.
  const std::pair<json, std::string> refused[] = {
      {{{"subscriber", " \t"}, {"tag_name", "x"}}, "subscriber must not be empty"},
      {{{"subscriber", "bob"}, {"page_slug", "bad slug"}, {"tag_name", "x"}},
       "slug must contain only lowercase letters, numbers, and hyphens (no leading/trailing/consecutive hyphens)"},
      {{{"subscriber", "bob"}}, "exactly one of page_slug or tag_name must be provided (non-empty)"},
      {{{"subscriber", "bob"}, {"page_slug", ""}, {"tag_name", " "}},
       "exactly one of page_slug or tag_name must be provided (non-empty)"},
      {{{"subscriber", "bob"}, {"page_slug", "a"}, {"tag_name", "b"}},
       "exactly one of page_slug or tag_name must be provided (non-empty)"},
  };
  for (const auto& [body, message] : refused) {
    auto r = subscribe(body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json(), error(message)) << body;
  }
  // A missing subscriber fails JSON decoding (422) before any of the rules above are checked.
  EXPECT_EQ(subscribe({{"page_slug", "a"}}).status, 422);

  const json listed = client().get(wiki("/subscriptions?subscriber=alice")).json();
  // The design-notes page, the Design tag, the design tag and the design-notes tag.
  ASSERT_EQ(listed.size(), 4u) << listed;
  EXPECT_EQ(client().get(wiki("/subscriptions?subscriber=%20alice")).body, "[]") << "the list does not trim";
  EXPECT_EQ(client().get(wiki("/subscriptions?subscriber=")).body, "[]");
  // Without a subscriber parameter the list is refused, while an empty one gives an empty list.
  EXPECT_EQ(client().get(wiki("/subscriptions")).status, 400);

  const std::string id = first.json()["id"];
  // The id exists, but in proj-1, so deleting it through proj-2 is not found.
  auto foreign = client().request("DELETE", wiki("/subscriptions/" + id, kOtherProject));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json(), error("subscription not found: " + id));
  EXPECT_EQ(client().request("DELETE", wiki("/subscriptions/" + id)).status, 204);
  EXPECT_EQ(client().request("DELETE", wiki("/subscriptions/" + id)).status, 404);
  // Three of alice's four subscriptions remain.
  EXPECT_EQ(client().get(wiki("/subscriptions?subscriber=alice")).json().size(), 3u);
}

TEST_P(WikiApi, ConcurrentSubscriptionsMakeOneRow) {
  constexpr int kCallers = 6;
  std::vector<lwtest::HttpResponse> answers(kCallers);
  std::vector<std::thread> callers;
  for (int n = 0; n < kCallers; ++n) {
    callers.emplace_back([&, n] {
      lwtest::HttpClient own("127.0.0.1", port());
      // All six send the same subscription at the same time.
      answers[n] = own.post_json(wiki("/subscriptions"), R"({"subscriber":"carol","tag_name":"ops"})");
    });
  }
  for (auto& t : callers) t.join();
  std::multiset<int> statuses;
  std::set<std::string> ids;
  for (const auto& r : answers) {
    statuses.insert(r.status);
    // Both 201 and 200 carry the subscription row; every caller must receive the same id.
    if (r.status < 300) ids.insert(r.json().value("id", ""));
  }
  // Exactly one caller created the row, and the rest got the existing one.
  EXPECT_EQ(statuses.count(201), 1u);
  EXPECT_EQ(statuses.count(200), static_cast<std::size_t>(kCallers - 1));
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM wiki_subscriptions"), 1);
}

TEST_P(WikiApi, ChangeFeed) {
  // Three updates of "alpha" (two by sessions of exec-1, one anonymous), one
  // of "beta"; "gamma" is only created; "doomed" is updated, then deleted.
  const std::string alpha = create_ok("alpha", {{"title", "A1"}, {"body", "b"}})["id"];
  const std::string beta = create_ok("beta", {{"title", "B1"}, {"body", "b"}})["id"];
  create_ok("gamma", {{"title", "G1"}, {"body", "b"}});
  const std::string doomed = create_ok("doomed", {{"title", "D1"}, {"body", "b"}})["id"];
  ASSERT_EQ(put("alpha", {{"title", "A2"}, {"body", "b"}, {"revision_number", 1}, {"summary", "one"}},
                bearer(kSession)).status, 200);
  ASSERT_EQ(put("alpha", {{"title", "A3"}, {"body", "b"}, {"revision_number", 2}}, bearer(kDoneSession)).status, 200);
  update_ok("alpha", {{"title", "A4"}, {"body", "b"}}, 3);
  update_ok("beta", {{"title", "B2"}, {"body", "b"}}, 1);
  update_ok("doomed", {{"title", "D2"}, {"body", "b"}}, 1);
  // Archive times are set by hand so the feed order is certain. The deletion below must drop
  // doomed's row from the feed.
  archived_at(alpha, 1, "2024-12-31 23:59:59");
  archived_at(alpha, 2, "2025-01-01 00:00:00");
  archived_at(alpha, 3, "2025-01-02 00:00:00");
  archived_at(beta, 1, "2025-01-02 00:00:00");
  archived_at(doomed, 1, "2025-01-05 00:00:00");
  ASSERT_EQ(remove("doomed").status, 204);

  auto all = client().get(wiki("/changes"));
  const auto feed_keys = [&](std::size_t i) { return keys(all.body, i); };
  ASSERT_EQ(all.status, 200) << all.body;
  const json feed = all.json();
  // Four rows, newest first: alpha 3, beta 1, alpha 2, alpha 1. doomed's row is gone with its
  // page, and gamma has none.
  ASSERT_EQ(feed.size(), 4u) << feed;
  // Same instant: the higher revision number first.
  EXPECT_EQ(feed[0], json({{"slug", "alpha"}, {"title", "A3"}, {"revision_number", 3},
                           {"created_at", "2025-01-02T00:00:00+00:00"}}));
  // beta 1 shares alpha 3's instant and ranks below it.
  EXPECT_EQ(feed[1]["slug"], "beta");
  // alpha 2 was replaced by the save under kDoneSession, so that session is its author.
  EXPECT_EQ(feed[2]["created_by"], kDoneSession);
  // Only alpha 1 has a summary and an author. alpha 3 was replaced anonymously and without a
  // summary, so it has neither key.
  EXPECT_EQ(feed_keys(3),
            (std::vector<std::string>{"slug", "title", "revision_number", "summary", "created_by", "created_at"}));
  EXPECT_EQ(feed[3]["summary"], "one");

  // One instant in several spellings; each takes the updates from it on.
  for (const char* since : {"2025-01-01T00:00:00Z", "2025-01-01T02:00:00%2B02:00", "2024-12-31T19:30:00-04:30",
                            "2025-01-01t00:00:00z", "2025-01-01T00:00:00.000000Z"}) {
    auto r = client().get(wiki(fmt::format("/changes?since={}", since)));
    ASSERT_EQ(r.status, 200) << since << ": " << r.body;
    EXPECT_EQ(r.json().size(), 3u) << since;
  }
  // One second after the latest row gives an empty feed.
  EXPECT_EQ(client().get(wiki("/changes?since=2025-01-02T00:00:01Z")).body, "[]");
  // Valid texts whose instant falls outside years 1 to 9999.
  EXPECT_EQ(client().get(wiki("/changes?since=0001-01-01T00:00:00%2B01:00")).json().size(), 4u);
  // 23:59:59 at -01:00 is 00:59:59 UTC in year 10000. It is accepted and nothing is that late.
  EXPECT_EQ(client().get(wiki("/changes?since=9999-12-31T23:59:59-01:00")).body, "[]");

  // Refused texts: not a timestamp, empty, a space instead of T, and no offset.
  for (const char* since : {"yesterday", "", "2025-01-01%2000:00:00Z", "2025-01-01T00:00:00"}) {
    auto r = client().get(wiki(fmt::format("/changes?since={}", since)));
    EXPECT_EQ(r.status, 400) << since;
    // The message quotes the decoded parameter, so %20 shows as a space.
    const std::string text = std::string(since) == "2025-01-01%2000:00:00Z" ? "2025-01-01 00:00:00Z" : since;
    EXPECT_EQ(r.json(), error(fmt::format("invalid RFC3339 timestamp for 'since': {}", text))) << since;
  }

  // Only rows authored by sessions of exec-1 are returned, newest first: alpha 2, then alpha 1.
  // Anonymous rows never match.
  const json by_exec = client().get(wiki("/changes?execution_id=exec-1")).json();
  ASSERT_EQ(by_exec.size(), 2u) << by_exec;
  EXPECT_EQ(by_exec[0]["created_by"], kDoneSession);
  EXPECT_EQ(by_exec[1]["created_by"], kSession);
  // Combined with since, only alpha 2 (at midnight exactly) remains.
  EXPECT_EQ(client().get(wiki("/changes?execution_id=exec-1&since=2025-01-01T00:00:00Z")).json().size(), 1u);
  EXPECT_EQ(client().get(wiki("/changes?execution_id=")).body, "[]");
  EXPECT_EQ(client().get(wiki("/changes?execution_id=exec-2")).body, "[]");

  // A limit of zero or below gives an empty list rather than an error.
  for (const char* limit : {"0", "-3"}) EXPECT_EQ(client().get(wiki(fmt::format("/changes?limit={}", limit))).body, "[]");
  EXPECT_EQ(client().get(wiki("/changes?limit=1")).json(), json::array({feed[0]}));
  EXPECT_EQ(client().get(wiki("/changes?limit=abc")).status, 400);
  // A repeated limit is refused, the same as a repeated q in the page search.
  EXPECT_EQ(client().get(wiki("/changes?limit=1&limit=2")).status, 400);
}

TEST_P(WikiApi, ChangeFeedLimits) {
  const std::string id = create_ok("busy", {{"title", "t"}, {"body", "b"}})["id"];
  // 1,100 archived revisions written directly.
  with_conn([&](Conn& c) {
    // The recursive CTE generates numbers 1 to 1100 inside the database, with syntax accepted by
    // both backends.
    lwtest::catalogue::exec(
        c,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
        "INSERT INTO wiki_page_revisions (id, page_id, revision_number, title, body) "
        "SELECT 'rev-' || CAST(i AS TEXT), ?, i, 't', 'b' FROM n",
        {id});
  });
  // The default limit is 100.
  EXPECT_EQ(client().get(wiki("/changes")).json().size(), 100u);
  EXPECT_EQ(client().get(wiki("/changes?limit=1000")).json().size(), 1000u);
  // 5000 is cut to 1000 rather than refused.
  const json capped = client().get(wiki("/changes?limit=5000")).json();
  ASSERT_EQ(capped.size(), 1000u);
  // The rows come from one statement, and the feed puts the higher revision first among equal
  // times, so 1100 leads.
  EXPECT_EQ(capped[0]["revision_number"], 1100);
}

TEST_P(WikiApi, RoutesAndMethods) {
  create_ok("p", {{"title", "t"}, {"body", "b"}});
  const std::pair<std::string, std::string> not_allowed[] = {
      {"POST", "/pages"}, {"POST", "/pages/p"}, {"PATCH", "/pages/p"}, {"PUT", "/tags"},
      {"DELETE", "/subscriptions"}, {"GET", "/subscriptions/x"}, {"POST", "/changes"}, {"DELETE", "/export"},
      {"PUT", "/pages/p/revisions"},
  };
  // Each listed method and route pair must answer 405 with an empty body.
  for (const auto& [method, route] : not_allowed) {
    auto r = client().request(method, wiki(route));
    EXPECT_EQ(r.status, 405) << method << " " << route;
    EXPECT_EQ(r.body, "") << method << " " << route;
  }
}

LW_INSTANTIATE_BACKENDS(WikiApi);

TEST(WikiScore, ShortestFloatText) {
  using scheduler::api::wiki::score_text;
  // The shortest text that reads back as the same float.
  EXPECT_EQ(score_text(2.5f), "2.5");
  // A whole number keeps its ".0".
  EXPECT_EQ(score_text(3.0f), "3.0");
  EXPECT_EQ(score_text(0.1f), "0.1");
  // Digits the float cannot hold are not required; the text only has to parse back to the same
  // float.
  EXPECT_EQ(json::parse(score_text(1.2345678f)).get<float>(), 1.2345678f);
  // JSON has no infinity or NaN, so both are written as null.
  EXPECT_EQ(score_text(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(score_text(std::numeric_limits<float>::quiet_NaN()), "null");
}

}  // namespace
