#pragma once

// Workers die with their server (a parent-death signal), but a worker can
// still be left behind: one started by a server that ran without that signal,
// or one the signal could not end. Each server therefore writes down the
// workers it starts, in a file of its own under a directory private to the
// user, named after the database; the next server on that database kills
// the workers that a server which has ended left running, before it starts
// its own.
//
//   supervisor::stop_leftover_workers(key);             // at start, always
//   auto record = supervisor::WorkerRecord::create(key);  // with workers
//   record->add(pid);                                     // each start
//   record->clear();                                      // all stopped

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace scheduler::supervisor {

// $XDG_RUNTIME_DIR (when absolute) or /tmp, then "loomwright-{uid}", created
// with mode 0700; refused when it is a symbolic link, not a directory, owned
// by someone else or writable by other users, since another user could have
// planted it or records in it.
std::expected<std::filesystem::path, std::string> record_directory();

// A process told apart from any later process with the same id: its id and
// its start time in clock ticks since boot (field 22 of /proc/{pid}/stat).
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};

// The identity of a process that still runs (a zombie has ended); nothing
// when there is none.
std::optional<ProcessIdentity> running_process(pid_t pid);

// Kills (SIGKILL) every worker recorded for `database_key` in `dir` by a
// server that has ended and still running, and removes those servers'
// records, and the records of ended servers on other databases whose workers
// have all ended. Records of servers that still run are left alone, and so
// is (with a warning) a record another user could have written: one not
// owned by this user, writable by other users, or not a regular file. Logs
// what it kills; never fails.
void stop_leftover_workers(std::string_view database_key, const std::filesystem::path& dir);
// The same in record_directory(); a directory that cannot be used is logged.
void stop_leftover_workers(std::string_view database_key);

// This server's record of its workers for one database.
class WorkerRecord {
 public:
  // Nothing (and a warning) when the record cannot be written; the server
  // then runs without one.
  static std::shared_ptr<WorkerRecord> create(std::string_view database_key, const std::filesystem::path& dir);
  static std::shared_ptr<WorkerRecord> create(std::string_view database_key);

  WorkerRecord(const WorkerRecord&) = delete;
  WorkerRecord& operator=(const WorkerRecord&) = delete;
  ~WorkerRecord();

  // Notes a worker just started. Thread-safe.
  void add(pid_t pid);
  // Removes the record once every worker has been stopped. Thread-safe.
  void clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  WorkerRecord(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  const std::filesystem::path path_;
  std::mutex mutex_;
  int fd_ = -1;  // guarded by mutex_; -1 once cleared
};

}  // namespace scheduler::supervisor
