#pragma once

// The worker's sync loop: a small state machine over the sessions the
// scheduler hands out.
//
//   Idle           holds no session; syncs {} and waits the interval when
//                  nothing is assigned
//   RunningTurn    holds a session and runs one of its turns; syncs
//                  "running" (heartbeat and long-poll), cut short when the
//                  turn ends
//   BetweenTurns   holds a session, no turn runs; syncs "waiting_for_event"
//
// A "task_available" reply makes the next sync a "fetch_task"; a task that
// arrives while a turn runs waits in the pending queue and is reported with
// hasPendingTurn. A turn's result rides on the next sync, one per sync, in
// order, and is sent again until the scheduler has answered it. Each reply
// type is handled in one place (on_reply).

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/worker_protocol.hpp"
#include "worker/notifier.hpp"
#include "worker/transport.hpp"
#include "worker/turn.hpp"

namespace worker {

namespace protocol = scheduler::common::worker_protocol;

struct Settings {
  // The scheduler's base URL as agents should reach it (LOOMWRIGHT_API_BASE).
  std::string api_base;
  std::chrono::milliseconds interval{1000};
  // Retries of a failed sync wait this long, doubling up to the cap.
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_max{30000};
  std::chrono::milliseconds kill_grace{5000};
  std::chrono::milliseconds drain_limit{2000};
  // Tries of one live event post before its message is left to the result.
  int event_attempts = 3;
  // Where each session's private files (system prompt, MCP configuration)
  // go, in a directory of their own; empty: the system's temporary directory.
  std::filesystem::path private_root;
};

class Worker {
 public:
  enum class Phase { Idle, RunningTurn, BetweenTurns };

  Worker(boost::asio::any_io_executor executor, Transport& transport, Settings settings);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Syncs until shutdown(); then ends the running turn and removes the
  // session's private files.
  boost::asio::awaitable<void> run();
  void shutdown();

  Phase phase() const { return phase_; }

 private:
  struct Message {
    std::int64_t seq = 0;
    nlohmann::json payload;
    bool delivered = false;  // stored by the events endpoint
  };
  struct Session {
    std::string id;
    std::string execution_id;
    nlohmann::json payload;  // the full task payload of the assignment
    std::string agent_session_id;
    std::filesystem::path private_dir;
  };
  struct Turn {
    std::uint64_t number = 0;
    std::shared_ptr<TurnControl> control;
    std::vector<std::shared_ptr<Message>> messages;
    bool jsonl = false;    // a line that is a JSON object is the message itself
    bool discard = false;  // the session ended: no result
  };
  struct OutgoingEvent {
    std::string session_id;
    std::string execution_id;
    std::shared_ptr<Message> message;
  };
  struct SyncPlan {
    std::string body;
    bool long_poll = false;
    bool carries_result = false;
    bool fetch = false;
  };

  SyncPlan plan_sync() const;
  boost::asio::awaitable<void> on_reply(const protocol::WorkerSyncResponse& reply, const SyncPlan& plan,
                                        std::chrono::steady_clock::duration elapsed);
  boost::asio::awaitable<void> on_session_assigned(const protocol::SessionAssigned& assigned);
  void on_prompt_delivery(const protocol::PromptDelivery& delivery);
  void on_stop_turn();

  void start_turn(const nlohmann::json& message);
  void fail_turn(std::string error);
  void on_turn_finished(std::uint64_t number, TurnOutcome outcome);
  void on_output_line(std::uint64_t number, std::string line);
  boost::asio::awaitable<void> turn_task(std::uint64_t number, TurnSpec job, std::shared_ptr<TurnControl> control);
  boost::asio::awaitable<void> end_session(std::string_view why);

  boost::asio::awaitable<void> post_events();
  // Continues the session's message numbers after the ones already stored.
  boost::asio::awaitable<void> resume_seq(const std::string& session_id);
  std::int64_t next_seq();
  // Ends waits of the loop (and a long-poll in flight) so it looks again.
  void wake();
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration length);

  boost::asio::any_io_executor executor_;
  Transport& transport_;
  const Settings settings_;

  Phase phase_ = Phase::Idle;
  bool stopping_ = false;
  std::optional<Session> session_;
  std::optional<Turn> turn_;
  std::uint64_t turns_started_ = 0;
  std::deque<nlohmann::json> pending_turns_;  // messages of tasks fetched while a turn ran
  std::deque<protocol::SessionResult> results_;  // not yet answered by the scheduler
  bool fetch_requested_ = false;
  bool long_poll_in_flight_ = false;
  std::chrono::milliseconds backoff_;
  std::int64_t last_seq_ = 0;  // of the session held
  Notifier wake_;

  std::deque<OutgoingEvent> outgoing_;
  bool posting_ = false;
  bool poster_running_ = false;
  Notifier poster_wake_;
  Notifier poster_idle_;
};

// The agent's process environment: `base` ("NAME=value" entries, the
// worker's own), then the agent's `env`, then the variables the briefings
// promise agents; a later one replaces an earlier one of the same name.
std::vector<std::string> agent_environment(const std::vector<std::string>& base,
                                           const std::map<std::string, std::string>& agent_env,
                                           const std::map<std::string, std::string>& loomwright);

// The turn's standard input: the text parts of the message joined by newlines.
std::string turn_input(const nlohmann::json& message);

}  // namespace worker
