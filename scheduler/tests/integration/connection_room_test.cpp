// Who makes room at the connection cap, and when. A connection is closed for
// a newcomer only while it waits between requests, so every request the
// server runs gets its answer; a newcomer that has only just connected is not
// closed for the next one while an event stream or a long-poll can give way;
// and a stream called on whose client has stopped reading ends within
// seconds instead of holding its slot until its write times out.
//
// Each test drives the real server at a small cap with clients on threads of
// their own: event streams that resume as an EventSource does, worker
// long-polls that poll again, and plain clients.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/socket.hpp"
#include "kit/temp_dir.hpp"
#include "kit/wait.hpp"

namespace {

using lwtest::eventually;
using lwtest::Process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The status of one GET on a connection of its own; 0 when the connection
// closed without an answer.
int status_of(std::uint16_t port, std::string_view target) {
  try {
    lwtest::HttpClient client("127.0.0.1", port);
    return client.get(target).status;
  } catch (const std::runtime_error&) {
    return 0;
  }
}

// The real server with no workers at a connection cap, on the given database,
// and (once start_execution() ran) one execution whose session the test holds
// as its worker over HTTP.
class CapServer {
 public:
  CapServer(const std::string& db_url, const std::filesystem::path& dir, std::size_t cap) {
    std::filesystem::create_directories(dir / "work");
    work_ = dir / "work";
    lwtest::ProcessOptions options = lwtest::real_server_options(db_url, dir, 0);
    options.env["LOOMWRIGHT_MAX_CONNECTIONS"] = std::to_string(cap);
    // The liveness scan must leave the session to the test.
    options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "600";
    server_.emplace(Process::start(LOOMWRIGHT_BIN, std::move(options)));
    auto port = lwtest::wait_until_ready(*server_);
    if (!port) throw std::runtime_error("the server did not start: " + server_->stdout_all());
    port_ = *port;
  }

  ~CapServer() {
    if (server_) stop();
  }

  std::uint16_t port() const { return port_; }

  // Stops the server (open streams and long-polls end with it); whether it
  // exited cleanly.
  bool stop() {
    server_->signal(SIGTERM);
    auto exit = server_->wait();
    output_ = server_->stdout_all();
    server_.reset();
    return exit && exit->exited_with(0);
  }
  const std::string& output() const { return output_; }

