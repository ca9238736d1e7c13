// Crash harness: drives the real server with real workers, SIGKILLs the server
// and its workers at random moments (some rounds inside the window where a
// fetched task is being handed to its worker), restarts the server on the
// same database and checks after every kill that nothing answered as done was
// lost (events, executions, operator messages), and that no session was left
// stuck or moved out of an ending. Some rounds kill nothing (the server runs
// on); in some a worker stalls past the liveness interval and comes back (a
// harness worker across a restart, and every --stall-every rounds a real
// worker stopped with SIGSTOP until the server's periodic scan has passed).
// Every round checks that each operator message answered 200 reached its
// agent at least once (unless it was flushed, is still stored, or its session
// ended) and more than once only when a kill or a stall interrupted a turn
// that held it, that no ended session keeps a task handed out for it, that
// no session failed for lack of a task, and that a parent heard of each
// turn of its child once, also when a harness worker sent the child's turn
// result twice (as a worker does that lost the first answer).
//
//   crash_harness [--rounds N] [--backend sqlite|postgres|both] [--seed S] [--max-kill-delay-ms M]
//                 [--stall-every K] [--log-dir D]
//
// With --log-dir, every server's output (its workers' included) is appended
// to D/<backend>-servers.log, and a broken message invariant prints the
// session's stored history.
//
// PostgreSQL runs on a fresh database of LOOMWRIGHT_TEST_PG_URL (skipped
// without it, a failure when CI=true). Exit status 0: every round held;
// 1: an invariant broke (each break is printed with its round and seed);
// 2: a bad command line or a run that could not be set up.

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/temp_dir.hpp"
#include "crash_reader.hpp"
#include "crash_workload.hpp"

namespace {

using namespace lwcrash;
namespace fs = std::filesystem;
using nlohmann::json;
using scheduler::db::DbBackend;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kWorkers = 4;
constexpr int kHarnessWorkers = 2;
// The shortest grace the server accepts: the first scan runs this long after a start.
constexpr std::string_view kGraceSecs = "3";
// Bounds on waits for the server, so that a hang is reported instead of
// stalling the run; never what a round checks.
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kScanLimit = std::chrono::seconds(30);
// Some rounds widen the window between a fetch taking its task and answering
// the worker by this much, and kill the server inside it.
constexpr std::string_view kHandoutDelayMs = "400";
constexpr auto kHandoutWaitLimit = std::chrono::seconds(8);
// The shortest interval the server accepts between liveness scans; a real
// worker stalled this long twice over (and a little more) has missed at least
// one periodic scan that found it stale.
constexpr std::string_view kLivenessIntervalSecs = "60";
constexpr auto kRealStall = std::chrono::seconds(125);

bool is_terminal(std::string_view status) {
  return status == "completed" || status == "failed" || status == "canceled";
}

// ---- Command line

struct Options {
  int rounds = 20;
  std::vector<DbBackend> backends{DbBackend::Sqlite, DbBackend::Postgres};
  std::uint64_t seed = 0;
  int max_kill_delay_ms = 2500;
  int stall_every = 25;  // 0: no real worker is ever stopped
  std::string log_dir;   // empty: servers' output is not kept
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  options.seed = std::random_device{}();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto number = [&](auto& out) {
      if (value == nullptr) return false;
      try {
        std::size_t used = 0;
        const unsigned long long parsed = std::stoull(value, &used);
        if (used != std::string_view(value).size()) return false;
        out = static_cast<std::remove_reference_t<decltype(out)>>(parsed);
      } catch (const std::exception&) {
        return false;
      }
      ++i;
      return true;
    };
    bool ok = true;
    if (arg == "--rounds") {
      ok = number(options.rounds) && options.rounds > 0;
    } else if (arg == "--seed") {
      ok = number(options.seed);
    } else if (arg == "--stall-every") {
      ok = number(options.stall_every);
    } else if (arg == "--max-kill-delay-ms") {
      ok = number(options.max_kill_delay_ms) && options.max_kill_delay_ms >= 100;
    } else if (arg == "--log-dir" && value != nullptr) {
      options.log_dir = value;
      ++i;
    } else if (arg == "--backend" && value != nullptr) {
      const std::string_view name = value;
      ++i;
      if (name == "sqlite") {
        options.backends = {DbBackend::Sqlite};
      } else if (name == "postgres") {
        options.backends = {DbBackend::Postgres};
      } else if (name != "both") {
        ok = false;
      }
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: crash_harness [--rounds N] [--backend sqlite|postgres|both] [--seed S] "
                   "[--max-kill-delay-ms M] [--stall-every K] [--log-dir D]\n(bad argument: %.*s)\n",
                   static_cast<int>(arg.size()), arg.data());
      return std::nullopt;
    }
  }
  return options;
}

