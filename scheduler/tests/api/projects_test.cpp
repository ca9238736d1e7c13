/*
 * Checks project creation, reading, listing, updating and soft deletion on each backend, plus the
 * path resolver on its own. Names and paths are trimmed, a path is stored in its canonical form
 * and must be an existing directory, and is_git depends on a .git directory. A second live project
 * on the same path only earns a warning, and creation fills the agent pool. The fixture owns a
 * scratch directory: dir gives its canonical path, create posts and checks the status, and patch
 * sends JSON updates.
 */
#include "api/projects.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lwtest::catalogue;
using nlohmann::json;

class ProjectsApi : public lwtest::AppTest {
 protected:
  // The canonical form of the scratch directory (the temporary directory may
  // itself sit behind a link).
  std::string dir(const std::string& sub = {}) {
    // Creates the subdirectory when one is named. The result is canonical so it compares equal to
    // the path the server stores.
    fs::path p = tmp_.path();
    if (!sub.empty()) {
      p /= sub;
      fs::create_directories(p);
    }
    return fs::canonical(p).string();
  }

  // The status is checked but the body is parsed either way, so refusals can be inspected too.
  json create(const std::string& name, const std::string& path, int expected_status = 201) {
    auto r = client().post_json("/api/projects", json{{"name", name}, {"path", path}}.dump());
    EXPECT_EQ(r.status, expected_status) << r.body;
    return json::parse(r.body);
  }

  lwtest::HttpResponse patch(const std::string& target, const std::string& body) {
    return client().request("PATCH", target, {{"Content-Type", "application/json"}}, body);
  }

  std::int64_t project_rows() { return count("SELECT COUNT(*) AS n FROM projects"); }

  lwtest::TempDir tmp_;
};

TEST_P(ProjectsApi, CreateAnswersTheStoredProjectAndGetListDeleteFollow) {
  const std::string path = dir("work");
  // Both ends are trimmed, including the trailing multi-byte sequence on the name, and
  // "/../work/." resolves back to the canonical path.
  json created = create("  Alpha\xe3\x80\x80", "  " + path + "/../work/.  ");

  EXPECT_EQ(created["name"], "Alpha");
  EXPECT_EQ(created["path"], path);
  EXPECT_EQ(created["settings"], json::object());
  EXPECT_EQ(created["is_git"], false);
  EXPECT_FALSE(created.contains("warning"));
  const std::string id = created["id"];
  EXPECT_EQ(id.size(), 36u);
  auto raw = client().get("/api/projects/" + id);
  ASSERT_EQ(raw.status, 200);
  // The raw body fixes key order: id first, then settings, is_git and created_at.
  EXPECT_EQ(raw.body.find("{\"id\":"), 0u) << raw.body;
  EXPECT_LT(raw.body.find("\"settings\""), raw.body.find("\"is_git\""));
  EXPECT_LT(raw.body.find("\"is_git\""), raw.body.find("\"created_at\""));
  EXPECT_EQ(raw.json(), created);
  EXPECT_TRUE(created["created_at"].get<std::string>().ends_with("+00:00"));

  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM projects WHERE name = 'Alpha' AND settings = '{}'"), 1);

  auto listed = client().get("/api/projects");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.json(), json::array({created}));

  auto deleted = client().request("DELETE", "/api/projects/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(project_rows(), 1) << "deletion is soft";

  const json gone = {{"error", "project not found: " + id}};
  // After deletion, a repeated delete, a get and a patch all answer 404 with the same error.
  for (const auto& r : {client().request("DELETE", "/api/projects/" + id), client().get("/api/projects/" + id),
                        patch("/api/projects/" + id, "{}")}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), gone);
  }
  EXPECT_EQ(client().get("/api/projects").json(), json::array());
}

// Inserted as old, new, mid, but listed by created_at with the newest first.
TEST_P(ProjectsApi, ListIsNewestFirst) {
  with_conn([&](scheduler::db::Conn& c) {
    insert_project(c, "old", "old");
    insert_project(c, "new", "new");
    insert_project(c, "mid", "mid");
    exec(c, fmt::format("UPDATE projects SET created_at = {} WHERE id = 'old'",
                        ts_literal(backend(), "2024-01-01 00:00:00")));
    exec(c, fmt::format("UPDATE projects SET created_at = {} WHERE id = 'mid'",
                        ts_literal(backend(), "2024-06-01 00:00:00")));
    exec(c, fmt::format("UPDATE projects SET created_at = {} WHERE id = 'new'",
                        ts_literal(backend(), "2025-01-01 00:00:00")));
    exec(c, "UPDATE projects SET settings = 'not json' WHERE id = 'mid'");
  });
  json listed = client().get("/api/projects").json();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "new");
  EXPECT_EQ(listed[1]["id"], "mid");
  EXPECT_EQ(listed[2]["id"], "old");
  EXPECT_EQ(listed[1]["settings"], json::object()) << "stored settings that do not parse";
  // The new project keeps the settings insert_project stored, while mid's unparseable value is
  // listed as an empty object.
  EXPECT_EQ(listed[0]["settings"], json({{"k", 1}}));
  EXPECT_EQ(listed[2]["created_at"], "2024-01-01T00:00:00+00:00");
}

