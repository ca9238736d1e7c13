#include "supervisor/worker_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/storage_paths.hpp"
#include "support/log.hpp"
#include "support/stable_hash.hpp"

namespace scheduler::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "scheduler::supervisor";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Tells the machine's runs apart: a process id and start time only name the
// same process within one boot.
std::string boot_id() {
  std::string id = read_file("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The same database gives the same file name in every build.
std::string record_prefix(std::string_view database_key) {
  return fmt::format("workers-{}-", support::stable_hash_hex(database_key));
}

// The text of a record that only this user can have written; nothing (and a
// warning) for anything else in the directory, which must not name processes
// for this server to kill. Opened without following a link or waiting on a
// pipe, and judged by what was opened.
std::optional<std::string> read_own_record(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Removed meanwhile by the server that wrote it: nothing left to act on.
    if (errno != ENOENT) {
      log::warn(kTarget, fmt::format("Ignoring the worker record {}: {}", path.string(), std::strerror(errno)));
    }
    return std::nullopt;
  }
  struct stat st {};
  std::string refusal;
  if (::fstat(fd, &st) != 0) {
    refusal = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refusal = "it is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    refusal = "it is owned by another user";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = fmt::format("it is writable by other users (mode {:04o})", st.st_mode & 07777);
  }
  if (!refusal.empty()) {
    ::close(fd);
    log::warn(kTarget, fmt::format("Ignoring the worker record {}: {}", path.string(), refusal));
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

struct Record {
  std::string boot;
  std::optional<ProcessIdentity> server;
  std::vector<ProcessIdentity> workers;
};

// "boot {id}", "server {pid} {start}", then "worker {pid} {start}" lines; a
// line cut short by a crash is skipped.
Record parse_record(const std::string& text) {
  Record record;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "boot") {
      fields >> record.boot;
      continue;
    }
    ProcessIdentity identity;
    long long pid = 0;
    if (!(fields >> pid >> identity.start_time) || pid <= 0) continue;
    identity.pid = static_cast<pid_t>(pid);
    if (kind == "server") record.server = identity;
    if (kind == "worker") record.workers.push_back(identity);
  }
  return record;
}

bool same_process(const ProcessIdentity& recorded) {
  auto now = running_process(recorded.pid);
  return now && now->start_time == recorded.start_time;
}

// SIGKILL through a process descriptor taken before the identity is checked,
// so the signal cannot reach a process that took the id afterwards.
bool kill_if_same(const ProcessIdentity& recorded) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, recorded.pid, 0));
  if (fd < 0) return false;
  bool killed = false;
  if (same_process(recorded)) {
    killed = ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0;
  }
  ::close(fd);
  return killed;
}

}  // namespace

std::expected<fs::path, std::string> record_directory() {
  fs::path base = "/tmp";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') base = runtime;
  fs::path dir = base / fmt::format("loomwright-{}", ::geteuid());
  if (auto ok = common::paths::ensure_private_dir(dir); !ok) return std::unexpected(std::move(ok.error()));
  return dir;
}

std::optional<ProcessIdentity> running_process(pid_t pid) {
  const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // The command name in parentheses may hold blanks and parentheses itself.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X") return std::nullopt;
  // Fields 4 to 21, then the start time (22).
  std::string skipped;
  for (int field = 4; field <= 21; ++field) fields >> skipped;
  std::uint64_t start_time = 0;
  if (!(fields >> start_time)) return std::nullopt;
  return ProcessIdentity{pid, start_time};
}

void stop_leftover_workers(std::string_view database_key, const fs::path& dir) {
  const std::string prefix = record_prefix(database_key);
  const std::string boot = boot_id();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("workers-")) continue;
    const auto text = read_own_record(entry.path());
    if (!text) continue;
    const Record record = parse_record(*text);
    const bool this_boot = !record.boot.empty() && record.boot == boot;
    // A server that still runs: its workers are its own.
    if (this_boot && record.server && same_process(*record.server)) continue;
    if (name.starts_with(prefix)) {
      for (const auto& worker : record.workers) {
        if (this_boot && kill_if_same(worker)) {
          log::warn(kTarget, fmt::format("Killed worker left running by an earlier server (PID {})", worker.pid));
        }
      }
    } else if (this_boot && std::ranges::any_of(record.workers, same_process)) {
      // Left for the next server on that database.
      continue;
    }
    std::error_code removed;
    fs::remove(entry.path(), removed);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::warn(kTarget, fmt::format("Cannot look for workers of an earlier server in {}: {}", dir.string(),
                                   ec.message()));
  }
}

void stop_leftover_workers(std::string_view database_key) {
  auto dir = record_directory();
  if (!dir) {
    log::warn(kTarget, fmt::format("Cannot look for workers of an earlier server: {}", dir.error()));
    return;
  }
  stop_leftover_workers(database_key, *dir);
}

std::shared_ptr<WorkerRecord> WorkerRecord::create(std::string_view database_key, const fs::path& dir) {
  auto self = running_process(::getpid());
  const std::string name = fmt::format("{}{}", record_prefix(database_key), ::getpid());
  const fs::path path = dir / name;
  // Written whole under a name no server reads, then renamed into place: a
  // server starting meanwhile finds the complete record or none, never one
  // cut short that it would take for an ended server's and remove.
  const fs::path fresh = dir / ("." + name + ".new");
  const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || !self) {
    log::warn(kTarget, fmt::format("Cannot record the workers in {}: {}", path.string(),
                                   std::strerror(fd < 0 ? errno : ESRCH)));
    if (fd >= 0) {
      ::close(fd);
      ::unlink(fresh.c_str());
    }
    return nullptr;
  }
  const std::string head = fmt::format("boot {}\nserver {} {}\n", boot_id(), self->pid, self->start_time);
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
      ::rename(fresh.c_str(), path.c_str()) != 0) {
    log::warn(kTarget, fmt::format("Cannot record the workers in {}: {}", path.string(), std::strerror(errno)));
    ::close(fd);
    ::unlink(fresh.c_str());
    return nullptr;
  }
  // Later lines are appended through the same descriptor, to the file now in place.
  return std::shared_ptr<WorkerRecord>(new WorkerRecord(path, fd));
}

std::shared_ptr<WorkerRecord> WorkerRecord::create(std::string_view database_key) {
  auto dir = record_directory();
  if (!dir) {
    log::warn(kTarget, fmt::format("Cannot record the workers: {}", dir.error()));
    return nullptr;
  }
  return create(database_key, *dir);
}

WorkerRecord::~WorkerRecord() {
  if (fd_ >= 0) ::close(fd_);
}

void WorkerRecord::add(pid_t pid) {
  // Read before the lock: the start time is all that tells this worker from
  // a later process with its id.
  const auto identity = running_process(pid);
  if (!identity) return;  // already gone
  const std::string line = fmt::format("worker {} {}\n", identity->pid, identity->start_time);
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  // One append: a crash leaves whole lines or a last line cut short.
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    log::warn(kTarget, fmt::format("Cannot record worker (PID {}) in {}: {}", pid, path_.string(),
                                   std::strerror(errno)));
  }
}

void WorkerRecord::clear() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

}  // namespace scheduler::supervisor