// ---- Processes the server leaves behind

// The ids of the live processes whose parent is `parent`, with their command names.
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (dirent* entry = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text;
    std::getline(stat, text);
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
    const char state = text[close + 2];
    if (state == 'Z') continue;
    if (std::atoi(text.c_str() + close + 4) != parent) continue;
    found.emplace_back(pid, text.substr(open + 1, close - open - 1));
  }
  ::closedir(dir);
  return found;
}

// This program is the subreaper of everything the servers start, so agents
// and workers that outlive a killed parent come back to it. Called while no
// server runs: reaps those that ended and, at `kill_all`, ends the rest by
// their ids.
void sweep_orphans(bool kill_all) {
  // A killed agent's own children come back here in turn: a few passes.
  for (int pass = 0; kill_all && pass < 5; ++pass) {
    const auto orphans = children_of(::getpid());
    if (orphans.empty()) break;
    for (const auto& [pid, name] : orphans) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) continue;
}

// What a run prints at its end.
struct Figures {
  int rounds = 0;
  int server_kills = 0;
  int worker_kills = 0;
  int scan_kills = 0;     // server kills that fell into the first liveness scan
  int handout_kills = 0;  // server kills while a fetched task was being handed out
  int quiet_rounds = 0;   // rounds that killed nothing
  int harness_stalls = 0; // harness workers that stalled and came back after a restart
  int real_stalls = 0;    // real workers stopped past the liveness interval, then continued
  std::uint64_t executions = 0;
  std::uint64_t sessions = 0;   // at the last check
  std::uint64_t delegated = 0;  // of those, children of a delegation
  std::uint64_t events_posted = 0;
  std::uint64_t events_answered = 0;  // 201
  std::uint64_t events_stored = 0;    // of those answered, found stored
  std::uint64_t messages_answered = 0;  // operator messages answered 200
  std::uint64_t messages_run_twice = 0; // of those, run again after a kill or stall interrupted their turn
  std::uint64_t results_resent = 0;     // turn results a harness worker sent a second time
};

// ---- One backend's run

class Run {
 public:
  Run(DbBackend backend, const Options& options)
      : backend_(backend), options_(options), name_(backend == DbBackend::Sqlite ? "sqlite" : "postgres") {}

  // False when an invariant broke.
  bool execute(Figures& figures) {
    scratch_ = lwtest::ScratchDb::create(backend_);
    if (!scratch_) throw std::runtime_error("PostgreSQL needs LOOMWRIGHT_TEST_PG_URL");
    fs::create_directories(temp_.path() / "work");
    start_server();
    register_agents();

    std::mt19937_64 rng(options_.seed ^ (backend_ == DbBackend::Sqlite ? 0 : 0x9e3779b97f4a7c15ULL));
    // Whether the server was restarted after a kill and its first scan not yet checked.
    bool scan_pending = false;
    for (int round = 1; round <= options_.rounds && ok_; ++round) {
      round_ = round;
      round_seed_ = rng();
      std::mt19937_64 round_rng(round_seed_);
      // Now and then the kill falls into the first scan itself, which must
      // then be finished by the next start's scan.
      const bool during_scan = scan_pending && std::uniform_int_distribution<int>(0, 3)(round_rng) == 0;
      if (scan_pending && !during_scan) check_after_scan();
      if (!ok_) break;
      scan_pending = false;
      Plan plan;
      plan.during_scan = during_scan;
      // A real worker stalls in a round that kills nothing, so that the
      // server's periodic scan finds its session stale.
      plan.real_stall = !during_scan && options_.stall_every > 0 && round % options_.stall_every == 0;
      plan.quiet = plan.real_stall || (!during_scan && std::uniform_int_distribution<int>(0, 4)(round_rng) == 0);
      plan.harness_stall = !plan.quiet && std::uniform_int_distribution<int>(0, 5)(round_rng) == 0;
      play_round(round_rng, plan, figures);
      ++figures.rounds;
      if (!ok_) break;
      if (round % 25 == 0 && round < options_.rounds) {
        std::printf("%s: round %d of %d played\n", name_.c_str(), round, options_.rounds);
        std::fflush(stdout);
      }
      check_at_rest(figures, !plan.quiet);
      if (plan.quiet) {
        ++figures.quiet_rounds;
        continue;  // nothing was killed: the server runs on
      }
      // The first scan's cut-off is the start time in whole seconds: a
      // session that made progress in the second of the kill would be left
      // to the periodic scan. Restart in a later second.
      wait_for_next_second();
      handout_round_ = std::uniform_int_distribution<int>(0, 3)(rng) == 0;
      start_server();
      scan_pending = true;
    }
    if (scan_pending && ok_) check_after_scan();
    // A worker that stalled in the last round comes back before the end.
    if (ok_ && server_) {
      Plan last;
      last.quiet = true;
      play_round(rng, last, figures);
      check_at_rest(figures, false);
    }
    stop_server();
    sweep_orphans(true);
    return ok_;
  }

