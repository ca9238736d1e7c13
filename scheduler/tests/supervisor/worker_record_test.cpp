#include "supervisor/worker_record.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/temp_dir.hpp"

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

// Polls until `pid` has ended; the limit only keeps a fault from hanging the test.
bool ends(pid_t pid) {
  for (int attempt = 0; attempt < 600 && running_process(pid); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !running_process(pid);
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

}  // namespace
}  // namespace scheduler::supervisor
