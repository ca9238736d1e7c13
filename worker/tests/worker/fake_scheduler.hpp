#pragma once

// A scripted scheduler for the worker's loop: each sync takes the next step of
// the script, in order; a step may check the body it received, answer with a
// status and body, or hold the sync like a long-poll until the worker cuts it
// short. Event posts are recorded and answered with a configurable status.
// When the script runs out, the worker is shut down.

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "worker/transport.hpp"

namespace worker_test {

using nlohmann::json;

struct Step {
  // Checks the request body (EXPECT_* inside).
  std::function<void(const json& body)> check;
  int status = 200;
  json reply = json{{"type", "no_action"}};
  // Held like a long-poll until interrupt_sync() (or the safety limit, which
  // fails the test).
  bool hold = false;
  // Run when the step is taken (e.g. to look at the agent while it runs).
  std::function<void()> action;
};

inline Step reply(json body, std::function<void(const json&)> check = {}) {
  return Step{std::move(check), 200, std::move(body), false, {}};
}
inline Step hold(std::function<void(const json&)> check = {}) {
  return Step{std::move(check), 200, json(), true, {}};
}
inline Step status(int code, std::function<void(const json&)> check = {}) {
  return Step{std::move(check), code, json(), false, {}};
}
// A network failure: no answer at all.
inline Step unreachable(std::function<void(const json&)> check = {}) {
  return Step{std::move(check), 0, json(), false, {}};
}

class FakeScheduler final : public worker::Transport {
 public:
  explicit FakeScheduler(boost::asio::io_context& io) : io_(io), hold_timer_(io) {}

  std::deque<Step> script;
  std::function<void()> on_script_end;
  std::vector<json> syncs;   // every sync body, in order
  std::vector<json> events;  // every event body that was stored (answered 2xx)
  // Answers of the event posts, taken in order; once empty, 201.
  std::deque<int> event_statuses;
  int event_posts = 0;

  boost::asio::awaitable<worker::HttpResult> sync(std::string body) override {
    json parsed = json::parse(body);
    syncs.push_back(parsed);
    if (script.empty()) {
      if (on_script_end) on_script_end();
      co_return worker::HttpResult{0, {}, "interrupted", true};
    }
    Step step = std::move(script.front());
    script.pop_front();
    if (step.check) step.check(parsed);
    if (step.action) step.action();
    if (step.hold) {
      holding_ = true;
      interrupted_ = false;
      hold_timer_.expires_after(std::chrono::seconds(20));
      co_await hold_timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      holding_ = false;
      if (!interrupted_) ADD_FAILURE() << "a held sync was never cut short; body: " << body;
      co_return worker::HttpResult{0, {}, "interrupted", true};
    }
    if (step.status == 0) co_return worker::HttpResult{0, {}, "connection refused", false};
    co_return worker::HttpResult{step.status, step.reply.is_null() ? std::string() : step.reply.dump(), {}, false};
  }

  boost::asio::awaitable<worker::HttpResult> post_event(std::string body) override {
    ++event_posts;
    int code = 201;
    if (!event_statuses.empty()) {
      code = event_statuses.front();
      event_statuses.pop_front();
    }
    if (code >= 200 && code < 300) events.push_back(json::parse(body));
    co_return worker::HttpResult{code, {}, code == 0 ? "connection refused" : "", false};
  }

  // The answer to GET /api/worker/sessions/{id}/msg-seq.
  int events_status = 200;
  std::int64_t stored_msg_seq = 0;
  std::vector<std::string> gets;

  boost::asio::awaitable<worker::HttpResult> get(std::string path) override {
    gets.push_back(path);
    co_return worker::HttpResult{events_status,
                                 events_status == 200 ? json{{"msgSeq", stored_msg_seq}}.dump() : "", {}, false};
  }

  void interrupt_sync() override {
    if (!holding_) return;
    interrupted_ = true;
    hold_timer_.cancel();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::steady_timer hold_timer_;
  bool holding_ = false;
  bool interrupted_ = false;
};

}  // namespace worker_test
