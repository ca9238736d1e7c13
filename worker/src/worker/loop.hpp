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
// hasPendingTurn. Every sync and event post carries the worker's id, so the
// scheduler serves a session only to the worker that claimed it. When the
// scheduler numbers its tasks, each sync names the tasks the worker holds and
// each result the tasks its turn ran, and a task handed out again (the
// scheduler could not know it arrived) runs only once. A turn's result rides on the next sync, one per sync, in
// order, and is sent again until the scheduler has answered it. Each reply
// type is handled in one place (on_reply).
//
// The agent's output goes out line by line through the events endpoint, in
// the order it was printed: a post that fails stays first in line and is tried
// again while the worker holds its session, and a turn's result waits until
// every line of the turn went out. Only lines not yet delivered are kept; while
// they pass the backlog's limits (bytes and lines) the agent's output is not
// read, so the agent waits on its own output as it would on a slow terminal.
// A turn that was stopped or timed out reports once its backlog went out; the
// output its agent left unread goes nowhere. While such a turn winds down the
// worker goes on syncing, and when its session ends nothing more of it is
// posted.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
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
  // Tries of one event post of a session this worker no longer holds; the
  // posts of the session held are tried until they are taken.
  int event_attempts = 3;
  // Bytes of undelivered output above which the agent's output waits.
  std::size_t backlog_limit = 4 * 1024 * 1024;
  // Undelivered messages at which the agent's output waits: a stopped turn
  // reports once its backlog is delivered, and each message is one post, so
  // this many take about a second to deliver.
  std::size_t backlog_messages = 256;
  // Where each session's private files (system prompt, MCP configuration)
  // go, in a directory of their own; empty: the system's temporary directory.
  std::filesystem::path private_root;
  // Sent with every sync and event post; empty: a random one of this process.
  std::string worker_id;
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
  struct Session {
    std::string id;
    std::string execution_id;
    nlohmann::json payload;  // the full task payload of the assignment
    std::string agent_session_id;
    std::filesystem::path private_dir;
    // The scheduler numbers this session's tasks (its assignment had an id).
    bool numbered = false;
    // Tasks received and not yet named by a result the scheduler answered.
    std::vector<std::int64_t> held_tasks;
    // Every task received for the session, to know a task handed out again.
    std::set<std::int64_t> seen_tasks;
  };
  struct PendingTurn {
    nlohmann::json message;
    std::optional<std::int64_t> task_id;
  };
  struct Turn {
    std::uint64_t number = 0;
    std::shared_ptr<TurnControl> control;
    // The turn's last message with a text: the result repeats it (its number
    // makes the repeat harmless) so that the scheduler can tell the session's
    // parent what the turn ended with.
    std::optional<protocol::TurnMessagePayload> last_text;
    bool jsonl = false;    // a line that is a JSON object is the message itself
    bool discard = false;  // the session ended: no result
    // The task the turn runs, and those of pending turns a stop or a failure
    // dropped with it: what its result names.
    std::vector<std::int64_t> task_ids;
  };
  struct OutgoingEvent {
    std::string session_id;
    std::string body;  // the events post, encoded once
    int failures = 0;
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

  void start_turn(const nlohmann::json& message, std::optional<std::int64_t> task_id);
  void fail_turn(std::optional<std::int64_t> task_id, std::string error);
  // Takes a task the scheduler handed out; false for one this worker has had.
  bool take_task(std::optional<std::int64_t> task_id);
  // Drops the pending turns; returns their task ids.
  std::vector<std::int64_t> drop_pending();
  // The scheduler answered the sync that carried `result`.
  void result_answered(const protocol::SessionResult& result);
  void on_turn_finished(std::uint64_t number, TurnOutcome outcome);
  void on_output_line(std::uint64_t number, std::string line);
  void send_message(nlohmann::json payload);
  bool output_full() const;
  // The session `session_id` has events not yet delivered.
  bool undelivered(const std::string& session_id) const;
  boost::asio::awaitable<void> turn_task(std::uint64_t number, TurnSpec job, std::shared_ptr<TurnControl> control);
  boost::asio::awaitable<void> end_session(std::string_view why);
  // Forgets the undelivered events of `session_id` but one in flight.
  void drop_events(const std::string& session_id);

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
  const std::string worker_id_;

  Phase phase_ = Phase::Idle;
  bool stopping_ = false;
  std::optional<Session> session_;
  std::optional<Turn> turn_;
  std::uint64_t turns_started_ = 0;
  std::deque<PendingTurn> pending_turns_;  // tasks fetched while a turn ran
  std::deque<protocol::SessionResult> results_;  // not yet answered by the scheduler
  bool fetch_requested_ = false;
  bool long_poll_in_flight_ = false;
  std::chrono::milliseconds backoff_;
  std::int64_t last_seq_ = 0;  // of the session held
  Notifier wake_;

  std::deque<OutgoingEvent> outgoing_;
  std::size_t backlog_bytes_ = 0;  // of the bodies in outgoing_
  bool poster_running_ = false;
  bool posting_ = false;  // the front of outgoing_ is in flight
  Notifier poster_wake_;
  Notifier poster_idle_;
  Notifier poster_retry_;  // ends a retry's pause early (shutdown, release)
};

// The agent's process environment: `base` ("NAME=value" entries, the
// worker's own), then the agent's `env`, then the variables the briefings
// promise agents; a later one replaces an earlier one of the same name.
std::vector<std::string> agent_environment(const std::vector<std::string>& base,
                                           const std::map<std::string, std::string>& agent_env,
                                           const std::map<std::string, std::string>& loomwright);

// The turn's standard input: the text parts of the message joined by newlines.
std::string turn_input(const nlohmann::json& message);

// Output lines become messages whose JSON encoding stays this small, so that a
// message fits any request the scheduler takes, a turn result included.
inline constexpr std::size_t kMaxMessageText = 256 * 1024;
// Deeper JSON objects are sent as text: the scheduler refuses requests nested
// deeper than 127 levels, and a result wraps a message in four of them.
inline constexpr int kMaxMessageDepth = 100;

// `line` cut where needed so that each piece, written as a JSON string,
// takes at most about `limit` bytes; pieces end on whole UTF-8 characters.
std::vector<std::string_view> split_for_json(std::string_view line, std::size_t limit);

// How deep the arrays and objects of the JSON text `text` nest (strings
// skipped); any text is scanned, valid or not.
int json_nesting(std::string_view text);

}  // namespace worker