 private:
  // What one round does besides its workload.
  struct Plan {
    bool during_scan = false;    // the kill falls into the restarted server's first scan
    bool quiet = false;          // nothing is killed
    bool harness_stall = false;  // one harness worker stalls holding its session
    bool real_stall = false;     // a real worker is stopped past the liveness interval, then continued
  };

  void violation(std::string_view invariant, const std::string& detail) {
    ok_ = false;
    std::printf("VIOLATION %s round=%d seed=%llu round-seed=%llu invariant=%.*s: %s\n", name_.c_str(), round_,
                static_cast<unsigned long long>(options_.seed), static_cast<unsigned long long>(round_seed_),
                static_cast<int>(invariant.size()), invariant.data(), detail.c_str());
    std::fflush(stdout);
  }

  // Appends the server's output to the kept log, when one is kept.
  void keep_server_output() {
    if (options_.log_dir.empty() || !server_) return;
    std::ofstream log(fs::path(options_.log_dir) / (name_ + "-servers.log"), std::ios::app);
    log << fmt::format("==== server pid {} (round {})\n", server_->pid(), round_) << server_->stdout_text()
        << server_->stderr_text();
  }

  // A message invariant broke: the session's history, when logs are kept.
  void report_history(Reader& reader, const std::string& session) {
    if (options_.log_dir.empty()) return;
    std::printf("history of session %s:\n%s", session.c_str(), reader.history(session).c_str());
    std::fflush(stdout);
  }

  std::vector<std::string> error_lines(const std::string& out) {
    std::vector<std::string> errors;
    for (const auto& line : lwtest::split_lines(out)) {
      auto parsed = lwtest::parse_log_line(line);
      if (parsed && parsed->value("level", "") == "ERROR") errors.push_back(line);
    }
    return errors;
  }

  void start_server() {
    lwtest::ProcessOptions options = lwtest::real_server_options(scratch_->url(), temp_.path(), kWorkers);
    options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = std::string(kGraceSecs);
    options.env["LOOMWRIGHT_LIVENESS_INTERVAL_SECS"] = std::string(kLivenessIntervalSecs);
    // The harness's own LOOMWRIGHT_LOG, when set, is the servers' log level.
    const char* level = std::getenv("LOOMWRIGHT_LOG");
    options.env["LOOMWRIGHT_LOG"] = level != nullptr && *level != '\0' ? level : "info";
    if (handout_round_) options.env["LOOMWRIGHT_TEST_FETCH_TASK_POST_POP_DELAY_MS"] = std::string(kHandoutDelayMs);
    server_.emplace(lwtest::Process::start(LOOMWRIGHT_BIN, std::move(options)));
    auto port = lwtest::wait_until_ready(*server_, kStartLimit);
    if (!port) {
      violation("e", "the server did not start after the kill:\n" + server_->stdout_text() + server_->stderr_text());
      throw std::runtime_error("server did not start");
    }
    port_ = *port;
  }

