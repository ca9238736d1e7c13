#include "crash_workload.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/worker_protocol.hpp"
#include "kit/http_client.hpp"

namespace lwcrash {

namespace {

namespace fs = std::filesystem;
namespace wp = scheduler::common::worker_protocol;
using nlohmann::json;
using std::chrono::milliseconds;

// A client that survives the server's death: every failure is an answer of 0.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  lwtest::HttpResponse post(const std::string& target, const std::string& body) {
    try {
      if (!http_) http_ = std::make_unique<lwtest::HttpClient>("127.0.0.1", port_);
      return http_->post_json(target, body);
    } catch (const std::exception&) {
      http_.reset();
      return lwtest::HttpResponse{};
    }
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<lwtest::HttpClient> http_;
};

json body_json(const lwtest::HttpResponse& r) {
  auto parsed = json::parse(r.body, nullptr, false);
  return parsed.is_discarded() ? json() : parsed;
}

// The harness's worker plays the agent: what it is handed has reached the agent.
void record_delivery(Ledger& ledger, const json& payload) {
  if (!payload.is_object() || !payload.contains("message") || !payload["message"].is_object() ||
      !payload["message"].contains("parts") || !payload["message"]["parts"].is_array()) {
    return;
  }
  std::lock_guard lock(ledger.mu);
  for (const json& part : payload["message"]["parts"]) {
    if (part.is_object() && part.contains("text") && part["text"].is_string()) {
      ++ledger.delivered_to_harness[part["text"].get<std::string>()];
    }
  }
}

// `hold` names the worker's hold of the session: a session held again (after
// its resubmission) numbers its lines from 1 again, and its turns' last lines
// must still differ.
json line_payload(std::int64_t seq, std::string_view hold) {
  return json{{"role", "ROLE_AGENT"}, {"parts", {{{"text", fmt::format("harness line {} [{}]", seq, hold)}}}}};
}

}  // namespace

void operator_loop(std::uint16_t port, std::uint64_t seed, const Agents& agents, const fs::path& cwd, Ledger& ledger,
                   const std::atomic<bool>& stop) {
  std::mt19937_64 rng(seed);
  Client client(port);
  std::uniform_int_distribution<int> percent(0, 99);
  int n = 0;
  while (!stop.load()) {
    ++n;
    const int roll = percent(rng);
    if (roll < 20) {
      const int kind = percent(rng);
      json body;
      if (kind < 20) {
        body = {{"root_agent_id", agents.lead},
                {"agent_ids", {agents.lead, agents.helper}},
                {"parts", {{{"text", fmt::format("helper: job {}", n)}}}},
                {"cwd", cwd.string()}};
      } else {
        const std::string text = kind < 70 ? fmt::format("hello {}", n)
                                 : kind < 80 ? fmt::format("sleep {}", n)
                                             : fmt::format("fail {}", n);
        body = {{"root_agent_id", agents.echo},
                {"agent_ids", {agents.echo}},
                {"parts", {{{"text", text}}}},
                {"cwd", cwd.string()}};
      }
      auto r = client.post("/api/executions", body.dump());
      if (r.status == 201) {
        json created = body_json(r);
        if (created.contains("session_id") && created["execution"].contains("id")) {
          std::lock_guard lock(ledger.mu);
          ledger.executions.emplace_back(created["execution"]["id"], created["session_id"]);
        }
        ledger.created.fetch_add(1);
      }
    } else if (auto picked = ledger.pick_execution(rng)) {
      const auto& [execution, session] = *picked;
      if (roll < 50) {
        // Unique across rounds (the seed is the round's), ended by "." so
        // that no text is the start of another.
        const bool sleep = percent(rng) >= 85;
        const std::string text = sleep ? std::string("sleep") : fmt::format("again {:x}-{}.", seed, n);
        const std::uint64_t order = ledger.order.fetch_add(1) + 1;
        auto r = client.post("/api/sessions/" + session + "/message", json{{"parts", {{{"text", text}}}}}.dump());
        if (r.status == 200 && !sleep) {
          std::lock_guard lock(ledger.mu);
          ledger.messages.push_back(Ledger::Message{session, text, order});
        }
      } else if (roll < 60) {
        {
          std::lock_guard lock(ledger.mu);
          ledger.last_stop[session] = ledger.order.fetch_add(1) + 1;
        }
        client.post("/api/sessions/" + session + "/stop", "{}");
      } else if (roll < 70) {
        const bool cancel = roll < 64;
        auto r = client.post("/api/sessions/" + session + (cancel ? "/cancel" : "/complete"), "{}");
        if (r.status == 200) {
          std::lock_guard lock(ledger.mu);
          ledger.ended_sessions[session] = cancel ? "canceled" : "completed";
        }
      } else {
        const bool cancel = roll < 85;
        auto r = client.post("/api/executions/" + execution + (cancel ? "/cancel" : "/complete"), "{}");
        if (r.status == 200) {
          std::lock_guard lock(ledger.mu);
          ledger.ended_executions[execution] = cancel ? "canceled" : "completed";
        }
      }
    }
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 40)(rng)));
  }
}