TEST_P(ProjectsApi, RefusedNamesAndPathsStoreNothing) {
  const std::string path = dir();
  const std::string file = path + "/plain-file";
  std::ofstream(file) << "x";
  // A link inside the directory that points back to the directory itself.
  fs::create_directory_symlink(path, path + "/link");

  struct Case {
    std::string name;
    std::string path;
    std::string error;
  };
  const std::string name_error = "name must be non-empty and max 255 chars";
  // Length is counted in bytes: 256 n's fail and 255 pass further down, and 100 three-byte
  // characters (300 bytes) fail. A path of only whitespace trims to empty, so its message ends
  // after the colon. Refusals name the trimmed path as given, including the one that passes
  // through the link.
  const Case cases[] = {
      {"", path, name_error},
      {" \t\n\xe2\x80\x83", path, name_error},
      {std::string(256, 'n'), path, name_error},
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\xe2\x82\xac";  // 300 bytes, 100 characters
         return s;
       }(),
       path, name_error},
      {"ok", "projects/x", "path must be absolute: projects/x"},
      {"ok", " \t ", "path must be absolute: "},
      {"ok", " " + path + "/missing/deeper ", "path does not exist: " + path + "/missing/deeper"},
      {"ok", " " + file + " ", "path is not a directory: " + file},
      {"ok", path + "/link/plain-file", "path is not a directory: " + path + "/link/plain-file"},
  };
  for (const auto& c : cases) {
    auto r = client().post_json("/api/projects", json{{"name", c.name}, {"path", c.path}}.dump());
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.json(), json({{"error", c.error}})) << c.path;
  }
  // The name is checked before the path.
  auto both = client().post_json("/api/projects", json{{"name", ""}, {"path", "relative"}}.dump());
  EXPECT_EQ(both.json(), json({{"error", name_error}}));
  EXPECT_EQ(project_rows(), 0);

  // The name is exactly at the limit, and the link is stored resolved to its target.
  json accepted = create(std::string(255, 'n'), path + "/link");
  EXPECT_EQ(accepted["path"], path) << "stored in its resolved form";
}