  void stop_server() {
    if (!server_) return;
    server_->signal(SIGTERM);
    auto exit = server_->wait(std::chrono::seconds(30));
    if (!exit || !exit->exited_with(0)) {
      violation("e", fmt::format("the server did not stop cleanly ({})", exit ? lwtest::to_string(*exit) : "running"));
      server_->signal(SIGKILL);
      server_->wait();
    }
    keep_server_output();
    server_.reset();
  }

  void register_agents() {
    lwtest::HttpClient client("127.0.0.1", port_);
    std::string driver;
    for (const auto& d : client.get("/api/drivers").json()) {
      if (d["platform"] == "claude_sdk") driver = d["id"];
    }
    auto make = [&](const std::string& name, const std::string& script) {
      auto r = client.post_json(
          "/api/agents",
          json{{"name", name}, {"driver_id", driver}, {"config", {{"command", (fs::path(LOOMWRIGHT_WORKER_FIXTURES) / script).string()}}}}
              .dump());
      if (r.status != 201) throw std::runtime_error("register agent " + name + ": " + r.body);
      return r.json()["id"].get<std::string>();
    };
    agents_ = Agents{make("echo", "echo_agent.sh"), make("lead", "delegating_agent.sh"), make("helper", "helper_agent.sh")};
  }

  std::vector<pid_t> worker_pids() {
    std::vector<pid_t> pids;
    for (const auto& [pid, name] : children_of(server_->pid())) {
      if (name.starts_with("loomwright-work")) pids.push_back(pid);
    }
    return pids;
  }

