#include "supervisor/worker_record.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/capture.hpp"
#include "kit/temp_dir.hpp"
#include "kit/wait.hpp"

extern char** environ;

namespace scheduler::supervisor {
namespace {

namespace fs = std::filesystem;

// A process that runs until it is killed; reaped by the fixture.
pid_t start_sleeper() {
  pid_t pid = 0;
  char sleep[] = "sleep";
  char forever[] = "1000";
  char* argv[] = {sleep, forever, nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return 0;
  return pid;
}

// Waits until `pid` has ended; the limit only keeps a fault from hanging the test.
bool ends(pid_t pid) {
  return lwtest::eventually([pid] { return !running_process(pid); });
}

class WorkerRecordTest : public ::testing::Test {
 protected:
  ~WorkerRecordTest() override {
    for (pid_t pid : sleepers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  pid_t sleeper() {
    const pid_t pid = start_sleeper();
    EXPECT_GT(pid, 0);
    sleepers_.push_back(pid);
    return pid;
  }

  // A server that records `workers` for `key`, then ends without clearing
  // its record, as a killed server does.
  void record_by_an_ended_server(const std::string& key, const std::vector<pid_t>& workers) {
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      auto record = WorkerRecord::create(key, dir_.path());
      if (!record) ::_exit(1);
      for (pid_t worker : workers) record->add(worker);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::size_t records() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_.path())) ++count;
    return count;
  }

  lwtest::TempDir dir_;
  std::vector<pid_t> sleepers_;
};

TEST_F(WorkerRecordTest, OnlyWorkersOfEndedServersOnTheSameDatabaseAreKilled) {
  const pid_t left_behind = sleeper();
  const pid_t other_database = sleeper();
  const pid_t running_server = sleeper();
  record_by_an_ended_server("sqlite:1:2", {left_behind});
  record_by_an_ended_server("postgres://db.example/other", {other_database});
  // This test process stands for a server that still runs.
  auto ours = WorkerRecord::create("sqlite:1:2", dir_.path());
  ASSERT_TRUE(ours);
  ours->add(running_server);
  ASSERT_EQ(records(), 3u);

  stop_leftover_workers("sqlite:1:2", dir_.path());

  EXPECT_TRUE(ends(left_behind));
  EXPECT_TRUE(running_process(other_database));
  EXPECT_TRUE(running_process(running_server));
  // The ended server's record is gone; the other two stay.
  EXPECT_EQ(records(), 2u);
  // With its worker gone, nobody needs the other database's record.
  ::kill(other_database, SIGKILL);
  ASSERT_TRUE(ends(other_database));
  stop_leftover_workers("sqlite:1:2", dir_.path());
  EXPECT_EQ(records(), 1u);
  EXPECT_TRUE(fs::exists(ours->path()));

  // Once its workers are stopped a server removes its record.
  ours->clear();
  EXPECT_FALSE(fs::exists(ours->path()));
  stop_leftover_workers("sqlite:1:2", dir_.path());
  EXPECT_TRUE(running_process(running_server));
}

// Whatever another user could have written is no order to kill: a record
// that is not this user's own, or that others may write to, is passed over,
// and so is a whole directory that others may write to.
TEST_F(WorkerRecordTest, RecordsAnotherUserCouldHaveWrittenKillNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;  // applied to the ended server's record
    bool needs_root;
  };
  const Case cases[] = {
      {"writable by everyone", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0666), 0); }, false},
      {"writable by the group", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0620), 0); }, false},
      {"owned by another user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.needs_root && ::geteuid() != 0) {
      std::cout << "skipped \"" << k.name << "\": needs root to give a file to another user\n";
      continue;
    }
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove(entry.path());
    const pid_t victim = sleeper();
    record_by_an_ended_server("sqlite:1:2", {victim});
    ASSERT_EQ(records(), 1u);
    k.plant(fs::directory_iterator(dir_.path())->path());

    const std::string log = lwtest::capture_stdout([&] { stop_leftover_workers("sqlite:1:2", dir_.path()); });

    EXPECT_TRUE(running_process(victim));
    EXPECT_EQ(records(), 1u);
    EXPECT_NE(log.find("Ignoring the worker record"), std::string::npos) << log;
  }
}

TEST_F(WorkerRecordTest, ADirectoryOthersMayWriteToIsRefused) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> runtime = saved ? std::optional<std::string>(saved) : std::nullopt;
  ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1), 0);
  const fs::path records_dir = dir_.path() / ("loomwright-" + std::to_string(::geteuid()));
  ASSERT_TRUE(record_directory().has_value());
  const pid_t victim = sleeper();
  {
    // Recorded as a server would, in a directory that was private then.
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      auto record = WorkerRecord::create("sqlite:1:2");
      if (!record) ::_exit(1);
      record->add(victim);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ASSERT_EQ(::chmod(records_dir.c_str(), 0777), 0);

  auto refused = record_directory();
  std::string log = lwtest::capture_stdout([&] { stop_leftover_workers("sqlite:1:2"); });
  const bool created = WorkerRecord::create("sqlite:1:2") != nullptr;

  if (runtime) {
    ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find(records_dir.string()), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("writable by other users"), std::string::npos) << refused.error();
  EXPECT_NE(log.find("writable by other users"), std::string::npos) << log;
  EXPECT_TRUE(running_process(victim));
  EXPECT_FALSE(created);
}

// A server starting meanwhile reads the record whole or not at all: the file
// is replaced, never rewritten in place.
TEST_F(WorkerRecordTest, ARecordIsPutInPlaceWhole) {
  const std::string key = "sqlite:1:2";
  auto first = WorkerRecord::create(key, dir_.path());
  ASSERT_TRUE(first);
  const fs::path path = first->path();
  first->add(sleeper());
  // A reader that opened the record just before the next record took its place.
  std::ifstream reader(path, std::ios::binary);
  first.reset();  // a server that ended without clearing, and the next with its id
  auto next = WorkerRecord::create(key, dir_.path());
  ASSERT_TRUE(next);
  ASSERT_EQ(next->path(), path);

  const std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_NE(seen.find("\nworker "), std::string::npos) << seen;
  std::ifstream now(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(now)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("boot ")) << text;
  EXPECT_EQ(text.find("\nworker "), std::string::npos) << text;
  // Nothing but the record itself is left in the directory.
  EXPECT_EQ(records(), 1u);
}

}  // namespace
}  // namespace scheduler::supervisor