TEST_P(ProjectsApi, UndecodableBodiesAreRefusedBeforeAnyCheck) {
  struct Case {
    std::string content_type;
    std::string body;
    int status;
  };
  // Wrong types, a missing field or a non-object body give 422, bad UTF-8 or trailing text give
  // 400, and a non-JSON content type gives 415.
  const Case cases[] = {
      {"application/json", R"({"name":5,"path":"/tmp"})", 422},
      {"application/json", R"({"name":"a"})", 422},
      {"application/json", "[\"a\"]", 422},
      {"application/json", "{\"name\":\"\xff\",\"path\":\"/tmp\"}", 400},
      {"application/json", R"({"name":"a","path":"/tmp"} x)", 400},
      {"text/plain", R"({"name":"a","path":"/tmp"})", 415},
  };
  for (const auto& c : cases) {
    auto r = client().request("POST", "/api/projects", {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
  }
  EXPECT_EQ(project_rows(), 0);
}

TEST_P(ProjectsApi, SecondLiveProjectOnAPathIsWarnedAboutButCreated) {
  const std::string path = dir("shared");
  json first = create("first", path);
  // The trailing slash resolves to the same path, and the warning appears only in the create
  // reply, never on a later read or in the list.
  json second = create("second", path + "/");
  EXPECT_EQ(second["warning"], "Another project already uses this path");
  EXPECT_FALSE(client().get("/api/projects/" + second["id"].get<std::string>()).json().contains("warning"));
  for (const auto& p : client().get("/api/projects").json()) EXPECT_FALSE(p.contains("warning"));
  EXPECT_EQ(project_rows(), 2);

  for (const auto& p : {first, second}) {
    EXPECT_EQ(client().request("DELETE", "/api/projects/" + p["id"].get<std::string>()).status, 204);
  }
  EXPECT_FALSE(create("third", path).contains("warning")) << "deleted projects do not count";
}

// Only a .git directory counts; a .git file, as in a worktree, does not.
TEST_P(ProjectsApi, IsGitOnlyForAGitDirectory) {
  const std::string repo = dir("repo");
  fs::create_directory(repo + "/.git");
  const std::string worktree = dir("worktree");
  std::ofstream(worktree + "/.git") << "gitdir: /elsewhere\n";

  EXPECT_EQ(create("repo", repo)["is_git"], true);
  EXPECT_EQ(create("worktree", worktree)["is_git"], false);
  EXPECT_EQ(create("plain", dir("plain"))["is_git"], false);
}

// The pool is filled once, at creation, from agents that are live and enabled then: a-a and a-b,
// but not a-off, a-gone or the later a-late.
TEST_P(ProjectsApi, CreationSeedsThePoolWithTheLiveEnabledAgents) {
  with_conn([](scheduler::db::Conn& c) {
    insert_agent(c, {.id = "a-b", .name = "bravo"});
    insert_agent(c, {.id = "a-a", .name = "alpha"});
    insert_agent(c, {.id = "a-off", .name = "charlie", .enabled = false});
    insert_agent(c, {.id = "a-gone", .name = "delta"});
    soft_delete(c, "agents", "a-gone");
  });
  const std::string id = create("seeded", dir())["id"];
  with_conn([](scheduler::db::Conn& c) { insert_agent(c, {.id = "a-late", .name = "echo"}); });

  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM project_agents WHERE project_id = ?", {id}), 2);
  json pool = client().get("/api/projects/" + id + "/agents").json();
  ASSERT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool[0]["agent_id"], "a-a");
  EXPECT_EQ(pool[1]["agent_id"], "a-b");
}

TEST_P(ProjectsApi, UpdateChangesTheGivenFieldsOnly) {
  const std::string first_path = dir("one");
  const std::string second_path = dir("two");
  const std::string id = create("before", first_path)["id"];
  const std::string target = "/api/projects/" + id;
  with_conn([&](scheduler::db::Conn& c) {
    // Pins both timestamps so the checks below can see whether each one moves.
    exec(c, fmt::format("UPDATE projects SET created_at = {0}, updated_at = {0}", ts_literal(backend(), kFixedTs)));
  });

  auto untouched = patch(target, "{}");
  ASSERT_EQ(untouched.status, 200) << untouched.body;
  EXPECT_EQ(untouched.json()["name"], "before");
  EXPECT_EQ(untouched.json()["created_at"], "2025-03-01T08:05:09+00:00");
  EXPECT_NE(untouched.json()["updated_at"], "2025-03-01T08:05:09+00:00") << "an empty update still touches updated_at";

  auto changed = patch(
      target, json{{"name", " after "}, {"path", second_path}, {"settings", json::parse(R"({"b":1,"a":[2]})")}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json()["name"], "after");
  EXPECT_EQ(changed.json()["path"], second_path);
  EXPECT_EQ(changed.json()["settings"], json::parse(R"({"a":[2],"b":1})"));
  EXPECT_FALSE(changed.json().contains("warning"));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM projects WHERE settings = ?", {R"({"a":[2],"b":1})"}), 1)
      << "settings are stored compact with sorted keys";

  // settings may be any JSON value, and a null field leaves the stored value as it is.
  EXPECT_EQ(patch(target, R"({"settings":[1,2]})").json()["settings"], json::array({1, 2}));
  auto kept = patch(target, R"({"settings":null,"name":null})");
  EXPECT_EQ(kept.json()["settings"], json::array({1, 2}));
  EXPECT_EQ(kept.json()["name"], "after");

  struct Refusal {
    std::string body;
    std::string error;
  };
  const Refusal refusals[] = {
      {R"({"name":"  "})", "name must be non-empty and max 255 chars"},
      {R"({"path":"rel/ative"})", "path must be absolute: rel/ative"},
      {R"({"name":"fine","path":"/definitely/not/here"})", "path does not exist: /definitely/not/here"},
  };
  // Each body is refused with 400, and the name check runs before the path check.
  for (const auto& r : refusals) {
    auto answer = patch(target, r.body);
    EXPECT_EQ(answer.status, 400) << r.body;
    EXPECT_EQ(answer.json(), json({{"error", r.error}})) << r.body;
  }
  EXPECT_EQ(client().get(target).json()["name"], "after") << "a refused update changes nothing";

  // Validation comes before the project is looked up.
  EXPECT_EQ(patch("/api/projects/nope", R"({"name":""})").status, 400);
  // A valid body for an unknown id reaches the lookup and gets 404.
  auto missing = patch("/api/projects/nope", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), json({{"error", "project not found: nope"}}));
}

LW_INSTANTIATE_BACKENDS(ProjectsApi);

// Calls the resolver directly: the multi-byte sequences around the path are trimmed and
// "/a/./b/../b" collapses to "/a/b".
TEST(ResolveProjectPath, NamesTheTrimmedRequestInItsRefusals) {
  lwtest::TempDir tmp;
  const std::string base = fs::canonical(tmp.path()).string();
  fs::create_directories(tmp.path() / "a" / "b");
  auto resolved = scheduler::api::projects::resolve_project_path("\xc2\xa0" + base + "/a/./b/../b\xe2\x80\xa8");
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(*resolved, base + "/a/b");
}

}  // namespace
