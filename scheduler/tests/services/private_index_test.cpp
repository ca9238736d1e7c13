#include "services/private_index.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kit/shell.hpp"
#include "kit/temp_dir.hpp"

namespace scheduler::worktree::private_index {
namespace {

namespace fs = std::filesystem;

// The names of `names` that git enters into an index as files (or links),
// asked of git itself: it leaves the others out with a warning.
std::set<std::string> recorded_by_git(const fs::path& dir, const std::vector<std::string>& names, bool links) {
  const fs::path list = dir / "list";
  {
    std::ofstream out(list, std::ios::binary);
    for (const std::string& name : names) {
      out << (links ? "120000" : "100644") << " e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\t" << name << '\0';
    }
  }
  const fs::path index = dir / (links ? "links" : "files");
  lwtest::sh(fmt::format("cd '{0}' && GIT_INDEX_FILE='{1}' git update-index --add -z --index-info < '{2}' 2>/dev/null",
                         dir.string(), index.string(), list.string()));
  std::set<std::string> recorded;
  std::istringstream listed(
      lwtest::sh(fmt::format("cd '{}' && GIT_INDEX_FILE='{}' git ls-files -z", dir.string(), index.string())));
  for (std::string name; std::getline(listed, name, '\0');) recorded.insert(name);
  return recorded;
}

// The rule agrees with git's own, name for name, on the names that a file
// system may take for ".git" or ".gitmodules" and on many look-alikes put
// together from their pieces.
TEST(PrivateIndex, TheNameRuleIsGits) {
  lwtest::TempDir temp;
  lwtest::sh(fmt::format("git init -q '{}'", temp.path().string()));
  std::vector<std::string> names = {
      ".git.", ".git ", ".GIT", "GIT~1", "git~1", "git~1. .", ".git::$INDEX_ALLOCATION", "a/.Git/b", "x\\.git",
      "\\.git", "a\\git~1\\b", ".gitmodules", ".GitModules . ", "gitmod~1", "GI7EBA~1", "gi7eba~9", "gi7eb~12",
      ".git~1", "git~10", ".gitx", "ok", "a/b/c", ".hidden", "..x", "x..", "a/./b", "a/../b", "a//b", "a/",
      ".gitmodules/x", ".git:x", "git~1:x", ".\xc3\xa9git", "dir/.git ./f"};
  // Pieces of the names git cares about, put together at random (seeded:
  // every run tries the same names).
  const std::vector<std::string> pieces = {".", "..", ".git", "GIT", "git", "~1", "~4", "~9", "~", " ", ":", "/",
                                           "\\", "modules", "gitmod", "gi7eba", "x", "1", "é"};
  std::mt19937 random(44);
  while (names.size() < 3000) {
    std::string name;
    const int parts = 1 + static_cast<int>(random() % 5);
    for (int i = 0; i < parts; ++i) name += pieces[random() % pieces.size()];
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // Each below a directory of its own: git would let a later name replace an
  // earlier one that is a directory of it. Every component is judged alike.
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = fmt::format("n{}/{}", i, names[i]);

  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "links" : "files");
    const std::set<std::string> by_git = recorded_by_git(temp.path(), names, links);
    std::size_t refused = 0;
    for (const std::string& name : names) {
      const bool kept = by_git.contains(name);
      if (!kept) ++refused;
      EXPECT_EQ(git_records_name(name, links), kept) << '"' << name << '"';
    }
    EXPECT_GT(refused, 100u) << "too few refused names to show anything";
  }
}

}  // namespace
}  // namespace scheduler::worktree::private_index
