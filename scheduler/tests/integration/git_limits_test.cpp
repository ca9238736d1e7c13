// What a read of a session's worktree may cost the real server, whatever the
// session's agent writes into its checkout and git directories: a HEAD commit
// that inflates past git's memory limit (the memory of git), a thousand
// worktree registrations whose paths take long to resolve (the time of a
// request and of the stop), and a new folder whose listing passes the bound
// of a listing (the server's memory). On both backends.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "kit/db.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/proc.hpp"
#include "kit/process.hpp"
#include "kit/project_server.hpp"
#include "kit/shell.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using lwtest::peak_memory;
using lwtest::proc_text;
using lwtest::read_file;
using lwtest::sh;
using lwtest::write_file;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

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

// Writes a loose object as git stores it (zlib over "<type> <size>", a NUL
// and the content) under `name` in `objects`: `head`, then `zeros` zero
// bytes. However many the zeros, this takes a few kB and no time to speak
// of: past a full flush the compressor starts afresh, so every mebibyte of
// zeros compresses to the same bytes, written again and again, and the
// stream's checksum is combined arithmetically.
void write_loose_object(const fs::path& objects, const std::string& name, const std::string& type,
                        const std::string& head, std::uint64_t zeros) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  ASSERT_EQ(zeros % kBlock, 0u);
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, Z_BEST_COMPRESSION), Z_OK);
  std::string out(2 * kBlock, '\0');
  auto deflated = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&z, flush);
    EXPECT_TRUE(done == Z_OK || done == Z_STREAM_END) << done;
    EXPECT_EQ(z.avail_in, 0u);
    return out.substr(0, out.size() - z.avail_out);
  };
  std::string start = fmt::format("{} {}", type, head.size() + zeros);
  start.push_back('\0');
  start += head;
  const std::string zero_block(kBlock, '\0');
  const std::string first = deflated(start, Z_FULL_FLUSH);
  const std::string block = deflated(zero_block, Z_FULL_FLUSH);
  const std::string again = deflated(zero_block, Z_FULL_FLUSH);
  std::string end = deflated({}, Z_FINISH);
  deflateEnd(&z);
  ASSERT_EQ(again, block) << "a block of zeros does not compress alike after a full flush";
  ASSERT_GE(end.size(), 4u);
  end.resize(end.size() - 4);  // the checksum of what was fed here; the whole content's follows

  uLong sum = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(start.data()),
                      static_cast<uInt>(start.size()));
  const uLong block_sum = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(zero_block.data()),
                                  static_cast<uInt>(kBlock));
  const fs::path path = objects / name.substr(0, 2) / name.substr(2);
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file << first;
  for (std::uint64_t i = 0; i < zeros / kBlock; ++i) {
    file << block;
    sum = adler32_combine(sum, block_sum, static_cast<z_off_t>(kBlock));
  }
  file << end;
  for (int shift = 24; shift >= 0; shift -= 8) file.put(static_cast<char>((sum >> shift) & 0xff));
  ASSERT_TRUE(file.flush()) << path;
}

// The "Max data size" limits (soft, hard) of a /proc/<pid>/limits line.
std::pair<std::string, std::string> data_limits(const std::string& line) {
  std::istringstream fields(line.substr(std::string_view("Max data size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  return {soft, hard};
}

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

// The session commits on its branch an object that inflates to a GiB and
// more (a few kB in the repository: a message of zeros), under a name of its
// choosing, which git finds does not match only once it has read the object
// whole. Git asks for the whole object in one allocation as it reads it,
// which the data limit of every git run refuses: the worktree's routes
// answer (the commit list, which git cannot read, is left out), and a diff
// against HEAD names the limit it ran out of. Without the limit git would
// hold the whole object.
TEST_P(GitLimits, AHugeHeadCannotMakeGitTakeTheMachinesMemory) {
  // Each git run notes its data limit, then is the real git.
  const fs::path limits = root_ / "git-limits";
  write_file(root_ / "bin" / "git", fmt::format("#!/bin/sh\n"
                                                "grep '^Max data size' /proc/$$/limits >> {}\n"
                                                "exec {} \"$@\"\n",
                                                limits.string(), real_git()));
  fs::permissions(root_ / "bin" / "git", fs::perms::owner_all);
  ASSERT_NO_FATAL_FAILURE(start(bin_first_on_path()));
  auto [session, worktree] = session_on_branch("huge-head");
  ASSERT_FALSE(worktree.empty());
  write_file(worktree / "a.txt", "one and two\n");
  const std::string branch = lwtest::first_line(sh(fmt::format("git -C {} symbolic-ref HEAD", worktree.string())));
  const std::string parent = lwtest::first_line(sh(fmt::format("git -C {} rev-parse HEAD", worktree.string())));
  const std::string tree = lwtest::first_line(sh(fmt::format("git -C {} rev-parse HEAD^{{tree}}", worktree.string())));
  const std::string huge = std::string(40, 'b');
  ASSERT_NO_FATAL_FAILURE(write_loose_object(session_repo() / ".git" / "objects", huge, "commit",
                                             fmt::format("tree {}\nparent {}\n"
                                                         "author Ada <a@e> 1600000000 +0000\n"
                                                         "committer Ada <a@e> 1600000000 +0000\n\n",
                                                         tree, parent),
                                             kGiB));
  write_file(session_repo() / ".git" / branch, huge + "\n");
  fs::remove(limits);

  const std::string base = "/api/sessions/" + session + "/worktree";
  auto [info, info_took] = timed_get(base);
  auto [diff, diff_took] = timed_get(base + "/diff");
  auto [stat, stat_took] = timed_get(base + "/diff?stat=true");
  auto [against_head, against_head_took] = timed_get(base + "/diff?base=HEAD");

  EXPECT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(info.json().value("exists", false), true) << info.body;
  EXPECT_EQ(info.json().value("head_sha", ""), huge) << info.body;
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

  // Every git run of the requests, the ones that ran out included, had the limit.
  std::istringstream lines(read_file(limits));
  std::size_t runs = 0;
  for (std::string line; std::getline(lines, line); ++runs) {
    EXPECT_EQ(data_limits(line), std::make_pair(std::to_string(kGiB), std::to_string(kGiB))) << line;
  }
  EXPECT_GT(runs, 0u) << "no git run was noted";
  std::cout << runs << " git runs; answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(info_took).count() << ", "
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

// Nine thousand four hundred new empty files, deep in an unignored
// dependency folder, under paths of about a thousand bytes: a listing of
// about 9 MB, past the 8 MiB that a diff's file list keeps and that git's
// output may take when it is collected whole. The diff, with and without its
// stat, is answered with its file list (200, or the 413 of a diff too large
// to send), and the server's memory stays bounded. (What git spends grows
// with the files, a look at each, more than with the bytes of their names:
// few long names make the same listing in a fraction of the time.)
TEST_P(GitLimits, ALargeNewFolderIsAnsweredWithBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto [session, worktree] = session_on_branch("big-folder");
  ASSERT_FALSE(worktree.empty());
  constexpr int kPackages = 94;
  constexpr int kFilesEach = 100;
  constexpr int kFiles = kPackages * kFilesEach;
  const std::string padding(230, 'p');
  auto part = [&](std::string_view kind, int n) { return fmt::format("{}-{:04}-{}", kind, n, padding); };
  for (int d = 0; d < kPackages; ++d) {
    const fs::path dir = worktree / "node_modules" / part("package", d) / part("lib", 0) / part("src", 0);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesEach; ++f) std::ofstream(dir / (part("file", f) + ".js"));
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
