/*
 * Tests how the projects root and the execution and session directories under it follow
 * LOOMWRIGHT_PROJECTS_DIR and HOME, and how the private root is created and checked. ScopedVars
 * sets both variables for one case and puts back what the process had before when it goes out of
 * scope, so cases do not leak into each other. PrivateProjectsDirTest gives each test a fresh home
 * directory from mkdtemp and removes it afterwards. The checks on ensure_private_projects_dir
 * cover permissions, symbolic links, files in the way, writable directories and foreign owners.
 */
#include "common/storage_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace scheduler::common::paths {
namespace {

namespace fs = std::filesystem;

// Sets (or, for nothing, removes) the two variables for one case.
class ScopedVars {
 public:
  ScopedVars(std::optional<std::string> projects, std::optional<std::string> home) {
    save("LOOMWRIGHT_PROJECTS_DIR", projects);
    save("HOME", home);
  }
  // Restores each saved variable: a value that existed is set again, and one that was absent is
  // removed, so a setenv made inside the test is also undone.
  ~ScopedVars() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void save(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is read before it is overwritten; getenv returning null is stored as nullopt
    // so the destructor knows to unset rather than set.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(StoragePathsTest, DirectoriesFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> projects;
    std::optional<std::string> home;
    const char* root;
    const char* session;
  };
  // The cases show the order: a set projects variable wins even when empty, giving the relative
  // root "" and session "p/executions/e/sessions/s"; otherwise HOME gives
  // HOME/.loomwright/projects; a value that is not UTF-8 counts as unset, falling through to HOME
  // and then to /tmp.
  const Case cases[] = {
      {"projects variable", "/srv/lw", "/home/u", "/srv/lw", "/srv/lw/p/executions/e/sessions/s"},
      {"trailing separator", "/srv/lw/", std::nullopt, "/srv/lw/", "/srv/lw/p/executions/e/sessions/s"},
      {"home", std::nullopt, "/home/u", "/home/u/.loomwright/projects",
       "/home/u/.loomwright/projects/p/executions/e/sessions/s"},
      {"neither", std::nullopt, std::nullopt, "/tmp/.loomwright/projects",
       "/tmp/.loomwright/projects/p/executions/e/sessions/s"},
      {"empty projects variable", "", "/home/u", "", "p/executions/e/sessions/s"},
      {"empty home", std::nullopt, "", ".loomwright/projects", ".loomwright/projects/p/executions/e/sessions/s"},
      {"projects variable not UTF-8", "/srv/\xff", "/home/u", "/home/u/.loomwright/projects",
       "/home/u/.loomwright/projects/p/executions/e/sessions/s"},
      {"home not UTF-8", std::nullopt, "/home/\xc3", "/tmp/.loomwright/projects",
       "/tmp/.loomwright/projects/p/executions/e/sessions/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedVars vars(c.projects, c.home);
    EXPECT_EQ(projects_dir().string(), c.root);
    EXPECT_EQ(session_dir("p", "e", "s").string(), c.session);
    // A session lives two levels under its execution (execution/sessions/s), so stripping two
    // components must give execution_dir.
    EXPECT_EQ(execution_dir("p", "e"), session_dir("p", "e", "s").parent_path().parent_path());
  }
}

TEST(StoragePathsTest, ReadsTheVariableOnEveryCall) {
  ScopedVars vars("/a", std::nullopt);
  EXPECT_EQ(execution_dir("p", "e").string(), "/a/p/executions/e");
  ::setenv("LOOMWRIGHT_PROJECTS_DIR", "/b", 1);
  EXPECT_EQ(execution_dir("p", "e").string(), "/b/p/executions/e");
}

TEST(StoragePathsTest, ExplicitRootsAreNotTouched) {
  // The process id in the name keeps concurrent test processes from sharing the directory.
  const fs::path tmp = fs::temp_directory_path() / ("lw-paths-" + std::to_string(::getpid()));
  ScopedVars vars((tmp / "missing").string(), std::nullopt);
  auto root = ensure_projects_dir();
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(*root, tmp / "missing");
  // With the variable set, the root is returned as given and neither it nor its parent is created.
  EXPECT_FALSE(fs::exists(tmp));
}

class PrivateProjectsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/lw-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path home_;
};

TEST_F(PrivateProjectsDirTest, CreatesBothLevelsPrivately) {
  auto root = ensure_private_projects_dir(home_);
  ASSERT_TRUE(root.has_value()) << root.error();
  EXPECT_EQ(*root, home_ / ".loomwright" / "projects");
  for (const fs::path& dir : {home_ / ".loomwright", home_ / ".loomwright" / "projects"}) {
    struct stat st {};
    // lstat inspects the entry itself, so a symbolic link would show up as a link instead of as
    // its target.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    // The mask 077 selects every group and other permission bit; all must be clear.
    EXPECT_EQ(st.st_mode & 077, 0u) << dir;
  }
  // A second call finds them in place.
  EXPECT_TRUE(ensure_private_projects_dir(home_).has_value());
}

TEST_F(PrivateProjectsDirTest, RefusesSymbolicLinks) {
  fs::create_directory(home_ / "elsewhere");
  fs::create_directory_symlink(home_ / "elsewhere", home_ / ".loomwright");
  auto root = ensure_private_projects_dir(home_);
  ASSERT_FALSE(root.has_value());
  EXPECT_NE(root.error().find("symbolic link"), std::string::npos) << root.error();
  // Nothing may be created through the link: its target must stay without a projects directory.
  EXPECT_FALSE(fs::exists(home_ / "elsewhere" / "projects"));

  // The second half repeats the check one level down, with a real top directory and a link as
  // projects.
  fs::remove(home_ / ".loomwright");
  fs::create_directory(home_ / ".loomwright");
  fs::create_directory_symlink(home_ / "elsewhere", home_ / ".loomwright" / "projects");
  root = ensure_private_projects_dir(home_);
  ASSERT_FALSE(root.has_value());
  EXPECT_NE(root.error().find("symbolic link"), std::string::npos) << root.error();
}

TEST_F(PrivateProjectsDirTest, RefusesAFile) {
  { std::ofstream(home_ / ".loomwright"); }
  auto root = ensure_private_projects_dir(home_);
  ASSERT_FALSE(root.has_value());
  EXPECT_NE(root.error().find("not a directory"), std::string::npos) << root.error();
}

// Another user who may write to either level could plant directories that
// this user's sessions then work in.
TEST_F(PrivateProjectsDirTest, RefusesADirectoryOthersMayWriteTo) {
  for (const fs::path& loose : {home_ / ".loomwright", home_ / ".loomwright" / "projects"}) {
    SCOPED_TRACE(loose.string());
    // Each mode grants write to group or others; 01777 shows the sticky bit does not make a
    // world-writable directory acceptable.
    for (const ::mode_t mode : {0777, 0770, 0722, 01777}) {
      // Each round starts from freshly created private directories so only the one chmod differs.
      fs::remove_all(home_ / ".loomwright");
      ASSERT_TRUE(ensure_private_projects_dir(home_).has_value());
      ASSERT_EQ(::chmod(loose.c_str(), mode), 0);
      auto root = ensure_private_projects_dir(home_);
      ASSERT_FALSE(root.has_value()) << mode;
      EXPECT_NE(root.error().find(loose.string() + ": it is writable by other users"), std::string::npos)
          << root.error();
    }
    // Read and search rights for others take nothing from its owner.
    ASSERT_EQ(::chmod(loose.c_str(), 0755), 0);
    EXPECT_TRUE(ensure_private_projects_dir(home_).has_value());
  }
}

TEST_F(PrivateProjectsDirTest, RefusesADirectoryOfAnotherUser) {
  // Changing a directory's owner to another user needs root, so unprivileged runs skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a directory owned by another user";
  fs::create_directory(home_ / ".loomwright");
  ASSERT_EQ(::chown((home_ / ".loomwright").c_str(), 65534, 65534), 0);
  auto root = ensure_private_projects_dir(home_);
  ASSERT_FALSE(root.has_value());
  EXPECT_NE(root.error().find("owned by another user"), std::string::npos) << root.error();
}

}  // namespace
}  // namespace scheduler::common::paths