  void play_round(std::mt19937_64& rng, const Plan& round, Figures& figures) {
    const bool during_scan = round.during_scan;
    std::atomic<bool> stop{false};
    std::atomic<bool> operator_stop{false};
    std::vector<std::thread> threads;
    threads.emplace_back(operator_loop, port_, rng(), std::cref(agents_), temp_.path() / "work", std::ref(ledger_),
                         std::cref(operator_stop));
    bool returning = false;
    {
      std::lock_guard lock(ledger_.mu);
      returning = ledger_.stalled.has_value();
    }
    // A harness worker that stalled before the last kill comes back once the
    // restarted server's first scan has dealt with its session.
    if (returning && !during_scan) {
      threads.emplace_back(returning_worker, port_, std::ref(ledger_));
      ++figures.harness_stalls;
    }
    for (int i = 0; i < kHarnessWorkers; ++i) {
      const bool stall = i == 0 && round.harness_stall && !returning;
      threads.emplace_back(worker_loop, port_, rng(), std::ref(ledger_), std::cref(stop), stall, i == 1);
    }

    std::uniform_int_distribution<int> delay(50, options_.max_kill_delay_ms);
    if (round.quiet) {
      if (round.real_stall) {
        stall_a_worker(rng, operator_stop, figures);
      } else {
        std::this_thread::sleep_for(milliseconds(delay(rng)));
      }
      operator_stop.store(true);
      stop.store(true);
      for (auto& t : threads) t.join();
      return;
    }
    int plan = std::uniform_int_distribution<int>(0, 2)(rng);  // 0 server, 1 a worker then the server, 2 both
    if (handout_round_ && !during_scan) {
      // Killed while a fetch holds its popped task, before the worker has it.
      plan = plan == 1 ? 0 : plan;
      if (server_->wait_for_stdout(lwtest::log_message_starts_with("fetch_task: holding the popped task"),
                                   kHandoutWaitLimit)) {
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 300)(rng)));
        ++figures.handout_kills;
      }
    } else if (during_scan) {
      plan = plan == 1 ? 0 : plan;
      if (!wait_for_first_scan()) violation("e", "no liveness scan after the restart:\n" + server_->stdout_text());
      std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 60)(rng)));
      ++figures.scan_kills;
    } else {
      std::this_thread::sleep_for(milliseconds(delay(rng)));
    }
    if (plan == 1) {
      auto pids = worker_pids();
      if (!pids.empty()) {
        ::kill(pids[std::uniform_int_distribution<std::size_t>(0, pids.size() - 1)(rng)], SIGKILL);
        ++figures.worker_kills;
      }
      std::this_thread::sleep_for(milliseconds(delay(rng)));
    }
    const std::vector<pid_t> workers = plan == 2 ? worker_pids() : std::vector<pid_t>{};
    server_->signal(SIGKILL);
    for (pid_t pid : workers) ::kill(pid, SIGKILL);
    figures.worker_kills += static_cast<int>(workers.size());
    ++figures.server_kills;
    operator_stop.store(true);
    stop.store(true);
    for (auto& t : threads) t.join();

    auto exit = server_->wait(std::chrono::seconds(30));
    if (!exit) violation("e", "the killed server did not end");
    for (const auto& line : error_lines(server_->stdout_text())) {
      std::printf("note %s round=%d: error logged during the workload: %s\n", name_.c_str(), round_, line.c_str());
    }
    keep_server_output();
    server_.reset();
    sweep_orphans(false);
  }

  // Stops a real worker (SIGSTOP) for longer than the liveness interval, so
  // that a periodic scan finds what it held stale and resubmits it, then lets
  // it go on. The turn it was running was interrupted: its messages may run
  // once more under the resubmission.
  void stall_a_worker(std::mt19937_64& rng, std::atomic<bool>& operator_stop, Figures& figures) {
    // Let the workers take sessions first; then the operator rests, so that
    // the long wait does not pile up work.
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(300, 1500)(rng)));
    operator_stop.store(true);
    const auto pids = worker_pids();
    if (pids.empty()) return;
    const pid_t pid = pids[std::uniform_int_distribution<std::size_t>(0, pids.size() - 1)(rng)];
    Reader reader(scratch_->url());
    const std::int64_t before = reader.max_event_id();
    ::kill(pid, SIGSTOP);
    const auto held = reader.stored_messages().handed_out;
    std::this_thread::sleep_for(kRealStall);
    ::kill(pid, SIGCONT);
    ++figures.real_stalls;
    const auto resubmitted = reader.resubmitted_since(before);
    for (const SessionText& key : held) {
      if (resubmitted.contains(key.first)) ++interrupted_[key.second];
    }
    // The worker comes back to what it held.
    std::this_thread::sleep_for(milliseconds(2000));
  }

  void check_at_rest(Figures& figures, bool killed) {
    Reader reader(scratch_->url());
    std::vector<std::pair<std::string, std::int64_t>> answered;
    std::map<std::string, std::string> ended;
    std::map<std::string, std::string> ended_sessions;
    std::vector<std::pair<std::string, std::string>> created;
    {
      std::lock_guard lock(ledger_.mu);
      created = ledger_.executions;
      answered.swap(ledger_.answered);
      ended = ledger_.ended_executions;
      ended_sessions = ledger_.ended_sessions;
    }
    figures.events_answered += answered.size();

    // (a) every event answered 201 is stored exactly once.
    const auto stored = reader.stored_seqs();
    std::set<std::pair<std::string, std::int64_t>> counted;
    for (const auto& key : answered) {
      if (!counted.insert(key).second) continue;
      auto it = stored.find(key);
      if (it == stored.end()) {
        violation("a", fmt::format("event answered 201 is not stored: session={} msg_seq={}", key.first, key.second));
      } else if (it->second != 1) {
        violation("a", fmt::format("event stored {} times: session={} msg_seq={}", it->second, key.first, key.second));
      }
    }
    for (const auto& key : answered) figures.events_stored += stored.contains(key) ? 1 : 0;
    for (const auto& [key, count] : stored) {
      if (count > 1) violation("a", fmt::format("event stored {} times: session={} msg_seq={}", count, key.first, key.second));
    }

    const Snapshot snap = reader.snapshot();
    figures.sessions = snap.sessions.size();
    figures.delegated = static_cast<std::uint64_t>(
        std::count_if(snap.sessions.begin(), snap.sessions.end(), [](const SessionRow& s) { return s.delegated; }));
    // (a) likewise every execution answered 201, with its root session.
    std::set<std::string> session_ids;
    for (const SessionRow& s : snap.sessions) session_ids.insert(s.id);
    for (const auto& [execution, root] : created) {
      if (!snap.executions.contains(execution) || !session_ids.contains(root)) {
        violation("a", fmt::format("execution answered 201 is not stored with its root session: execution={} "
                                   "session={}",
                                   execution, root));
      }
    }
    // (b) a session's status is the "to" of its last state_change event.
    for (const SessionRow& s : snap.sessions) {
      if (s.last_change_to && *s.last_change_to != s.status) {
        violation("b", fmt::format("session {} (execution {}) is '{}' but its last state_change says '{}'", s.id,
                                   s.execution_id, s.status, *s.last_change_to));
      }
    }
    // (d) nothing terminal moves on; an answered cancel or complete holds.
    for (const SessionRow& s : snap.sessions) {
      auto [it, fresh] = terminal_sessions_.try_emplace(s.id, s.status);
      if (!fresh && it->second != s.status) {
        violation("d", fmt::format("session {} was '{}' and is now '{}'", s.id, it->second, s.status));
      }
      if (fresh && !is_terminal(s.status)) terminal_sessions_.erase(it);
    }
    for (const auto& [id, status] : snap.executions) {
      auto [it, fresh] = terminal_executions_.try_emplace(id, status);
      if (!fresh && it->second != status) {
        violation("d", fmt::format("execution {} was '{}' and is now '{}'", id, it->second, status));
      }
      if (fresh && !is_terminal(status)) terminal_executions_.erase(it);
    }
    for (const auto& [id, status] : ended) {
      auto it = snap.executions.find(id);
      if (it == snap.executions.end() || it->second != status) {
        violation("d", fmt::format("execution {} was answered '{}' and is '{}'", id, status,
                                   it == snap.executions.end() ? "missing" : it->second));
      }
    }
    for (const SessionRow& s : snap.sessions) {
      auto answered_end = ended_sessions.find(s.id);
      if (answered_end != ended_sessions.end() && answered_end->second != s.status) {
        violation("d", fmt::format("session {} was answered '{}' and is '{}'", s.id, answered_end->second, s.status));
      }
      if (ended.contains(s.execution_id) && !is_terminal(s.status)) {
        violation("d", fmt::format("session {} of ended execution {} is '{}'", s.id, s.execution_id, s.status));
      }
    }

    // (f) every operator message answered 200 reached the session's agent (its
    // output names it, or the harness's own worker, standing in for an agent,
    // was handed it), or is still stored for it (queued, handed out to a
    // worker that has not reported the turn, or carried by a resubmission;
    // looked at again in later rounds), unless the session ended or a stop
    // sent after it flushed it.
    // (g) and it reached its agent once, or once more for every kill or stall
    // that interrupted a turn holding it (its task still handed out when the
    // worker died or went quiet): a message that a kill left alone runs once.
    std::vector<Ledger::Message> messages;
    std::map<std::string, std::uint64_t> stops;
    std::map<std::string, int> delivered_to_harness;
    {
      std::lock_guard lock(ledger_.mu);
      messages.swap(ledger_.messages);
      stops = ledger_.last_stop;
      delivered_to_harness = ledger_.delivered_to_harness;
    }
    figures.messages_answered += messages.size();
    all_messages_.insert(all_messages_.end(), messages.begin(), messages.end());
    unsettled_.insert(unsettled_.end(), messages.begin(), messages.end());
    // In a round that killed nothing the server runs on while this reads, so
    // the reads go in the order things happen to a message: a task settled
    // after the first read had its turn's output stored before it, and a task
    // dropped by the session's end shows that end in the statuses read last.
    const auto stored_messages = reader.stored_messages();
    const auto runs_in_output = reader.message_runs();
    if (killed) {
      for (const SessionText& key : stored_messages.handed_out) ++interrupted_[key.second];
    }
    auto runs_of = [&](const Ledger::Message& m) {
      auto output = runs_in_output.find({m.session, m.text});
      auto harness = delivered_to_harness.find(m.text);
      return (output == runs_in_output.end() ? 0 : output->second) +
             (harness == delivered_to_harness.end() ? 0 : harness->second);
    };
    const std::map<std::string, std::string> session_status = reader.session_statuses();
    std::vector<Ledger::Message> still_open;
    for (const Ledger::Message& m : unsettled_) {
      if (runs_of(m) > 0) continue;
      auto status = session_status.find(m.session);
      if (status != session_status.end() && is_terminal(status->second)) continue;
      auto stop = stops.find(m.session);
      if (stop != stops.end() && stop->second > m.order) continue;
      if (stored_messages.any.contains({m.session, m.text})) {
        still_open.push_back(m);
        continue;
      }
      violation("f", fmt::format("message answered 200 never reached the agent and is not stored: session={} ('{}') "
                                 "text='{}'",
                                 m.session, status == session_status.end() ? "missing" : status->second, m.text));
      report_history(reader, m.session);
    }
    unsettled_.swap(still_open);
    std::uint64_t run_twice = 0;
    for (const Ledger::Message& m : all_messages_) {
      const int runs = runs_of(m);
      auto interrupted = interrupted_.find(m.text);
      const int allowed = 1 + (interrupted == interrupted_.end() ? 0 : interrupted->second);
      if (runs > 1) ++run_twice;
      if (runs > allowed) {
        auto status = session_status.find(m.session);
        violation("g", fmt::format("message answered 200 reached its agent {} times, {} of its turns interrupted by a "
                                   "kill or stall ({}): session={} ('{}') text='{}'",
                                   runs, allowed - 1, killed ? "this round killed" : "this round killed nothing",
                                   m.session, status == session_status.end() ? "missing" : status->second, m.text));
        report_history(reader, m.session);
      }
    }
    figures.messages_run_twice = run_twice;

    // (h) a session that ended keeps no task handed out for it.
    for (const std::string& held : reader.ended_with_handed_out()) {
      violation("h", "ended session still holds a handed-out task: " + held);
    }
    // (j) a turn result is applied once: a parent hears of each turn of its
    // child once, also when the child's worker sent the result twice.
    for (const std::string& repeated : reader.repeated_notices()) {
      if (!repeated_notices_.insert(repeated).second) continue;
      violation("j", "turn-complete notice repeated: " + repeated);
    }
    // (i) no session fails for lack of a task: the harness never deletes one.
    for (const std::string& id : reader.failed_without_task()) {
      if (!failed_without_task_.insert(id).second) continue;
      auto status = session_status.find(id);
      violation("i", fmt::format("session failed with no_task: {} ('{}')", id,
                                 status == session_status.end() ? "missing" : status->second));
    }

    // What the first scan after the restart must settle: sessions a worker
    // was running, and idle ones it can resume.
    if (!killed) return;
    stalled_.clear();
    for (const SessionRow& s : snap.sessions) {
      if (s.status == "working" || (s.status == "input-required" && s.has_agent_session)) stalled_.push_back(s);
    }
    rest_event_id_ = snap.max_event_id;
  }

  // On a busy machine the first scan can start before the server says it is
  // ready (its workers start slowly), so the lines already read count too.
  bool wait_for_first_scan() {
    constexpr std::string_view kScanLine = "Running initial liveness scan";
    for (const auto& line : lwtest::split_lines(server_->stdout_text())) {
      if (lwtest::log_message(line).starts_with(kScanLine)) return true;
    }
    return server_->wait_for_stdout(lwtest::log_message_starts_with(std::string(kScanLine)), kScanLimit).has_value();
  }

  void check_after_scan() {
    if (!wait_for_first_scan()) {
      violation("e", "no liveness scan after the restart:\n" + server_->stdout_text());
      return;
    }
    Reader reader(scratch_->url());
    std::vector<std::string> unsettled;
    std::vector<std::string> orphaned;
    const auto limit = Clock::now() + kScanLimit;
    for (;;) {
      const auto changed = reader.changed_since(rest_event_id_);
      unsettled.clear();
      for (const SessionRow& s : stalled_) {
        if (!changed.contains(s.id)) {
          unsettled.push_back(fmt::format("{} ('{}', execution {} '{}')", s.id, s.status, s.execution_id,
                                          s.execution_status));
        }
      }
      orphaned = reader.submitted_without_task();
      if ((unsettled.empty() && orphaned.empty()) || Clock::now() >= limit) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    for (const auto& s : unsettled) violation("e", "the liveness scan left a stalled session as it was: " + s);
    for (const auto& id : orphaned) violation("c", "submitted session without a queued task after the scan: " + id);
    for (const auto& line : error_lines(server_->stdout_text())) {
      violation("e", "error logged while the server started and scanned: " + line);
    }
  }

  void wait_for_next_second() {
    const auto now = std::chrono::system_clock::now();
    const auto next = std::chrono::ceil<std::chrono::seconds>(now) + milliseconds(20);
    std::this_thread::sleep_until(next);
  }

  DbBackend backend_;
  const Options& options_;
  std::string name_;
  std::unique_ptr<lwtest::ScratchDb> scratch_;
  lwtest::TempDir temp_;
  std::optional<lwtest::Process> server_;
  std::uint16_t port_ = 0;
  Agents agents_;
  Ledger ledger_;
  bool ok_ = true;
  int round_ = 0;
  std::uint64_t round_seed_ = 0;
  std::map<std::string, std::string> terminal_sessions_;
  std::map<std::string, std::string> terminal_executions_;
  std::vector<SessionRow> stalled_;
  std::int64_t rest_event_id_ = 0;
  bool handout_round_ = false;  // the running server widens the hand-out window
  // Every operator message answered 200 so far, and those that had neither
  // reached their agent nor been settled otherwise at the last check.
  std::vector<Ledger::Message> all_messages_;
  std::vector<Ledger::Message> unsettled_;
  // Per message text: how many of its turns a kill or a stall interrupted.
  std::map<std::string, int> interrupted_;
  std::set<std::string> failed_without_task_;  // sessions already reported
  std::set<std::string> repeated_notices_;     // likewise

 public:
  std::uint64_t posted() const { return ledger_.posted.load(); }
  std::uint64_t resent() const { return ledger_.resent.load(); }
  std::uint64_t created() const { return ledger_.created.load(); }
};

}  // namespace

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) return 2;
  // Workers and agents whose parent was killed come back to this process,
  // which reaps them and ends what is left by id.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("crash harness: seed %llu, %d rounds per backend\n", static_cast<unsigned long long>(options->seed),
              options->rounds);
  std::fflush(stdout);
  bool all_ok = true;
  for (DbBackend backend : options->backends) {
    const std::string name = backend == DbBackend::Sqlite ? "sqlite" : "postgres";
    if (backend == DbBackend::Postgres && !lwtest::postgres_server_url()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") {
        std::printf("%s: LOOMWRIGHT_TEST_PG_URL is not set\n", name.c_str());
        all_ok = false;
      } else {
        std::printf("%s: skipped (LOOMWRIGHT_TEST_PG_URL is not set)\n", name.c_str());
      }
      continue;
    }
    Figures figures;
    const auto start = Clock::now();
    bool ok = false;
    std::uint64_t posted = 0;
    std::uint64_t created = 0;
    try {
      Run run(backend, *options);
      ok = run.execute(figures);
      posted = run.posted();
      figures.results_resent = run.resent();
      created = run.created();
    } catch (const std::exception& e) {
      std::printf("%s: run failed: %s\n", name.c_str(), e.what());
      sweep_orphans(true);
      return 2;
    }
    figures.events_posted = posted;
    figures.executions = created;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "%s: %s — rounds %d, kills %d (server %d of which %d in the first liveness scan and %d in a hand-out, worker %d), executions %llu, sessions %llu (delegated %llu), events posted %llu, answered 201 "
        "%llu, stored %llu, messages answered 200 %llu (run twice after an interrupted turn %llu), quiet rounds %d, "
        "stalled workers %d (harness %d, real %d), turn results sent again %llu, elapsed %.1f s\n",
        name.c_str(), ok ? "clean" : "INVARIANT BROKEN", figures.rounds, figures.server_kills + figures.worker_kills,
        figures.server_kills, figures.scan_kills, figures.handout_kills, figures.worker_kills, static_cast<unsigned long long>(figures.executions),
        static_cast<unsigned long long>(figures.sessions), static_cast<unsigned long long>(figures.delegated),
        static_cast<unsigned long long>(figures.events_posted), static_cast<unsigned long long>(figures.events_answered),
        static_cast<unsigned long long>(figures.events_stored),
        static_cast<unsigned long long>(figures.messages_answered),
        static_cast<unsigned long long>(figures.messages_run_twice), figures.quiet_rounds,
        figures.harness_stalls + figures.real_stalls, figures.harness_stalls, figures.real_stalls,
        static_cast<unsigned long long>(figures.results_resent), elapsed);
    std::fflush(stdout);
    all_ok = all_ok && ok;
  }
  return all_ok ? 0 : 1;
}
