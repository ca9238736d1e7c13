#pragma once

// Rows and repositories for the tests of execution creation and the
// executions API: sessions written by hand (with their place in the tree and
// a creation time), and throw-away git repositories.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "db/catalogue_fixtures.hpp"
#include "db/conn.hpp"
#include "services/worktree.hpp"

namespace lwtest::executions {

using scheduler::db::Conn;
using scheduler::db::DbBackend;

struct SessionFields {
  std::string id;
  std::string execution_id;
  std::optional<std::string> parent;
  std::string agent_id;
  std::string slug;
  std::string status = "working";
  std::string created_at = "2025-03-01 08:05:09";  // UTC, whole seconds
};

inline void insert_session(Conn& c, const SessionFields& s) {
  const std::string ts = catalogue::ts_literal(c.backend(), s.created_at);
  catalogue::exec(c,
                  "INSERT INTO sessions (id, execution_id, parent_session_id, agent_id, status, slug, created_at, "
                  "updated_at, last_progress_at) VALUES (?, ?, ?, ?, ?, ?, " +
                      ts + ", " + ts + ", " + ts + ")",
                  {s.id, s.execution_id, s.parent, s.agent_id, s.status, s.slug});
}

// Runs git in `dir`; the test fails when git does.
inline std::string git(const std::filesystem::path& dir, std::initializer_list<std::string_view> args) {
  auto out = scheduler::worktree::run_git(dir.string(), args);
  EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message());
  return out ? out->stdout_text : std::string();
}

// A repository at `dir` (created) with one empty commit; returns its HEAD.
inline std::string make_repository(const std::filesystem::path& dir, bool with_commit = true) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q"});
  if (!with_commit) return {};
  git(dir, {"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m", "init"});
  std::string head = git(dir, {"rev-parse", "HEAD"});
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
  return head;
}

}  // namespace lwtest::executions
