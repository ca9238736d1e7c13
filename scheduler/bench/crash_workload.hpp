#pragma once

// The crash harness's workload: an operator and workers of the harness's own
// talking to the real server over HTTP, and the ledger of what the server
// answered them, which the harness checks against the database after a kill.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lwcrash {

// What the workload learnt from the server's answers, shared by its threads.
struct Ledger {
  std::mutex mu;
  // Guarded by mu: (session, msg_seq) of every event answered 201, per round.
  std::vector<std::pair<std::string, std::int64_t>> answered;
  // Guarded by mu: executions and their root sessions, in creation order.
  std::vector<std::pair<std::string, std::string>> executions;
  // Guarded by mu: executions an answered cancel or complete ended, with the status it named.
  std::map<std::string, std::string> ended_executions;
  // Guarded by mu: sessions an answered cancel or complete ended, likewise.
  std::map<std::string, std::string> ended_sessions;
  // An operator message answered 200, with the place of its send among the
  // operator's requests.
  struct Message {
    std::string session;
    std::string text;  // unique, ends with "."
    std::uint64_t order = 0;
  };
  // Guarded by mu: messages answered 200, per round.
  std::vector<Message> messages;
  // Guarded by mu: per session, the place of the last stop sent (answered or
  // not: a stop whose answer was lost may still have flushed the queue).
  std::map<std::string, std::uint64_t> last_stop;
  // Guarded by mu: texts of the tasks handed to the harness's own workers,
  // which play the agent, with how often: each is one more time a message
  // among them has reached its agent.
  std::map<std::string, int> delivered_to_harness;
  // A session that one of the harness's workers held when it stopped syncing
  // (a stalled worker), kept until a later round brings that worker back.
  struct StalledHold {
    std::string session;
    std::string execution;
    std::string agent_session;
    std::int64_t next_seq = 1;
  };
  // Guarded by mu.
  std::optional<StalledHold> stalled;
  std::atomic<std::uint64_t> order{0};
  std::atomic<std::uint64_t> posted{0};
  std::atomic<std::uint64_t> created{0};
  std::atomic<std::uint64_t> resent{0};  // turn results sent a second time

  // An execution that no answer has ended yet, with its root session.
  std::optional<std::pair<std::string, std::string>> pick_execution(std::mt19937_64& rng) {
    std::lock_guard lock(mu);
    std::vector<const std::pair<std::string, std::string>*> live;
    for (const auto& e : executions) {
      if (!ended_executions.contains(e.first)) live.push_back(&e);
    }
    if (live.empty()) return std::nullopt;
    return *live[std::uniform_int_distribution<std::size_t>(0, live.size() - 1)(rng)];
  }
};

// The agents the operator starts executions of: shell fixtures.
struct Agents {
  std::string echo;
  std::string lead;
  std::string helper;
};

// The operator: starts executions of the shell agents (turns that succeed,
// fail, sleep; a lead that delegates through MCP), messages, stops, cancels
// and completes them, until `stop`.
void operator_loop(std::uint16_t port, std::uint64_t seed, const Agents& agents, const std::filesystem::path& cwd,
                   Ledger& ledger, const std::atomic<bool>& stop);

// The harness as one more worker: claims sessions through the sync endpoint,
// posts their events with known msg_seq (sometimes again, as a worker that
// missed an answer does), heartbeats and reports turn results, until `stop`.
// With `stall`, the worker stops syncing once it holds a session and has
// posted for it, and leaves the hold in the ledger (see returning_worker).
// With `named`, it names itself and the tasks it holds and ran, and now and
// then sends a turn result twice, as a worker that lost the first answer.
void worker_loop(std::uint16_t port, std::uint64_t seed, Ledger& ledger, const std::atomic<bool>& stop,
                 bool stall = false, bool named = false);

// A stalled worker that comes back after its session's liveness ran out
// (the server's scan resubmitted or failed it): it posts the next line of its
// old turn, fetches as a holder would (running whatever it is handed, as its
// agent), and reports its old turn completed. A worker that no longer holds
// the session must not take or settle anything of it.
void returning_worker(std::uint16_t port, Ledger& ledger);

}  // namespace lwcrash
