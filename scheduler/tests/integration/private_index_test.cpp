// The real server's private copy of a session's index, against what a
// session can put into its git directory and worktree: an index of 127 MiB
// read by many diffs at once, a split index whose shared part is swapped
// while a diff runs, and new files whose names git refuses to record. On
// both backends.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/db.hpp"
#include "kit/files.hpp"
#include "kit/git_index.hpp"
#include "kit/http_client.hpp"
#include "kit/proc.hpp"
#include "kit/project_server.hpp"
#include "kit/shell.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using lwtest::sh;
using lwtest::write_file;

class PrivateIndex : public lwtest::ProjectServerTest {};

// A session stretches its index to 127 MiB (a sparse file: it costs the
// session no disk). Sixteen diffs at once are all answered with git's verdict
// on it, and the server's peak memory grows by far less than one copy per
// diff would take. An index past the bound is refused with the reason.
TEST_P(PrivateIndex, AHugeIndexCostsTheServerLittleMemory) {
  ASSERT_NO_FATAL_FAILURE(start(bin_first_on_path()));
  const auto [session, wt] = session_on_branch("huge");
  ASSERT_FALSE(HasFailure());
  write_file(wt / "a.txt", "two\n");
  const fs::path index = git_dir_of(wt) / "index";
  // Past the entries git reads extensions, and the index's old checksum now
  // stands where the first would: zeroed, it names none, so git finds the
  // stretched index corrupt every time (a checksum that began with a capital
  // letter would be skipped as an optional extension, and the index read).
  std::string content = lwtest::read_file(index);
  ASSERT_GT(content.size(), 20u);
  std::fill(content.end() - 20, content.end(), '\0');
  write_file(index, content);
  fs::resize_file(index, std::uintmax_t{127} << 20);

  const std::uint64_t before = lwtest::peak_memory(server_->pid());
  const auto answers = get_at_once("/api/sessions/" + session + "/worktree/diff", 16);
  const std::uint64_t after = lwtest::peak_memory(server_->pid());
  std::cout << "server peak memory: " << before / 1024 << " kB before, " << after / 1024 << " kB after\n";

  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << "a diff was not answered";
    EXPECT_EQ(answer->status, 400) << answer->body;
    EXPECT_NE(answer->body.find("index file corrupt"), std::string::npos) << answer->body;
  }
  EXPECT_LT(after - before, std::uint64_t{256} << 20) << "peak memory before " << before << " after " << after;
  std::uintmax_t left = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root_ / "tmp")) {
    if (entry.is_regular_file()) left += entry.file_size();
  }
  EXPECT_EQ(left, 0u) << "the private copies stay behind";

  fs::resize_file(index, (std::uintmax_t{128} << 20) + 1);
  auto past = client_->get("/api/sessions/" + session + "/worktree/diff");
  EXPECT_EQ(past.status, 409) << past.body;
  EXPECT_NE(past.body.find("cannot copy the index: " + index.string() + " is larger than 134217728 bytes"),
            std::string::npos)
      << past.body;
}

