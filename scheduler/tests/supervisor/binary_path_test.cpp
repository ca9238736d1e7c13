/*
 * Tests worker_binary_path_for, which takes the executable's path and returns "loomwright-worker"
 * beside it when that resolves to an existing file, even through a link, and
 * "./bin/loomwright-worker" otherwise. Each test gets a fresh directory from mkdtemp, removed in
 * TearDown.
 */
#include "supervisor/binary_path.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace scheduler::supervisor {
namespace {

namespace fs = std::filesystem;

class WorkerBinaryPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so tmpl holds the new path.
    char tmpl[] = "/tmp/lw-bin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The executable itself is never created; only its directory is used.
    exe_ = dir_ / "loomwright";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path exe_;
};

TEST_F(WorkerBinaryPathTest, PrefersTheProgramBesideTheExecutable) {
  { std::ofstream(dir_ / "loomwright-worker"); }
  EXPECT_EQ(worker_binary_path_for(exe_), dir_ / "loomwright-worker");
}

TEST_F(WorkerBinaryPathTest, FollowsALinkBesideTheExecutable) {
  { std::ofstream(dir_ / "real-worker"); }
  fs::create_symlink(dir_ / "real-worker", dir_ / "loomwright-worker");
  // The link's own path is returned, not its target.
  EXPECT_EQ(worker_binary_path_for(exe_), dir_ / "loomwright-worker");
}

TEST_F(WorkerBinaryPathTest, FallsBackWhenAbsentOrDangling) {
  EXPECT_EQ(worker_binary_path_for(exe_), fs::path("./bin/loomwright-worker"));
  // A dangling link counts as absent.
  fs::create_symlink(dir_ / "gone", dir_ / "loomwright-worker");
  EXPECT_EQ(worker_binary_path_for(exe_), fs::path("./bin/loomwright-worker"));
  EXPECT_EQ(worker_binary_path_for(std::nullopt), fs::path("./bin/loomwright-worker"));
}

TEST_F(WorkerBinaryPathTest, ExecutableWithoutDirectoryLooksInTheWorkingDirectory) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  { std::ofstream("loomwright-worker"); }
  const fs::path found = worker_binary_path_for(fs::path("loomwright"));
  // The working directory is restored before the check, so a failure cannot leave it changed for
  // later tests.
  fs::current_path(cwd);
  EXPECT_EQ(found, fs::path("./loomwright-worker"));
}

}  // namespace
}  // namespace scheduler::supervisor
