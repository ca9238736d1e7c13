// What a read of a session's worktree may cost the real server, whatever the
// session's agent writes into its checkout and git directories: a HEAD with a
// huge tail (the memory of git), a thousand worktree registrations whose
// paths take long to resolve (the time of a request and of the stop), and a
// new folder of sixty thousand files (the listing). On both backends.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/db.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/proc.hpp"
#include "kit/process.hpp"
#include "kit/project_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using lwtest::peak_memory;
using lwtest::proc_text;
using lwtest::status_bytes;
using lwtest::write_file;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The parent and the command name of a process, from its stat line.
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  const std::size_t open = stat.find('(');
  const std::size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  return std::pair<pid_t, std::string>(static_cast<pid_t>(std::atol(stat.c_str() + close + 4)),
                                       stat.substr(open + 1, close - open - 1));
}

// The CPU time a process has used, in clock ticks.
std::uint64_t cpu_ticks(pid_t pid) {
  const std::string stat = proc_text(pid, "stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  std::uint64_t ticks = 0;
  for (int i = 0; i < 13 && fields >> field; ++i) {
    if (i == 11 || i == 12) ticks += std::stoull(field);  // utime, stime
  }
  return ticks;
}

// Watches the git processes that run below `server` while it lives, and
// keeps the highest peak memory seen and the data limit of each.
class GitWatch {
 public:
  explicit GitWatch(pid_t server) : server_(server), thread_([this] { run(); }) {}
  ~GitWatch() { finish(); }

  void finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::uint64_t highest_peak() const { return highest_peak_; }
  std::size_t seen() const { return limits_.size(); }
  // The "Max data size" lines of the git processes seen, by process.
  const std::map<pid_t, std::string>& limits() const { return limits_; }

 private:
  bool below_server(pid_t pid) const {
    for (int depth = 0; depth < 4; ++depth) {
      auto up = parent_and_name(pid);
      if (!up) return false;
      if (up->first == server_) return true;
      pid = up->first;
    }
    return false;
  }

  void run() {
    while (!done_) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
        auto me = parent_and_name(pid);
        if (!me || me->second != "git" || !below_server(pid)) continue;
        if (auto peak = status_bytes(pid, "VmHWM")) highest_peak_ = std::max<std::uint64_t>(highest_peak_, *peak);
        if (!limits_.contains(pid)) {
          std::istringstream lines(proc_text(pid, "limits"));
          std::string line;
          while (std::getline(lines, line)) {
            if (line.starts_with("Max data size")) limits_[pid] = line;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const pid_t server_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> highest_peak_{0};
  std::map<pid_t, std::string> limits_;  // read after finish()
  std::thread thread_;
};

class GitLimits : public lwtest::ProjectServerTest {
 protected:
  // The git directory that the project's repository registered for `worktree`.
  fs::path registration_of(const fs::path& worktree) const {
    return session_repo() / ".git" / "worktrees" / worktree.filename();
  }

  // A request, and how long its answer took.
  std::pair<lwtest::HttpResponse, Clock::duration> timed_get(const std::string& target) {
    const auto began = Clock::now();
    auto r = client_->get(target);
    return {std::move(r), Clock::now() - began};
  }
};

// A HEAD that names a branch and then runs on for 2 GiB (a sparse file, which
// costs the agent no disk) is read whole by every git that resolves HEAD.
// Each run is held to its memory limit: no git passes 1 GiB, the worktree's
// routes answer, and a diff against HEAD names the limit it ran out of.
TEST_P(GitLimits, AHugeHeadCannotMakeGitTakeTheMachinesMemory) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto [session, worktree] = session_on_branch("huge-head");
  ASSERT_FALSE(worktree.empty());
  write_file(worktree / "a.txt", "one and two\n");
  const fs::path head = registration_of(worktree) / "HEAD";
  ASSERT_TRUE(fs::exists(head));
  write_file(head, "ref: refs/heads/weftmark/huge-head\n");
  fs::resize_file(head, 2 * kGiB);

  const std::string base = "/api/sessions/" + session + "/worktree";
  GitWatch watch(server_->pid());
  auto [info, info_took] = timed_get(base);
  auto [diff, diff_took] = timed_get(base + "/diff");
  auto [stat, stat_took] = timed_get(base + "/diff?stat=true");
  auto [against_head, against_head_took] = timed_get(base + "/diff?base=HEAD");
  watch.finish();

  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json().value("exists", false), true) << info.body;
  EXPECT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(stat.status, 200) << stat.body;
  if (diff.status == 200) {
    EXPECT_EQ(diff.json()["summary"]["files_changed"], 1) << diff.body;
  }
  EXPECT_EQ(against_head.status, 500) << against_head.body;
  EXPECT_EQ(against_head.json().value("error", ""),
            fmt::format("git ran out of its memory limit of {} bytes", kGiB))
      << against_head.body;
  for (auto took : {info_took, diff_took, stat_took, against_head_took}) {
    EXPECT_LT(took, std::chrono::seconds(30));  // a hang guard
  }

  EXPECT_GT(watch.seen(), 0u) << "no git run was seen";
  EXPECT_LT(watch.highest_peak(), kGiB) << "peak memory of a git run: " << watch.highest_peak() / kMiB << " MiB";
  for (const auto& [pid, line] : watch.limits()) {
    EXPECT_NE(line.find(std::to_string(kGiB)), std::string::npos) << "git " << pid << ": " << line;
  }
  std::cout << "highest peak memory of a git run: " << watch.highest_peak() / kMiB << " MiB; "
            << "answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(info_took).count() << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(diff_took).count() << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(stat_took).count() << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(against_head_took).count() << " ms\n";
}

// When the registration named after a checkout no longer names it, the
// server looks through the project's other registrations. A thousand of
// them, each naming a path that takes long to resolve one component at a
// time (links that expand to hundreds of components), neither hold a request
// for long nor the server's stop.
TEST_P(GitLimits, AWalkOfManyWorktreeRegistrationsIsBoundedAndEndsWithTheStop) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto [session, worktree] = session_on_branch("walked");
  ASSERT_FALSE(worktree.empty());
  const fs::path registrations = session_repo() / ".git" / "worktrees";
  write_file(registration_of(worktree) / "gitdir", (root_ / "elsewhere" / ".git").string() + "\n");

  // A chain of 400 directories and a link that runs down it and back up.
  const fs::path maze = root_ / "maze";
  std::string down, up;
  for (int i = 0; i < 400; ++i) {
    down += "a/";
    up += "../";
  }
  fs::create_directories(maze / down);
  fs::create_symlink(down + up, maze / "s");
  std::string slow = maze.string();
  for (int i = 0; i < 39; ++i) slow += "/s";
  slow += "/.git\n";
  for (int i = 0; i < 1000; ++i) {
    const fs::path entry = registrations / fmt::format("e{:04}", i);
    fs::create_directories(entry);
    write_file(entry / "gitdir", slow);
  }

  const std::string base = "/api/sessions/" + session + "/worktree";
  auto [diff, diff_took] = timed_get(base + "/diff");
  EXPECT_EQ(diff.status, 409) << diff.body;
  EXPECT_EQ(diff.json().value("error", ""), "the worktree is not registered in the project's repository")
      << diff.body;
  EXPECT_LT(diff_took, std::chrono::seconds(15));  // a hang guard
  auto [info, info_took] = timed_get(base);
  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_LT(info_took, std::chrono::seconds(15));

  // Diffs under way, well into their walks (the server is busy resolving
  // paths), when the server is told to stop.
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([port = port_, target = base + "/diff"] {
      try {
        lwtest::HttpClient own("127.0.0.1", port);
        (void)own.get(target);
      } catch (const std::exception&) {
        // The stop may close the connection before an answer.
      }
    });
  }
  const std::uint64_t ticks_before = cpu_ticks(server_->pid());
  const long per_second = ::sysconf(_SC_CLK_TCK);
  const auto busy_deadline = Clock::now() + std::chrono::seconds(30);
  while (cpu_ticks(server_->pid()) < ticks_before + static_cast<std::uint64_t>(per_second / 5) &&
         Clock::now() < busy_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  client_.reset();
  const auto stopping = Clock::now();
  server_->signal(SIGTERM);
  auto exit = server_->wait(std::chrono::seconds(60));
  const auto stop_took = Clock::now() - stopping;
  for (auto& caller : callers) caller.join();
  ASSERT_TRUE(exit) << "the server did not stop";
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
  EXPECT_LT(stop_took, std::chrono::seconds(15));  // a hang guard
  server_.reset();
  std::cout << "diff answered in " << std::chrono::duration_cast<std::chrono::milliseconds>(diff_took).count()
            << " ms, worktree info in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(info_took).count()
            << " ms; the server stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()
            << " ms after SIGTERM\n";
}

// Sixty thousand new empty files under paths of about 150 characters, as an
// unignored dependency folder has them: a listing of about 9 MB. The diff,
// with and without its stat, is answered with its file list (200, or the 413
// of a diff too large to send), and the server's memory stays bounded.
TEST_P(GitLimits, ALargeNewFolderIsAnsweredWithBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto [session, worktree] = session_on_branch("big-folder");
  ASSERT_FALSE(worktree.empty());
  constexpr int kFiles = 60'000;
  const std::string padding(90, 'p');
  for (int d = 0; d < kFiles / 100; ++d) {
    const fs::path dir = worktree / "node_modules" / fmt::format("package-{:04}-{}", d, padding.substr(0, 20));
    fs::create_directories(dir / "lib");
    for (int f = 0; f < 100; ++f) {
      std::ofstream(dir / "lib" / fmt::format("{}-{:03}.js", padding, f));
    }
  }

  const std::string base = "/api/sessions/" + session + "/worktree/diff";
  const std::uint64_t before = peak_memory(server_->pid());
  for (const std::string query : {"?stat=true", ""}) {
    SCOPED_TRACE(query.empty() ? "the diff" : "its stat");
    auto [r, took] = timed_get(base + query);
    ASSERT_TRUE(r.status == 200 || r.status == 413) << r.status << " " << r.body.substr(0, 2000);
    const json body = r.json();
    EXPECT_EQ(body["summary"]["files_changed"], kFiles);
    ASSERT_TRUE(body["files"].is_array());
    EXPECT_GT(body["files"].size(), 0u);
    EXPECT_LE(body["files"].size(), static_cast<std::size_t>(kFiles));
    if (body["files"].size() < static_cast<std::size_t>(kFiles)) {
      EXPECT_EQ(r.status, 413) << "a list cut short is marked";
    }
    if (r.status == 413) {
      EXPECT_EQ(body.value("truncated", false), true);
    }
    EXPECT_EQ(body["files"][0]["status"], "A");
    EXPECT_TRUE(body["files"][0]["path"].get<std::string>().starts_with("node_modules/package-"));
    std::cout << (query.empty() ? "diff" : "stat") << ": " << r.status << " with " << body["files"].size()
              << " files in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  }
  const std::uint64_t after = peak_memory(server_->pid());
  EXPECT_LT(after - before, 512 * kMiB) << "peak memory grew from " << before / kMiB << " to " << after / kMiB
                                        << " MiB";
  std::cout << "server peak memory: " << before / kMiB << " MiB before, " << after / kMiB << " MiB after\n";
}

LW_INSTANTIATE_BACKENDS(GitLimits);

}  // namespace
