/*
 * Drives one worker against the scheduler. run() loops on sync requests built by plan_sync(); the
 * replies assign a session, deliver prompts, ask for a task fetch, complete the session or stop
 * the running turn. start_turn() prepares each turn's working directory, private prompt and MCP
 * files and environment, then spawns turn_task(); each printed line becomes a numbered message in
 * outgoing_, which post_events() posts in order as a separate coroutine. A turn's end becomes a
 * SessionResult queued in results_, sent one per sync. The coroutines are spawned on executor_ and
 * share session_, turn_, phase_, results_ and outgoing_; wake_, poster_wake_, poster_idle_ and
 * poster_retry_ cut each other's waits short.
 */
#include "worker/loop.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "common/a2a.hpp"
#include "common/storage_paths.hpp"
#include "worker/log.hpp"

extern char** environ;

namespace worker {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Upper bound of the wait for the end of a turn that was told to stop.
constexpr auto kTurnEndMargin = std::chrono::seconds(5);

// Compact serialization; invalid UTF-8 is replaced with U+FFFD instead of throwing, so any agent
// output can be measured and sent.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// A fresh random UUID string, used for worker ids and agent session ids.
std::string new_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Yields a copy of object[key] only when object is a JSON object and that member is a string;
// anything else, including a missing key, gives nullopt.
std::optional<std::string> text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Writes a file only its owner may read; an existing file is replaced.
std::optional<std::string> write_private_file(const fs::path& path, std::string_view content) {
  // O_NOFOLLOW makes open fail when the final path component is a symbolic link; O_TRUNC drops any
  // earlier content before the new bytes are written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Returns the error text; success is signalled by nullopt.
  if (fd < 0) return fmt::format("cannot write {}: {}", path.string(), std::strerror(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is simply retried; partial writes advance done and loop
    // until every byte is out.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is captured before close, which may overwrite it.
      const std::string reason = std::strerror(errno);
      ::close(fd);
      return fmt::format("cannot write {}: {}", path.string(), reason);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::nullopt;
}

// Copies the worker process's own environment as NAME=value strings; it is the base that
// agent_environment() overlays.
std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

// The bytes one input byte takes in a JSON string: escapes for quotes,
// backslashes and control characters; a byte of a broken UTF-8 sequence
// becomes U+FFFD, three bytes.
std::size_t json_width(unsigned char c) {
  // Each escape costs two bytes; for example a newline is written as backslash and n.
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  if (c < 0x20) return 6;
  if (c >= 0x80) return 3;
  return 1;
}

// The text the scheduler takes as a message's last text, as it reads it:
// a "text" in "parts", or a "content" element of type "text".
bool carries_text(const json& payload) {
  // A bare JSON string counts as text; any other non-object counts as no text.
  if (!payload.is_object()) return payload.is_string();
  if (auto parts = payload.find("parts"); parts != payload.end() && parts->is_array()) {
    for (const auto& part : *parts) {
      if (part.is_object() && part.contains("text") && part["text"].is_string()) return true;
    }
  }
  if (auto content = payload.find("content"); content != payload.end() && content->is_array()) {
    for (const auto& element : *content) {
      if (element.is_object() && element.value("type", json()) == "text" && element.contains("text") &&
          element["text"].is_string()) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

// Cuts line into consecutive views whose JSON-escaped widths stay within limit. Example with limit
// 4 and "abcdef": bytes 0 to 3 fill the width to 4, byte 4 would make 5, so "abcd" is cut and "ef"
// follows. The views point into line, which must outlive them.
std::vector<std::string_view> split_for_json(std::string_view line, std::size_t limit) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  std::size_t width = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const std::size_t w = json_width(c);
    // A cut never falls on a UTF-8 continuation byte (10xxxxxx), so multi-byte characters stay
    // whole; the piece holding such a character may therefore run past limit by its continuation
    // bytes. The i > start test keeps every piece at least one byte long.
    if (width + w > limit && i > start && (c & 0xC0) != 0x80) {
      pieces.push_back(line.substr(start, i - start));
      start = i;
      width = 0;
    }
    width += w;
  }
  // An empty line still yields one empty piece, so callers always get at least one.
  if (start < line.size() || pieces.empty()) pieces.push_back(line.substr(start));
  return pieces;
}

// Returns the deepest bracket nesting, skipping brackets inside strings and the byte after each
// backslash there. Example: {"a":[1,{"b":"]"}]} gives 3. It runs before parsing, so too-deep lines
// never reach the parser.
int json_nesting(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // depth is incremented before the comparison, so a lone "[" gives 1.
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// Later layers win: base, then the agent's own variables, then the LOOMWRIGHT_ ones. For example,
// base PATH=/bin overlaid with agent PATH=/opt yields PATH=/opt. The map also sorts the result by
// name and leaves one entry per name.
std::vector<std::string> agent_environment(const std::vector<std::string>& base,
                                           const std::map<std::string, std::string>& agent_env,
                                           const std::map<std::string, std::string>& loomwright) {
  std::map<std::string, std::string> merged;
  for (const auto& entry : base) {
    const auto eq = entry.find('=');
    // Base entries without '=' or with an empty name are skipped; among duplicate base names the
    // last one wins.
    if (eq == std::string::npos || eq == 0) continue;
    merged.insert_or_assign(entry.substr(0, eq), entry.substr(eq + 1));
  }
  for (const auto& [name, value] : agent_env) merged.insert_or_assign(name, value);
  for (const auto& [name, value] : loomwright) merged.insert_or_assign(name, value);
  std::vector<std::string> entries;
  entries.reserve(merged.size());
  for (const auto& [name, value] : merged) entries.push_back(name + "=" + value);
  return entries;
}

// Joins the string "text" members of message.parts with newlines; parts without such text are
// skipped. A message that is not an object, or has no parts array, gives an empty input.
std::string turn_input(const json& message) {
  std::string input;
  if (!message.is_object()) return input;
  auto parts = message.find("parts");
  if (parts == message.end() || !parts->is_array()) return input;
  bool first = true;
  for (const auto& part : *parts) {
    auto text = text_member(part, "text");
    if (!text) continue;
    if (!first) input.push_back('\n');
    input += *text;
    first = false;
  }
  return input;
}

// An empty configured worker id is replaced by a random one, so each worker identifies itself in
// every sync. backoff_ starts at the initial delay and is reset to it after each accepted sync.
Worker::Worker(asio::any_io_executor executor, Transport& transport, Settings settings)
    : executor_(executor),
      transport_(transport),
      settings_(std::move(settings)),
      worker_id_(settings_.worker_id.empty() ? new_uuid() : settings_.worker_id),
      backoff_(settings_.backoff_initial),
      wake_(executor),
      poster_wake_(executor),
      poster_idle_(executor),
      poster_retry_(executor) {}

// Removes the private prompt and MCP files of a session still held when the worker is destroyed;
// errors are ignored here.
Worker::~Worker() {
  if (session_ && !session_->private_dir.empty()) {
    std::error_code ignored;
    fs::remove_all(session_->private_dir, ignored);
  }
}

// wake() ends a pause or an interruptible long-poll of run(); poster_retry_ ends a retry wait of
// post_events(), so both loops see stopping_ promptly.
void Worker::shutdown() {
  stopping_ = true;
  wake();
  poster_retry_.notify();
}

void Worker::wake() {
  wake_.notify();
  // Only a long-poll is interrupted; a sync that carries a result or a fetch is left to finish, so
  // its answer is not lost.
  if (long_poll_in_flight_) transport_.interrupt_sync();
}

// Returns after length, or earlier when wake() notifies wake_.
asio::awaitable<void> Worker::pause(Clock::duration length) { co_await wake_.wait_for(length); }

// Pre-increment: the first message after resume_seq() is numbered one above the highest stored
// number.
std::int64_t Worker::next_seq() { return ++last_seq_; }

asio::awaitable<void> Worker::resume_seq(const std::string& session_id) {
  // Numbers the scheduler already stored for this session (by an earlier
  // worker, or this one before a restart) would make new messages look like
  // duplicates. Only the highest is asked for, never the session's history.
  HttpResult result = co_await transport_.get("/api/worker/sessions/" + session_id + "/msg-seq");
  // Parsing without exceptions yields a discarded value on bad text; that value is not an object,
  // so it falls through to the clock-based fallback.
  if (result.status == 200) {
    json answer = json::parse(result.body, nullptr, false);
    auto seq = answer.is_object() ? answer.find("msgSeq") : answer.end();
    if (answer.is_object() && seq != answer.end() && seq->is_number_integer()) {
      last_seq_ = seq->get<std::int64_t>();
      co_return;
    }
  }
  // Unknown: wall-clock microseconds lie above anything numbered from 1 and
  // grow across restarts, even two within one second; they stay below 2^53,
  // so readers that hold JSON numbers as doubles keep them exact.
  last_seq_ =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The log shows the transport error when no status came back, else the HTTP status.
  log::warn(fmt::format("cannot read the stored messages of session {} ({}); numbering from {}", session_id,
                        result.status == 0 ? result.error : std::to_string(result.status), last_seq_));
}

// Builds one sync request. The status follows this priority: a requested fetch first, then running
// while a turn runs, else waiting for an event. Only results_.front() is carried, so several
// queued results go out one sync at a time, oldest first. Without a session the request carries
// only the worker id and long_poll stays false.
Worker::SyncPlan Worker::plan_sync() const {
  SyncPlan plan;
  protocol::WorkerSyncRequest request;
  if (session_) {
    protocol::SessionState state;
    state.session_id = session_->id;
    state.agent_session_id = session_->agent_session_id;
    // Task ids are reported only for a session whose tasks carry ids.
    if (session_->numbered) state.task_ids = session_->held_tasks;
    if (fetch_requested_) {
      state.status = protocol::kStatusFetchTask;
      plan.fetch = true;
    } else {
      state.status = phase_ == Phase::RunningTurn ? protocol::kStatusRunning : protocol::kStatusWaitingForEvent;
    }
    request.session_state = std::move(state);
    if (!results_.empty()) {
      request.session_result = results_.front();
      plan.carries_result = true;
    }
    // A sync that reports a result or fetches answers at once; only the
    // others wait on the server and may be cut short.
    plan.long_poll = !plan.carries_result && !plan.fetch;
  }
  request.worker_id = worker_id_;
  plan.body = protocol::to_json_text(request);
  return plan;
}

asio::awaitable<void> Worker::run() {
  // The event poster is spawned once, even when run() is entered again, and lives until run()
  // clears poster_running_.
  if (!poster_running_) {
    poster_running_ = true;
    asio::co_spawn(executor_, post_events(), asio::detached);
  }
  while (!stopping_) {
    const SyncPlan plan = plan_sync();
    const auto started = Clock::now();
    // Set before the request goes out, so a wake() during the wait interrupts it.
    long_poll_in_flight_ = plan.long_poll;
    HttpResult result = co_await transport_.sync(plan.body);
    long_poll_in_flight_ = false;
    if (stopping_) break;
    // An interrupted long-poll is planned again at once, so the new state (for example a turn that
    // just started) is reported without waiting.
    if (result.interrupted) continue;
    if (result.retryable()) {
      log::warn(result.status == 0 ? fmt::format("sync failed: {}; retrying in {}ms", result.error, backoff_.count())
                                   : fmt::format("sync answered {}; retrying in {}ms", result.status, backoff_.count()));
      co_await pause(backoff_);
      // Exponential backoff: with an initial 1 s and a maximum of 8 s the pauses are 1, 2, 4, 8, 8
      // s.
      backoff_ = std::min(backoff_ * 2, settings_.backoff_max);
      continue;
    }
    if (result.status != 200) {
      // Sending the same body again would be refused again.
      log::error(fmt::format("sync refused with {}: {}", result.status, result.body));
      if (plan.carries_result) {
        // What the scheduler refuses is in the turn's messages or its
        // standard error; the turn's end itself must still reach it.
        protocol::SessionResult& refused = results_.front();
        // First refusal: the result loses its messages and standard error and is resent. If the
        // stripped result is refused again it is dropped, so a bad result can never block the sync
        // loop forever.
        if (!refused.turn_messages.empty() || refused.stderr_text) {
          log::error(
              fmt::format("sending the turn result of session {} again without its messages", refused.session_id));
          refused.turn_messages.clear();
          refused.stderr_text.reset();
        } else {
          log::error(fmt::format("dropping the turn result of session {} the scheduler refused", refused.session_id));
          // The dropped result's tasks are still released from held_tasks, as if the scheduler had
          // answered it.
          result_answered(refused);
          results_.pop_front();
        }
      }
      // A refused fetch is not asked again until a new task_available arrives.
      if (plan.fetch) fetch_requested_ = false;
      co_await pause(backoff_);
      backoff_ = std::min(backoff_ * 2, settings_.backoff_max);
      continue;
    }
    backoff_ = settings_.backoff_initial;
    if (plan.carries_result) {
      // Only after an accepted sync does the reported result leave the queue; a failed sync
      // resends it.
      result_answered(results_.front());
      results_.pop_front();
    }
    if (plan.fetch) fetch_requested_ = false;
    auto reply = protocol::read_sync_response_text(result.body);
    if (!reply) {
      log::error(fmt::format("unreadable sync answer ({}): {}", reply.error(), result.body));
      co_await pause(settings_.interval);
      continue;
    }
    co_await on_reply(*reply, plan, Clock::now() - started);
  }
  // Releases any session, then stops the poster: poster_running_ goes false and both of its waits
  // are notified so post_events() can see it.
  co_await end_session("the worker is shutting down");
  poster_running_ = false;
  poster_wake_.notify();
  poster_retry_.notify();
}

// Handles one parsed reply. elapsed is the time the sync took, used to keep quick empty answers
// from looping fast.
asio::awaitable<void> Worker::on_reply(const protocol::WorkerSyncResponse& reply, const SyncPlan& plan,
                                       Clock::duration elapsed) {
  if (std::holds_alternative<protocol::NoAction>(reply)) {
    // A long-poll that came back at once (an older scheduler, or one in
    // trouble) must not turn into a busy loop.
    if (!session_) {
      co_await pause(settings_.interval);
    } else if (plan.long_poll && elapsed < settings_.interval) {
      // Example: with a 2 s interval and a long-poll that answered after 0.3 s, the loop pauses
      // the remaining 1.7 s. A sync that carried a result or a fetch is not held back.
      co_await pause(settings_.interval - elapsed);
    }
  } else if (auto* assigned = std::get_if<protocol::SessionAssigned>(&reply)) {
    co_await on_session_assigned(*assigned);
  } else if (auto* delivery = std::get_if<protocol::PromptDelivery>(&reply)) {
    on_prompt_delivery(*delivery);
  } else if (auto* available = std::get_if<protocol::TaskAvailable>(&reply)) {
    // A task_available for another session is ignored; only the held session sets
    // fetch_requested_, which the next plan_sync() turns into a fetch.
    if (session_ && available->session_id == session_->id) {
      fetch_requested_ = true;
    } else {
      log::warn(fmt::format("task_available for session {} which this worker does not hold", available->session_id));
    }
  } else if (auto* complete = std::get_if<protocol::SessionComplete>(&reply)) {
    if (session_ && complete->session_id == session_->id) {
      co_await end_session("the session is complete");
    } else {
      log::warn(fmt::format("session_complete for session {} which this worker does not hold", complete->session_id));
    }
  } else if (auto* command = std::get_if<protocol::Command>(&reply)) {
    if (command->command == protocol::kCommandStopTurn) {
      on_stop_turn();
      // The scheduler answers "stop_turn" at once until the stop is reported.
      // While the turn winds down the loop asks again after the interval (the
      // turn's end cuts the pause short), so that a cancel meanwhile is heard.
      if (turn_) co_await pause(settings_.interval);
    } else {
      log::warn(fmt::format("unknown command '{}' ignored", command->command));
      co_await pause(settings_.interval);
    }
  }
}

// A new session replaces the held one. The agent session id resumes the payload's resumeSessionId
// when it has one, else it is new. The message numbers are fetched before session_ is set, and the
// first turn starts with the payload's message, or null when there is none.
asio::awaitable<void> Worker::on_session_assigned(const protocol::SessionAssigned& assigned) {
  if (session_) {
    log::warn(fmt::format("session {} assigned while holding session {}; letting the old one go", assigned.session_id,
                          session_->id));
    co_await end_session("another session was assigned");
  }
  Session session;
  session.id = assigned.session_id;
  session.execution_id = assigned.task.execution_id;
  session.payload = assigned.task.task_payload;
  session.agent_session_id = text_member(session.payload, "resumeSessionId").value_or("");
  if (session.agent_session_id.empty()) session.agent_session_id = new_uuid();
  // A session counts as numbered once any of its tasks has an id; only numbered sessions report
  // task ids.
  session.numbered = assigned.task.task_id.has_value();
  if (assigned.task.task_id) {
    session.held_tasks.push_back(*assigned.task.task_id);
    session.seen_tasks.insert(*assigned.task.task_id);
  }
  log::info(fmt::format("session {} assigned (execution {})", session.id, session.execution_id));
  co_await resume_seq(session.id);
  session_ = std::move(session);
  fetch_requested_ = false;
  phase_ = Phase::BetweenTurns;
  start_turn(session_->payload.is_object() ? session_->payload.value("message", json()) : json(),
             assigned.task.task_id);
}

// Prompts for a session not held are dropped, and so are tasks seen before. While a turn runs the
// prompt waits in pending_turns_; between turns it starts at once.
void Worker::on_prompt_delivery(const protocol::PromptDelivery& delivery) {
  if (!session_ || delivery.session_id != session_->id) {
    log::warn(fmt::format("prompt_delivery for session {} which this worker does not hold; task dropped",
                          delivery.session_id));
    return;
  }
  if (!take_task(delivery.task.task_id)) {
    // take_task() refuses only a task that has an id, so the dereference here always has a value.
    log::info(fmt::format("task {} of session {} was handed out again; it runs once", *delivery.task.task_id,
                          delivery.session_id));
    return;
  }
  const json& payload = delivery.task.task_payload;
  // A task that carries a whole configuration (a resubmission) replaces the
  // one the session was assigned with.
  if (payload.is_object() && payload.contains("agent_config")) session_->payload = payload;
  json message = payload.is_object() ? payload.value("message", json()) : json();
  if (phase_ == Phase::RunningTurn) {
    pending_turns_.push_back(PendingTurn{std::move(message), delivery.task.task_id});
  } else {
    start_turn(message, delivery.task.task_id);
  }
}

// Deduplicates by task id: a task without an id is always accepted and never recorded, and the
// first task with an id makes the session numbered. Precondition: session_ is held.
bool Worker::take_task(std::optional<std::int64_t> task_id) {
  if (!task_id) return true;
  if (!session_->seen_tasks.insert(*task_id).second) return false;
  session_->numbered = true;
  session_->held_tasks.push_back(*task_id);
  return true;
}

// Empties pending_turns_ and returns the ids of the queued tasks that had one, in queue order.
std::vector<std::int64_t> Worker::drop_pending() {
  std::vector<std::int64_t> ids;
  for (const PendingTurn& pending : pending_turns_) {
    if (pending.task_id) ids.push_back(*pending.task_id);
  }
  pending_turns_.clear();
  return ids;
}

// Releases from held_tasks every id the answered result named; a result without task ids, or one
// for another session, changes nothing.
void Worker::result_answered(const protocol::SessionResult& result) {
  if (!session_ || !result.task_ids || result.session_id != session_->id) return;
  std::erase_if(session_->held_tasks, [&](std::int64_t id) {
    return std::find(result.task_ids->begin(), result.task_ids->end(), id) != result.task_ids->end();
  });
}

// A stop always drops the queued prompts. A running turn is told to stop and reports the dropped
// ids with its own when it ends. With no turn running, a stopped result is queued at once unless
// one is already waiting.
void Worker::on_stop_turn() {
  std::vector<std::int64_t> dropped = drop_pending();
  if (phase_ == Phase::RunningTurn) {
    // The stop's result names the dropped tasks with the turn's own.
    turn_->task_ids.insert(turn_->task_ids.end(), dropped.begin(), dropped.end());
    // Logged only for the first stop of a turn, since the scheduler repeats stop_turn until the
    // stop is reported.
    if (!turn_->control->stop_requested) {
      log::info(fmt::format("stopping the running turn of session {}", session_->id));
    }
    turn_->control->stop();
    return;
  }
  if (!session_) return;
  // A stop asked again before the stopped turn's report was answered is the
  // same stop.
  const bool reported = std::any_of(results_.begin(), results_.end(), [&](const protocol::SessionResult& queued) {
    return queued.session_id == session_->id && queued.error_kind == protocol::kErrorKindStoppedByUser;
  });
  if (reported) return;
  // Nothing runs: the stop is acknowledged at once, so the scheduler can
  // settle the session.
  protocol::SessionResult result;
  result.session_id = session_->id;
  result.agent_session_id = session_->agent_session_id;
  result.error_kind = std::string(protocol::kErrorKindStoppedByUser);
  if (session_->numbered) result.task_ids = std::move(dropped);
  results_.push_back(std::move(result));
}

// Reports a turn that could not even start, as executor_failed, naming its task first and then
// every dropped queued task. Precondition: session_ is held and no turn runs, since phase_ is set
// straight to BetweenTurns.
void Worker::fail_turn(std::optional<std::int64_t> task_id, std::string error) {
  log::warn(fmt::format("turn of session {} failed: {}", session_->id, error));
  protocol::SessionResult result;
  result.session_id = session_->id;
  result.agent_session_id = session_->agent_session_id;
  result.error = std::move(error);
  result.error_kind = "executor_failed";
  std::vector<std::int64_t> ids = drop_pending();
  if (task_id) ids.insert(ids.begin(), *task_id);
  if (session_->numbered) result.task_ids = std::move(ids);
  results_.push_back(std::move(result));
  phase_ = Phase::BetweenTurns;
}

void Worker::start_turn(const json& message, std::optional<std::int64_t> task_id) {
  Session& session = *session_;
  const json& payload = session.payload;
  // Each failed step reports through fail_turn() and returns before turn_ is set, so no turn is
  // left half started.
  if (!payload.is_object()) return fail_turn(task_id, "the task payload is not a JSON object");
  auto config = payload.find("agent_config");
  if (config == payload.end()) return fail_turn(task_id, "the task payload has no agent_config");
  auto command = parse_agent_config(*config);
  if (!command) return fail_turn(task_id, command.error());

  fs::path cwd;
  // A non-empty cwd in the payload is used as given; otherwise a per-session directory is created
  // under the projects directory, keyed by project_id (defaulting to "no-project"), execution and
  // session.
  if (auto given = text_member(payload, "cwd"); given && !given->empty()) {
    cwd = *given;
  } else {
    auto root = scheduler::common::paths::ensure_projects_dir();
    if (!root) return fail_turn(task_id, fmt::format("no working directory: {}", root.error()));
    cwd = scheduler::common::paths::session_dir(text_member(payload, "project_id").value_or("no-project"),
                                                session.execution_id, session.id);
    std::error_code ec;
    fs::create_directories(cwd, ec);
    if (ec) {
      return fail_turn(task_id, fmt::format("cannot create working directory {}: {}", cwd.string(), ec.message()));
    }
  }

  // One private directory per session, made once by mkdtemp, which replaces the XXXXXX with a
  // unique name; later turns rewrite the same two files inside it.
  if (session.private_dir.empty()) {
    const fs::path root = settings_.private_root.empty() ? fs::temp_directory_path() : settings_.private_root;
    std::string templ = (root / "loomwright-session-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      return fail_turn(task_id, fmt::format("cannot create a private directory under {}: {}", root.string(),
                                   std::strerror(errno)));
    }
    session.private_dir = templ;
  }
  const fs::path prompt_file = session.private_dir / "system-prompt.md";
  const fs::path mcp_file = session.private_dir / "mcp.json";
  const json& agent_config = *config;
  std::string prompt = text_member(agent_config, "system_prompt").value_or("");
  if (auto error = write_private_file(prompt_file, prompt)) return fail_turn(task_id, *error);
  // A non-object mcp_servers member is ignored and only the scheduler's entry is written.
  json servers = json::object();
  if (auto listed = payload.find("mcp_servers"); listed != payload.end() && listed->is_object()) servers = *listed;
  // The scheduler's own endpoint, reached with the session's token.
  servers["loomwright"] = {{"type", "http"},
                           {"url", settings_.api_base + "/mcp"},
                           {"headers", {{"Authorization", "Bearer " + session.id}}}};
  if (auto error = write_private_file(mcp_file, dump(json{{"mcpServers", servers}}))) return fail_turn(task_id, *error);

  std::map<std::string, std::string> loomwright{
      {"LOOMWRIGHT_SESSION_ID", session.id},
      {"LOOMWRIGHT_EXECUTION_ID", session.execution_id},
      {"LOOMWRIGHT_API_BASE", settings_.api_base},
      {"LOOMWRIGHT_AGENT_SESSION_ID", session.agent_session_id},
      {"LOOMWRIGHT_SYSTEM_PROMPT_FILE", prompt_file.string()},
      {"LOOMWRIGHT_MCP_CONFIG_FILE", mcp_file.string()},
  };
  // LOOMWRIGHT_PROJECT_ID is set only when the payload names a project.
  if (auto project = text_member(payload, "project_id")) loomwright.emplace("LOOMWRIGHT_PROJECT_ID", *project);

  TurnSpec job;
  job.env = agent_environment(own_environment(), command->env, loomwright);
  // Fallback search path when the merged environment has no PATH; the merged entries are unique by
  // name, so at most one PATH= entry exists.
  std::string search_path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : job.env) {
    if (entry.starts_with("PATH=")) search_path = entry.substr(5);
  }
  auto program = find_program(command->program, search_path);
  if (!program) return fail_turn(task_id, fmt::format("agent command '{}' not found on PATH", command->program));
  job.program = std::move(*program);
  // Read before command is moved into job.
  const bool jsonl = command->jsonl;
  job.command = std::move(*command);
  job.cwd = std::move(cwd);
  job.input = turn_input(message);
  job.kill_grace = settings_.kill_grace;
  job.drain_limit = settings_.drain_limit;

  auto control = std::make_shared<TurnControl>(executor_);
  // The turn asks the worker whether the event backlog is full, letting run_turn hold back while
  // output waits to be posted.
  control->output_full = [this] { return output_full(); };
  Turn turn;
  // Turn numbers only grow, so callbacks of an earlier turn can be told apart and ignored.
  turn.number = ++turns_started_;
  turn.control = control;
  turn.jsonl = jsonl;
  if (task_id) turn.task_ids.push_back(*task_id);
  turn_ = std::move(turn);
  phase_ = Phase::RunningTurn;
  asio::co_spawn(executor_, turn_task(turn_->number, std::move(job), control), asio::detached);
  // A long-poll in flight reported the session as waiting.
  wake();
}

// Runs the agent, then holds the turn's end until the poster has delivered every queued line of
// the session. The wait stops early when the turn was replaced or discarded, the worker is
// stopping or the session is gone. poster_idle_ is notified by the poster when its queue empties
// and by drop_events() and end_session().
asio::awaitable<void> Worker::turn_task(std::uint64_t number, TurnSpec job, std::shared_ptr<TurnControl> control) {
  TurnOutcome outcome =
      co_await run_turn(std::move(job), [this, number](std::string line) { on_output_line(number, std::move(line)); },
                        control);
  // The turn's end goes after its lines, so what the scheduler stores stays
  // in the order the agent printed it.
  while (turn_ && turn_->number == number && !turn_->discard && !stopping_ && session_ &&
         undelivered(session_->id)) {
    co_await poster_idle_.wait_until(Clock::time_point::max());
  }
  on_turn_finished(number, std::move(outcome));
}

void Worker::on_output_line(std::uint64_t number, std::string line) {
  // A turn of a session that ended says nothing more.
  if (!turn_ || turn_->number != number || turn_->discard || !session_ || line.empty()) return;
  // In JSONL mode a line is sent as its own message only when it parses to an object within the
  // depth and size limits; the size is that of the re-serialized object.
  if (turn_->jsonl && json_nesting(line) <= kMaxMessageDepth) {
    json parsed = json::parse(line, nullptr, false);
    if (parsed.is_object() && dump(parsed).size() <= kMaxMessageText) return send_message(std::move(parsed));
  }
  // Anything else is text, cut where its encoding would grow past what one
  // request may carry: every byte printed is stored.
  for (std::string_view piece : split_for_json(line, kMaxMessageText)) {
    send_message(scheduler::common::a2a::build_message(scheduler::common::a2a::kRoleAgent,
                                                       {json{{"text", std::string(piece)}}}));
  }
}

// Each message takes the next sequence number. The last message carrying text is remembered with
// its number for the turn's result. backlog_bytes_ grows by the request body size and shrinks when
// the poster or drop_events() removes the event.
void Worker::send_message(json payload) {
  protocol::WorkerMessageRequest request;
  request.session_id = session_->id;
  request.execution_id = session_->execution_id;
  request.msg_seq = next_seq();
  request.worker_id = worker_id_;
  if (carries_text(payload)) {
    // A later text-bearing message replaces the earlier one, so the result names only the turn's
    // last text.
    turn_->last_text = protocol::TurnMessagePayload{request.msg_seq, payload};
  }
  request.payload = std::move(payload);
  OutgoingEvent event{session_->id, protocol::to_json_text(request), 0};
  backlog_bytes_ += event.body.size();
  outgoing_.push_back(std::move(event));
  poster_wake_.notify();
}

// A turn being discarded, or a stopping worker, is never held back, so its output can drain and it
// can end.
bool Worker::output_full() const {
  if (!turn_ || turn_->discard || stopping_) return false;
  // Full when the bytes exceed backlog_limit or the count reaches backlog_messages.
  return backlog_bytes_ > settings_.backlog_limit || outgoing_.size() >= settings_.backlog_messages;
}

bool Worker::undelivered(const std::string& session_id) const {
  return std::any_of(outgoing_.begin(), outgoing_.end(),
                     [&](const OutgoingEvent& event) { return event.session_id == session_id; });
}

// A finished turn whose number is not the current one is ignored. A discarded turn, or one whose
// session is gone, reports nothing and only wakes the waiters. Otherwise its result is queued with
// the last text, and with task ids if the session is numbered.
void Worker::on_turn_finished(std::uint64_t number, TurnOutcome outcome) {
  if (!turn_ || turn_->number != number) return;
  Turn turn = std::move(*turn_);
  turn_.reset();
  phase_ = session_ ? Phase::BetweenTurns : Phase::Idle;
  if (outcome.output_given_up && session_ && !turn.discard) {
    log::warn(fmt::format("the ended turn of session {} printed more than its backlog held; the rest was not delivered",
                          session_->id));
  }
  if (turn.discard || !session_) {
    wake();
    return;
  }
  protocol::SessionResult result;
  result.session_id = session_->id;
  result.agent_session_id = session_->agent_session_id;
  if (turn.last_text) result.turn_messages.push_back(std::move(*turn.last_text));
  std::vector<std::int64_t> ids = std::move(turn.task_ids);
  switch (outcome.kind) {
    case TurnOutcome::Kind::Completed:
      // has_pending_turn tells the scheduler another prompt is queued and starts next.
      result.has_pending_turn = !pending_turns_.empty();
      break;
    case TurnOutcome::Kind::Stopped: {
      result.error_kind = std::string(protocol::kErrorKindStoppedByUser);
      // A stopped or failed turn also drops the queued prompts and reports their ids, so after
      // those outcomes pending_turns_ is empty and only a completed turn leads to the next one
      // below.
      const auto dropped = drop_pending();
      ids.insert(ids.end(), dropped.begin(), dropped.end());
      break;
    }
    case TurnOutcome::Kind::Failed: {
      log::warn(fmt::format("turn of session {} failed: {}", session_->id, outcome.error));
      result.error = outcome.error;
      result.error_kind = "executor_failed";
      if (!outcome.stderr_tail.empty()) result.stderr_text = std::move(outcome.stderr_tail);
      const auto dropped = drop_pending();
      ids.insert(ids.end(), dropped.begin(), dropped.end());
      break;
    }
  }
  if (session_->numbered) result.task_ids = std::move(ids);
  results_.push_back(std::move(result));
  if (!pending_turns_.empty() && !stopping_) {
    PendingTurn next = std::move(pending_turns_.front());
    pending_turns_.pop_front();
    start_turn(next.message, next.task_id);
  }
  // Cuts any pause or long-poll so the queued result is reported without delay.
  wake();
}

// Releases the held session: its queued prompts and undelivered lines are dropped, and a running
// turn is discarded and stopped. made_room() frees a turn blocked on the backlog, and poster_idle_
// frees turn_task()'s wait. Then queued results are cleared and the private directory is removed.
asio::awaitable<void> Worker::end_session(std::string_view why) {
  if (!session_) co_return;
  log::info(fmt::format("releasing session {}: {}", session_->id, why));
  pending_turns_.clear();
  drop_events(session_->id);
  if (turn_) {
    turn_->discard = true;
    turn_->control->stop();
    turn_->control->made_room();
    poster_idle_.notify();
    // The bound covers the kill grace, the output drain and kTurnEndMargin; on_turn_finished()
    // calls wake(), which ends this wait early.
    const auto limit = Clock::now() + settings_.kill_grace + settings_.drain_limit + kTurnEndMargin;
    while (turn_ && Clock::now() < limit) co_await wake_.wait_until(limit);
    if (turn_) log::error(fmt::format("the turn of session {} did not end after SIGKILL", session_->id));
    // A turn still running past the bound is forgotten anyway; its later callbacks no longer match
    // turn_.
    turn_.reset();
  }
  results_.clear();
  fetch_requested_ = false;
  if (!session_->private_dir.empty()) {
    std::error_code ec;
    fs::remove_all(session_->private_dir, ec);
    if (ec) log::warn(fmt::format("cannot remove {}: {}", session_->private_dir.string(), ec.message()));
  }
  session_.reset();
  phase_ = Phase::Idle;
  // A post in flight for the session ends with the tries of a session let go.
  poster_retry_.notify();
}

void Worker::drop_events(const std::string& session_id) {
  // Nothing more is posted for a session let go: its end is the scheduler's
  // (a cancel, a completion) or the worker's own.
  const auto first = outgoing_.begin() + (posting_ && !outgoing_.empty() ? 1 : 0);
  // stable_partition keeps the surviving events in their original order and moves the dropped ones
  // to the end.
  const auto kept = std::stable_partition(first, outgoing_.end(),
                                          [&](const OutgoingEvent& event) { return event.session_id != session_id; });
  std::size_t dropped = 0;
  for (auto it = kept; it != outgoing_.end(); ++it) {
    backlog_bytes_ -= it->body.size();
    ++dropped;
  }
  outgoing_.erase(kept, outgoing_.end());
  if (dropped > 0) log::info(fmt::format("{} undelivered lines of session {} dropped", dropped, session_id));
  // An emptied queue frees a turn_task() waiting for delivery.
  if (outgoing_.empty()) poster_idle_.notify();
}

// Posts outgoing_ front to back, one at a time, with its own backoff. 2xx or a non-retryable
// answer removes the event. A retryable failure retries with backoff forever while the event's
// session is held, or else until event_attempts failures; for example, with 3 attempts the third
// failure drops an event of a released session.
asio::awaitable<void> Worker::post_events() {
  auto backoff = settings_.backoff_initial;
  while (poster_running_) {
    if (outgoing_.empty()) {
      // Signals that nothing is left to deliver before sleeping until send_message() or run()'s
      // shutdown notifies poster_wake_.
      poster_idle_.notify();
      co_await poster_wake_.wait_until(Clock::time_point::max());
      continue;
    }
    // Meanwhile the loop only pushes to the back and leaves an event in
    // flight in place: the front stays where it is.
    OutgoingEvent& event = outgoing_.front();
    // Marks the front event as in flight, so drop_events() leaves it in place.
    posting_ = true;
    HttpResult result = co_await transport_.post_event(event.body);
    posting_ = false;
    bool done = true;
    if (result.status >= 200 && result.status < 300) {
      backoff = settings_.backoff_initial;
    } else if (!result.retryable()) {
      log::error(fmt::format("event of session {} refused with {}: {}", event.session_id, result.status, result.body));
    } else {
      ++event.failures;
      // Later lines wait behind this one while the session is held: stored
      // order is printed order.
      const bool held = session_ && session_->id == event.session_id && poster_running_ && !stopping_;
      if (held || (event.failures < settings_.event_attempts && poster_running_)) {
        done = false;
      } else {
        log::error(fmt::format("event of session {} not delivered: {}", event.session_id,
                               result.status == 0 ? result.error : std::to_string(result.status)));
      }
    }
    if (done) {
      backlog_bytes_ -= event.body.size();
      outgoing_.pop_front();
      // Removing an event may bring the backlog back under its limits, letting a held-back turn
      // continue.
      if (turn_ && !output_full()) turn_->control->made_room();
      continue;
    }
    // Only the first failure of each event is logged; later retries stay quiet until it is
    // dropped.
    if (event.failures == 1) {
      log::warn(fmt::format("event of session {} not delivered ({}); retrying", event.session_id,
                            result.status == 0 ? result.error : std::to_string(result.status)));
    }
    // The wait ends early when shutdown() or end_session() notifies poster_retry_, so a released
    // session's event is decided on the next pass.
    co_await poster_retry_.wait_for(backoff);
    backoff = std::min(backoff * 2, settings_.backoff_max);
  }
  poster_idle_.notify();
}

}  // namespace worker