  // One request on a connection of its own, asked again while the cap turns
  // it away (closed without an answer) as a client would.
  lwtest::HttpResponse call(std::string_view method, const std::string& target, const nlohmann::json& body = nullptr) {
    const auto deadline = Clock::now() + lwtest::kHttpWaitLimit;
    for (;;) {
      try {
        lwtest::HttpClient client("127.0.0.1", port_);
        return body.is_null() ? client.request(method, target) : client.post_json(target, body.dump());
      } catch (const std::runtime_error&) {
        if (Clock::now() > deadline) throw;
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  nlohmann::json call_ok(std::string_view method, const std::string& target, const nlohmann::json& body = nullptr) {
    auto r = call(method, target, body);
    if (r.status != 200 && r.status != 201) {
      throw std::runtime_error(std::string(method) + " " + target + ": " + std::to_string(r.status) + " " + r.body);
    }
    return r.body.empty() ? nlohmann::json() : r.json();
  }

  const std::string& driver() {
    if (driver_.empty()) {
      for (const auto& d : call_ok("GET", "/api/drivers")) {
        if (d["platform"] == "claude_sdk") driver_ = d["id"];
      }
    }
    return driver_;
  }

  void start_execution() {
    // Servers that follow one another on a database each have an agent of their own.
    const nlohmann::json agent_body = {
        {"name", "echo-" + std::to_string(port_)}, {"driver_id", driver()}, {"config", {{"command", "/bin/cat"}}}};
    const std::string agent = call_ok("POST", "/api/agents", agent_body)["id"];
    const nlohmann::json created = call_ok("POST", "/api/executions", {{"root_agent_id", agent},
                                                                      {"agent_ids", {agent}},
                                                                      {"parts", {{{"text", "go"}}}},
                                                                      {"cwd", work_.string()}});
    execution_ = created["execution"]["id"];
    session_ = created["session_id"];
    const nlohmann::json claimed = call_ok("POST", "/api/worker/sync", nlohmann::json::object());
    if (claimed["type"] != "session_assigned") throw std::runtime_error("no session assigned: " + claimed.dump());
  }

  // Agent output stored as one of the execution's events.
  void post_output(int seq, const std::string& text = {}) {
    call_ok("POST", "/api/worker/events",
            {{"sessionId", session_},
             {"executionId", execution_},
             {"msgSeq", seq},
             {"payload", {{"n", seq}, {"text", text}}}});
  }

  std::string stream_target() const { return "/api/executions/" + execution_ + "/events/stream"; }
  const std::string& session() const { return session_; }

 private:
  std::optional<Process> server_;
  std::uint16_t port_ = 0;
  std::string output_;
  std::filesystem::path work_;
  std::string driver_;
  std::string execution_;
  std::string session_;
};

// Clients on threads of their own, each repeating its part until stopped.
class Crowd {
 public:
  ~Crowd() { stop(); }

  void add(std::function<void(const std::atomic<bool>& stopping)> part) {
    threads_.emplace_back([this, part = std::move(part)] { part(stopping_); });
  }

  // Asks every part to stop once its current request ends (stopping the
  // server ends the long waits).
  void halt() { stopping_ = true; }

  void stop() {
    halt();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::atomic<bool> stopping_ = false;
  std::vector<std::thread> threads_;
};

// An event stream read as an EventSource reads it: resumed after the last
// whole event whenever the server ends it, until stopped. `open` counts the
// streams the server holds open for the crowd.
void follow_stream(std::uint16_t port, const std::string& target, std::atomic<int>& open,
                   const std::atomic<bool>& stopping) {
  std::optional<std::int64_t> last;
  std::string pending;
  while (!stopping) {
    try {
      lwtest::HttpClient client("127.0.0.1", port);
      std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
      if (last) head += "Last-Event-ID: " + std::to_string(*last) + "\r\n";
      head += "\r\n";
      if (!client.send(head) || client.read_head().status != 200) continue;
      ++open;
      pending.clear();
      try {
        while (!stopping) {
          std::optional<std::string> chunk = client.read_chunk();
          if (!chunk) break;
          pending += *chunk;
          for (std::size_t end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
            const std::string frame = pending.substr(0, end);
            pending.erase(0, end + 2);
            if (frame.starts_with("id: ")) last = std::stoll(frame.substr(4, frame.find('\n') - 4));
          }
        }
      } catch (const std::runtime_error&) {
      }
      --open;
    } catch (const std::runtime_error&) {
      // Turned away at the cap (or the server stopped): try again.
      std::this_thread::sleep_for(5ms);
    }
  }
}

// A worker's long-poll for the session it holds, polled again as soon as it
// answers, until stopped. `waiting` counts the polls sent and not yet answered.
void long_poll(std::uint16_t port, const std::string& session, std::atomic<int>& waiting,
               const std::atomic<bool>& stopping) {
  const std::string sync =
      nlohmann::json({{"sessionState", {{"sessionId", session}, {"status", "waiting_for_event"}}}}).dump();
  while (!stopping) {
    try {
      lwtest::HttpClient client("127.0.0.1", port);
      while (!stopping) {
        ++waiting;
        std::optional<lwtest::HttpResponse> answer;
        try {
          answer = client.post_json("/api/worker/sync", sync);
        } catch (const std::runtime_error&) {
        }
        --waiting;
        if (!answer) break;
      }
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(5ms);
    }
  }
}

// Event streams and worker long-polls that `server` holds open, each on a
// thread of its own, resumed or polled again whenever they end.
class Waits {
 public:
  Waits(const CapServer& server, int streams, int long_polls) : streams_(streams), long_polls_(long_polls) {
    for (int i = 0; i < streams; ++i) {
      crowd_.add([this, port = server.port(), target = server.stream_target()](const auto& stopping) {
        follow_stream(port, target, open_, stopping);
      });
    }
    for (int i = 0; i < long_polls; ++i) {
      crowd_.add([this, port = server.port(), session = server.session()](const auto& stopping) {
        long_poll(port, session, waiting_, stopping);
      });
    }
  }

  // Every stream is open and every long-poll waits.
  bool full() const { return open_ == streams_ && waiting_ == long_polls_; }
  void halt() { crowd_.halt(); }
  void stop() { crowd_.stop(); }

 private:
  const int streams_;
  const int long_polls_;
  std::atomic<int> open_ = 0;
  std::atomic<int> waiting_ = 0;
  Crowd crowd_;  // last: its threads end before the counts they keep go
};

// What plain clients creating agents saw: the names answered 201, and how
// many requests ended without an answer.
struct Creations {
  std::mutex mu;
  std::set<std::string> answered;
  std::size_t unanswered_requests = 0;
  std::size_t refused = 0;  // answered, but not 201
};

// Creates agents with names of its own, one after the other, each on a
// connection of its own as a command-line client would, until stopped. A
// request that gets no answer is not sent again: whether it was stored tells
// whether the server ran it without answering.
void create_agents(std::uint16_t port, const std::string& driver, const std::string& prefix, Creations& out,
                   const std::atomic<bool>& stopping) {
  for (int n = 0; !stopping; ++n) {
    const std::string name = prefix + "-" + std::to_string(n);
    const nlohmann::json body = {{"name", name}, {"driver_id", driver}, {"config", {{"command", "/bin/cat"}}}};
    std::optional<int> status;
    try {
      lwtest::HttpClient client("127.0.0.1", port);
      status = client.post_json("/api/agents", body.dump()).status;
    } catch (const std::runtime_error&) {
    }
    if (!status) std::this_thread::sleep_for(2ms);  // turned away: a moment before the next
    std::lock_guard lock(out.mu);
    if (!status) {
      ++out.unanswered_requests;
    } else if (*status == 201) {
      out.answered.insert(name);
    } else {
      ++out.refused;
    }
  }
}

// Five health checks sent together, `bursts` times, each burst once the
// crowd is back at full strength (`full`); the statuses (0: closed without an
// answer).
std::vector<int> health_bursts(std::uint16_t port, int bursts, const std::function<bool()>& full) {
  constexpr int kBurst = 5;
  std::vector<int> statuses;
  for (int b = 0; b < bursts; ++b) {
    eventually(full, 10s);
    std::vector<int> answers(kBurst, -1);
    std::latch go(kBurst);
    std::vector<std::thread> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.emplace_back([&, i] {
        go.arrive_and_wait();
        answers[i] = status_of(port, "/api/health");
      });
    }
    for (auto& t : burst) t.join();
    statuses.insert(statuses.end(), answers.begin(), answers.end());
  }
  return statuses;
}

std::string describe(const std::vector<int>& statuses) {
  std::map<int, int> counts;
  for (int s : statuses) ++counts[s];
  std::string text;
  for (const auto& [status, count] : counts) {
    text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + std::to_string(status);
  }
  return text;
}

class ConnectionRoom : public lwtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    release_conn();
  }

  lwtest::TempDir dir_;
};

// Plain clients creating agents at the cap, alone or beside event streams and
// a long-poll: many requests go unanswered (their connections make room), but
// every agent stored had its answer, and none is stored twice.
TEST_P(ConnectionRoom, EveryRequestRunAtTheCapIsAnswered) {
  struct Case {
    const char* name;
    std::size_t cap;
    int streams;
    int long_polls;
    int creators;
  };
  const Case cases[] = {
      {"three plain clients at a cap of one", 1, 0, 0, 3},
      {"three plain clients beside twenty streams and a long-poll at a cap of twenty", 20, 20, 1, 3},
  };
  constexpr auto kLoad = 6s;

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CapServer server(url(), dir_.path() / k.name, k.cap);
    if (k.streams + k.long_polls > 0) {
      ASSERT_NO_THROW(server.start_execution());
    }
    const std::string driver = server.driver();
    const std::string prefix = "creator-" + std::to_string(k.cap);

    Waits waits(server, k.streams, k.long_polls);
    ASSERT_TRUE(eventually([&] { return waits.full(); }));

    Creations creations;
    {
      Crowd creators;
      for (int i = 0; i < k.creators; ++i) {
        const std::string own = prefix + "-" + std::to_string(i);
        creators.add([&, own](const auto& stopping) { create_agents(server.port(), driver, own, creations, stopping); });
      }
      std::this_thread::sleep_for(kLoad);  // the length of the load, not a wait for anything
    }

    std::map<std::string, int> stored;
    for (const auto& agent : server.call_ok("GET", "/api/agents")) {
      const std::string name = agent["name"];
      if (name.starts_with(prefix + "-")) ++stored[name];
    }
    waits.halt();
    EXPECT_TRUE(server.stop()) << server.output();
    waits.stop();

    std::size_t stored_unanswered = 0;
    std::size_t stored_twice = 0;
    for (const auto& [name, times] : stored) {
      stored_unanswered += creations.answered.contains(name) ? 0 : 1;
      stored_twice += times > 1 ? 1 : 0;
    }
    std::size_t answered_missing = 0;
    for (const auto& name : creations.answered) answered_missing += stored.contains(name) ? 0 : 1;
    std::cout << "[ figures  ] " << k.name << ": " << creations.answered.size() << " answered 201, "
              << creations.unanswered_requests << " closed without an answer, of which stored (run, answer lost): "
              << stored_unanswered << "\n";
    EXPECT_EQ(stored_unanswered, 0u);
    EXPECT_EQ(stored_twice, 0u);
    EXPECT_EQ(answered_missing, 0u);
    EXPECT_EQ(creations.refused, 0u);
    EXPECT_GT(creations.answered.size(), 0u);
  }
}

// At a cap full of connections that wait by design, bursts of health checks
// all get in: each newcomer calls on a stream or a long-poll, and none is
// closed to make room for another newcomer.
TEST_P(ConnectionRoom, HealthGetsInWhileStreamsAndLongPollsCanGiveWay) {
  constexpr std::size_t kCap = 20;
  constexpr int kBursts = 40;
  struct Case {
    const char* name;
    int streams;
    int long_polls;
  };
  const Case cases[] = {{"twenty event streams", 20, 0}, {"twenty long-polls", 0, 20}};

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CapServer server(url(), dir_.path() / k.name, kCap);
    ASSERT_NO_THROW(server.start_execution());
    Waits waits(server, k.streams, k.long_polls);
    auto full = [&] { return waits.full(); };
    ASSERT_TRUE(eventually(full));

    const std::vector<int> statuses = health_bursts(server.port(), kBursts, full);
    waits.halt();
    EXPECT_TRUE(server.stop()) << server.output();
    waits.stop();
    std::cout << "[ figures  ] " << k.name << ": health " << describe(statuses) << "\n";
    EXPECT_EQ(statuses, std::vector<int>(kBursts * 5, 200)) << describe(statuses);
  }
}