void worker_loop(std::uint16_t port, std::uint64_t seed, Ledger& ledger, const std::atomic<bool>& stop,
                 bool stall, bool named) {
  std::mt19937_64 rng(seed);
  Client client(port);
  std::uniform_int_distribution<int> percent(0, 99);
  struct Held {
    std::string session;
    std::string execution;
    std::string agent_session;
    std::int64_t next_seq = 1;
    std::optional<std::int64_t> task;  // the claim's task, until the turn is reported
    std::string hold;                  // unique to this worker's hold of the session
  };
  int claims = 0;
  // A named worker says who it is and which tasks it holds and ran, as our
  // own worker does; an unnamed one leaves the server to infer them.
  const std::optional<std::string> worker_id =
      named ? std::optional<std::string>(fmt::format("harness-{}", seed)) : std::nullopt;
  auto state_of = [&](const Held& h, std::string_view status, bool holding) {
    wp::SessionState state{h.session, std::string(status), h.agent_session, std::nullopt};
    if (named) state.task_ids = holding && h.task ? std::vector<std::int64_t>{*h.task} : std::vector<std::int64_t>{};
    return state;
  };
  std::optional<Held> held;
  while (!stop.load()) {
    if (!held) {
      wp::WorkerSyncRequest claim;
      claim.worker_id = worker_id;
      auto r = client.post("/api/worker/sync", wp::to_json_text(claim));
      json answer = body_json(r);
      if (r.status == 200 && answer.value("type", "") == "session_assigned") {
        held = Held{answer["sessionId"], answer["task"]["executionId"],
                    fmt::format("harness-{}-{}", seed, answer["sessionId"].get<std::string>()), 1, std::nullopt,
                    fmt::format("{}#{}", seed, ++claims)};
        if (answer["task"].contains("taskId") && answer["task"]["taskId"].is_number_integer()) {
          held->task = answer["task"]["taskId"].get<std::int64_t>();
        }
        record_delivery(ledger, answer["task"]["taskPayload"]);
      } else {
        // Slower than the real workers' polls, so they run most sessions.
        std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(60, 300)(rng)));
      }
      continue;
    }
    if (stall && held->next_seq > 1) {
      // Goes quiet with the session still held, as a worker whose process
      // stopped: it syncs no more until a later round brings it back.
      {
        std::lock_guard lock(ledger.mu);
        ledger.stalled = Ledger::StalledHold{held->session, held->execution, held->agent_session, held->next_seq};
      }
      while (!stop.load()) std::this_thread::sleep_for(milliseconds(20));
      return;
    }
    const int roll = percent(rng);
    const json text_payload = line_payload(held->next_seq, held->hold);
    if (roll < 2) {
      wp::WorkerSyncRequest request;
      request.worker_id = worker_id;
      request.session_state = state_of(*held, wp::kStatusWaitingForEvent, false);
      wp::SessionResult result;
      result.session_id = held->session;
      result.agent_session_id = held->agent_session;
      result.turn_messages.push_back(wp::TurnMessagePayload{held->next_seq, text_payload});
      if (named) result.task_ids = held->task ? std::vector<std::int64_t>{*held->task} : std::vector<std::int64_t>{};
      request.session_result = std::move(result);
      const std::string body = wp::to_json_text(request);
      auto r = client.post("/api/worker/sync", body);
      // Now and then sent again, as by a worker that lost the answer: the
      // server took it already, and a second copy must change nothing.
      if (r.status == 200 && named && percent(rng) < 40) {
        client.post("/api/worker/sync", body);
        ledger.resent.fetch_add(1);
      }
      if (r.status == 200) held.reset();
    } else if (roll < 12) {
      wp::WorkerSyncRequest request;
      request.worker_id = worker_id;
      request.session_state = state_of(*held, "heartbeat", true);
      client.post("/api/worker/sync", wp::to_json_text(request));
    } else {
      // Now and then an event that was already answered, as after a lost answer.
      const bool again = roll < 20 && held->next_seq > 1;
      const std::int64_t seq =
          again ? std::uniform_int_distribution<std::int64_t>(1, held->next_seq - 1)(rng) : held->next_seq;
      wp::WorkerMessageRequest message{held->session, held->execution, seq, text_payload, false, worker_id};
      ledger.posted.fetch_add(1);
      auto r = client.post("/api/worker/events", wp::to_json_text(message));
      if (r.status == 201) {
        std::lock_guard lock(ledger.mu);
        ledger.answered.emplace_back(held->session, seq);
      }
      // A failed post is sent again with the same number, as the worker does.
      if (r.status == 201 && !again) ++held->next_seq;
    }
  }
}

void returning_worker(std::uint16_t port, Ledger& ledger) {
  std::optional<Ledger::StalledHold> held;
  {
    std::lock_guard lock(ledger.mu);
    held.swap(ledger.stalled);
  }
  if (!held) return;
  Client client(port);
  // The next line of the turn it was running.
  wp::WorkerMessageRequest message{held->session, held->execution, held->next_seq, line_payload(held->next_seq, held->agent_session),
                                   false};
  // Not counted among the answered events: when the restart's scan has
  // resubmitted its session the server takes the line without storing it, so
  // that a worker that lost its session changes nothing of it.
  ledger.posted.fetch_add(1);
  client.post("/api/worker/events", wp::to_json_text(message));
  // It asks for its session's next task, as after a "task_available".
  wp::WorkerSyncRequest fetch;
  fetch.session_state = wp::SessionState{held->session, std::string(wp::kStatusFetchTask), held->agent_session};
  auto fetched = client.post("/api/worker/sync", wp::to_json_text(fetch));
  json answer = body_json(fetched);
  if (fetched.status == 200 && answer.value("type", "") == "prompt_delivery") {
    record_delivery(ledger, answer["task"]["taskPayload"]);
  }
  // And reports its turn completed.
  wp::WorkerSyncRequest report;
  report.session_state =
      wp::SessionState{held->session, std::string(wp::kStatusWaitingForEvent), held->agent_session};
  wp::SessionResult result;
  result.session_id = held->session;
  result.agent_session_id = held->agent_session;
  report.session_result = std::move(result);
  client.post("/api/worker/sync", wp::to_json_text(report));
}

}  // namespace lwcrash
