// `--setup [--status]`: what it checks, what it reports, and that --status
// changes nothing.

#include "worker/setup.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Sets a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Saves any prior value so the destructor can put it back; if the variable was unset, old_
    // stays empty.
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist before, so it is removed instead of being set
    // to an empty string.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer without copying it, so the name must outlive this object, as a
  // string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Setup, ReadyWhenGitIsFoundAndTheWorkDirectoryIsWritable) {
  lwtest::TempDir dir;
  const fs::path projects = dir.path() / "projects";
  ScopedEnv projects_env("LOOMWRIGHT_PROJECTS_DIR", projects.string());

  std::ostringstream status;
  EXPECT_EQ(worker::run_setup(/*status_only=*/true, status), 0) << status.str();
  // The status-only run must report the directory as still to be created while leaving the disk
  // untouched.
  EXPECT_NE(status.str().find("(will be created)"), std::string::npos) << status.str();
  EXPECT_FALSE(fs::exists(projects)) << "--status must change nothing";

  std::ostringstream setup;
  EXPECT_EQ(worker::run_setup(/*status_only=*/false, setup), 0) << setup.str();
  EXPECT_TRUE(fs::is_directory(projects));
  EXPECT_NE(setup.str().find("ready to run agents"), std::string::npos);
}

TEST(Setup, NotReadyWithoutGitOrAWritableDirectory) {
  lwtest::TempDir dir;
  const fs::path file = dir.path() / "a-file";
  std::ofstream(file) << "x";
  // PATH names a directory that was never made, leaving no git to find.
  ScopedEnv path_env("PATH", (dir.path() / "empty-bin").string());
  // A path under a regular file can be neither created nor written.
  ScopedEnv projects_env("LOOMWRIGHT_PROJECTS_DIR", (file / "projects").string());

  // The test relies on the check order: git first, then work directory.
  const auto checks = worker::run_setup_checks(/*status_only=*/true);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].name, "git");
  EXPECT_FALSE(checks[0].ok);
  EXPECT_EQ(checks[1].name, "work directory");
  EXPECT_FALSE(checks[1].ok) << checks[1].detail;

  std::ostringstream out;
  EXPECT_EQ(worker::run_setup(/*status_only=*/false, out), 1);
  EXPECT_NE(out.str().find("missing git"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("not ready to run agents"), std::string::npos);
}

}  // namespace