// The session splits its index: the index then names a shared part in the
// session's git directory. That part is swapped for one that names a file
// outside the worktree (with the id the index expects) at a chosen moment of
// a diff: before the request, or as the first, second or third git diff of
// the request starts. No answer names the outside file or shows its content.
TEST_P(PrivateIndex, ASplitIndexIsReadOnlyAsTheServerCopiedIt) {
  // A git that, when told to, swaps the shared part as its n-th diff starts.
  const fs::path marks = root_ / "marks";
  fs::create_directories(marks);
  const fs::path wrapper = root_ / "bin" / "git";
  write_file(wrapper, fmt::format("#!/bin/sh\n"
                                  "for a in \"$@\"; do\n"
                                  "  if [ \"$a\" = diff ] && [ -f {0}/at ]; then\n"
                                  "    n=$(( $(cat {0}/count 2>/dev/null || echo 0) + 1 )); echo $n > {0}/count\n"
                                  "    if [ $n = $(cat {0}/at) ]; then cp {0}/hostile \"$(cat {0}/shared)\"; fi\n"
                                  "    break\n"
                                  "  fi\n"
                                  "done\n"
                                  "exec {1} \"$@\"\n",
                                  marks.string(), real_git()));
  fs::permissions(wrapper, fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(start(bin_first_on_path()));
  const auto [session, wt] = session_on_branch("split");
  ASSERT_FALSE(HasFailure());
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret.txt", "TOPSECRET\n");
  write_file(wt / "a.txt", "two\n");

  // What the session does: split its index, then put a shared part of its
  // own making in place, with the id of the real one at its end.
  sh(fmt::format("git -C {} update-index --split-index", wt.string()));
  const fs::path git_dir = git_dir_of(wt);
  fs::path shared;
  for (const auto& entry : fs::directory_iterator(git_dir)) {
    if (entry.path().filename().string().starts_with("sharedindex.")) shared = entry.path();
  }
  ASSERT_FALSE(shared.empty()) << "git did not split the index";
  write_file(marks / "shared", shared.string());
  const std::string benign = lwtest::read_file(shared);
  const std::string relative = (outside / "secret.txt").lexically_relative(wt).string();
  std::vector<lwtest::IndexEntry> entries = lwtest::index_entries(wt);
  entries.push_back({0100644, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391", relative});
  lwtest::write_index(marks / "hostile", entries);
  std::string hostile = lwtest::read_file(marks / "hostile");
  hostile.replace(hostile.size() - 20, 20, benign.substr(benign.size() - 20));
  write_file(marks / "hostile", hostile);
  fs::copy_file(marks / "hostile", shared, fs::copy_options::overwrite_existing);
  ASSERT_NE(sh(fmt::format("git -C {} ls-files", wt.string())).find("../"), std::string::npos)
      << "the case is not armed: git does not read the swapped part";

  for (const int at : {0, 1, 2, 3}) {
    SCOPED_TRACE(fmt::format("swapped at diff {}", at));
    write_file(shared, at == 0 ? hostile : benign);
    fs::remove(marks / "count");
    write_file(marks / "at", std::to_string(at));

    auto r = client_->get("/api/sessions/" + session + "/worktree/diff");

    fs::remove(marks / "at");
    EXPECT_EQ(lwtest::read_file(shared), hostile) << "the swap did not happen";
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("secret.txt"), std::string::npos) << r.body;
    const json d = r.json();
    std::vector<std::string> paths;
    for (const json& f : d["files"]) paths.push_back(f["path"]);
    EXPECT_EQ(paths, std::vector<std::string>{"a.txt"}) << r.body;
    EXPECT_NE(d.value("patch", "").find("+two"), std::string::npos) << r.body;
  }
}

// New files whose names git refuses to record (a file system could take them
// for ".git") are listed with the reason; names that only look like them are
// shown as git shows any new file.
TEST_P(PrivateIndex, NewFilesGitRefusesAreListedWithTheReason) {
  ASSERT_NO_FATAL_FAILURE(start(bin_first_on_path()));
  const auto [session, wt] = session_on_branch("names");
  ASSERT_FALSE(HasFailure());
  for (const char* name : {".git.", ".git ", ".GIT", "GIT~1", "dir\\.git", "git~10", ".gitx", "ok.txt"}) {
    write_file(wt / name, "content\n");
  }
  fs::create_directories(wt / ".Git");
  write_file(wt / ".Git" / "inside.txt", "content\n");
  fs::create_symlink("ok.txt", wt / ".gitmodules");

  const std::string note = "a name git refuses to record (a file system may take it for .git); left out of the diff";
  const std::map<std::string, json> expected = {
      {".git.", {{"path", ".git."}, {"status", "A"}, {"insertions", 0}, {"deletions", 0}, {"note", note}}},
      {".git ", {{"path", ".git "}, {"status", "A"}, {"insertions", 0}, {"deletions", 0}, {"note", note}}},
      {".GIT", {{"path", ".GIT"}, {"status", "A"}, {"insertions", 0}, {"deletions", 0}, {"note", note}}},
      {"GIT~1", {{"path", "GIT~1"}, {"status", "A"}, {"insertions", 0}, {"deletions", 0}, {"note", note}}},
      {"\"dir\\\\.git\"",
       {{"path", "\"dir\\\\.git\""}, {"status", "A"}, {"insertions", 0}, {"deletions", 0}, {"note", note}}},
      {".Git/inside.txt",
       {{"path", ".Git/inside.txt"}, {"status", "A"}, {"insertions", 0}, {"deletions", 0}, {"note", note}}},
      {".gitmodules", {{"path", ".gitmodules"}, {"status", "A"}, {"insertions", 0}, {"deletions", 0}, {"note", note}}},
      {"git~10", {{"path", "git~10"}, {"status", "A"}, {"insertions", 1}, {"deletions", 0}}},
      {".gitx", {{"path", ".gitx"}, {"status", "A"}, {"insertions", 1}, {"deletions", 0}}},
      {"ok.txt", {{"path", "ok.txt"}, {"status", "A"}, {"insertions", 1}, {"deletions", 0}}},
  };
  for (const char* query : {"", "?stat=true"}) {
    SCOPED_TRACE(query);
    auto r = client_->get("/api/sessions/" + session + "/worktree/diff" + query);

    ASSERT_EQ(r.status, 200) << r.body;
    const json d = r.json();
    std::map<std::string, json> files;
    for (const json& f : d["files"]) files[f["path"]] = f;
    EXPECT_EQ(files, expected) << r.body;
    EXPECT_EQ(d["summary"]["files_changed"], expected.size());
  }
}

// A file changed within the second its index entry was written (same size,
// same times as far as the entry can tell) is "racily clean": git looks at
// its content only because the index is no older than the entry. The
// server's private copy keeps the index's time, so the change shows.
TEST_P(PrivateIndex, AChangeWithinTheSecondOfItsEntryShows) {
  ASSERT_NO_FATAL_FAILURE(start(bin_first_on_path()));
  const auto [session, wt] = session_on_branch("racy");
  ASSERT_FALSE(HasFailure());
  const std::string file = (wt / "a.txt").string();
  const std::string stamp = "@1600000000";
  // Staged and changed again in one second, so that the entry's change time
  // matches the file's; tried again should the second turn meanwhile.
  bool armed = false;
  for (int attempt = 0; attempt < 20 && !armed; ++attempt) {
    const std::time_t start = std::time(nullptr);
    sh(fmt::format("printf 'one\\n' > {0} && touch -d {1} {0} && git -C {2} add a.txt && "
                   "printf 'bbb\\n' > {0} && touch -d {1} {0}",
                   file, stamp, wt.string()));
    armed = std::time(nullptr) == start;
  }
  ASSERT_TRUE(armed) << "could not stage and change the file within one second";
  const fs::path index = git_dir_of(wt) / "index";
  sh(fmt::format("touch -d {} {}", stamp, index.string()));
  // Armed: git sees the change through the index as it is, and would miss
  // it through a copy that looks newer than its entries.
  ASSERT_NE(sh(fmt::format("git -C {} diff --name-only", wt.string())).find("a.txt"), std::string::npos);
  const fs::path newer = root_ / "newer-index";
  fs::copy_file(index, newer);
  ASSERT_EQ(sh(fmt::format("GIT_INDEX_FILE={} git -C {} diff --name-only", newer.string(), wt.string())), "")
      << "the case is not armed: git reads the copy's entries again anyway";

  for (const char* query : {"", "?stat=true"}) {
    SCOPED_TRACE(query);
    auto r = client_->get("/api/sessions/" + session + "/worktree/diff" + query);

    ASSERT_EQ(r.status, 200) << r.body;
    const json d = r.json();
    ASSERT_EQ(d["files"].size(), 1u) << r.body;
    EXPECT_EQ(d["files"][0]["path"], "a.txt") << r.body;
  }
  auto r = client_->get("/api/sessions/" + session + "/worktree/diff");
  EXPECT_NE(r.json().value("patch", "").find("+bbb"), std::string::npos) << r.body;
}

LW_INSTANTIATE_BACKENDS(PrivateIndex);

}  // namespace