LW_INSTANTIATE_BACKENDS(ConnectionRoom);

// An event stream whose client has stopped reading: a receive buffer kept
// small and left full, with the server's send buffer full behind it.
class StalledStream {
 public:
  StalledStream(std::uint16_t port, const std::string& target) {
    fd_ = lwtest::connect_loopback(port, 4096);
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    if (::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      throw std::runtime_error("sending the request failed");
    }
    // Only the status line is read; the rest stays in the buffer.
    char status[12] = {};
    if (::recv(fd_, status, sizeof status, MSG_WAITALL) != sizeof status ||
        std::string_view(status, sizeof status) != "HTTP/1.1 200") {
      throw std::runtime_error("the stream did not open");
    }
  }
  ~StalledStream() { ::close(fd_); }
  StalledStream(const StalledStream&) = delete;
  StalledStream& operator=(const StalledStream&) = delete;

 private:
  int fd_ = -1;
};

// Ten streams at a cap of ten whose clients stopped reading: each one called
// on to make room is cut off within seconds, so health, polled once a second,
// answers every time from ten seconds on (the server's write limit, a
// minute, no longer decides). Slow: the poll lasts forty seconds.
TEST(ConnectionRoomSlow, StalledStreamsCalledOnEndWithinSeconds) {
  constexpr std::size_t kCap = 10;
  lwtest::TempDir dir;
  std::ofstream(dir.path() / "db.sqlite").close();
  CapServer server("sqlite://" + (dir.path() / "db.sqlite").string(), dir.path(), kCap);
  ASSERT_NO_THROW(server.start_execution());
  // Far more than a send and a receive buffer hold, for every stream.
  const std::string text(512 * 1024, 'x');
  for (int seq = 1; seq <= 24; ++seq) server.post_output(seq, text);

  std::vector<std::unique_ptr<StalledStream>> streams;
  for (std::size_t i = 0; i < kCap; ++i) {
    streams.push_back(std::make_unique<StalledStream>(server.port(), server.stream_target()));
  }

  constexpr int kSettle = 10;  // seconds; the give-way limit is well below
  constexpr int kPolls = kSettle + 40;
  const auto start = Clock::now();
  std::vector<int> before_settled;
  std::vector<int> settled;
  for (int i = 0; i < kPolls; ++i) {
    std::this_thread::sleep_until(start + std::chrono::seconds(i));
    (i < kSettle ? before_settled : settled).push_back(status_of(server.port(), "/api/health"));
  }
  streams.clear();
  EXPECT_TRUE(server.stop()) << server.output();
  std::cout << "[ figures  ] health in the first " << kSettle << " s: " << describe(before_settled)
            << "; after: " << describe(settled) << "\n";
  EXPECT_EQ(settled, std::vector<int>(kPolls - kSettle, 200)) << describe(settled);
}

}  // namespace
