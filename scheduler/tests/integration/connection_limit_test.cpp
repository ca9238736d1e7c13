// A crowd of idle connections must not lock the API out: the server takes all
// the descriptors the system allows, holds no more connections than its cap,
// makes room by closing the connections that wait longest for a request, says
// so once, and serves normally when the crowd is gone. Connections that wait
// by design (event streams, worker long-polls) make room as well, and their
// clients lose nothing by it.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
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

using lwtest::Process;

// A connection that never sends anything.
class IdleClient {
 public:
  explicit IdleClient(std::uint16_t port) {
    fd_ = lwtest::connect_loopback(port);
  }
  ~IdleClient() { ::close(fd_); }
  IdleClient(const IdleClient&) = delete;
  IdleClient& operator=(const IdleClient&) = delete;

  int fd() const { return fd_; }

  // Writes all of `bytes`; false once the server has closed the connection.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // Whether the server has closed its end.
  bool closed_by_server() const {
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
};

// A client that posts a body it has declared far larger than it sends, a
// byte at a time.
class TricklingPoster {
 public:
  explicit TricklingPoster(std::uint16_t port) : client_(port) {
    // Only so that a fault fails the test instead of hanging it.
    const timeval limit{30, 0};
    ::setsockopt(client_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // "Expect: 100-continue" makes the server say when it starts on the body.
    const std::string head =
        "POST /api/projects HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n";
    if (!client_.send(head)) throw std::runtime_error("sending the head failed");
    std::string answer;
    char byte = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(client_.fd(), &byte, 1, 0) == 1) answer += byte;
    if (!answer.starts_with("HTTP/1.1 100 ")) throw std::runtime_error("no 100 Continue: " + answer);
  }

  void trickle() { (void)client_.send(" "); }
  bool closed_by_server() const { return client_.closed_by_server(); }

 private:
  IdleClient client_;
};

std::size_t count_closed(const std::vector<std::unique_ptr<IdleClient>>& clients) {
  std::size_t closed = 0;
  for (const auto& c : clients) closed += c->closed_by_server() ? 1 : 0;
  return closed;
}

std::vector<nlohmann::json> log_lines_with(const std::string& out, std::string_view message_start) {
  std::vector<nlohmann::json> found;
  for (const auto& text : lwtest::split_lines(out)) {
    auto line = lwtest::parse_log_line(text);
    if (!line) continue;
    const std::string message = (*line)["fields"].value("message", "");
    if (message.starts_with(message_start)) found.push_back(*line);
  }
  return found;
}

TEST(ConnectionLimit, IdleCrowdsGiveWayToRequestsAndTheServerRecovers) {
  struct Case {
    const char* name;
    // Run under these open-file limits (soft, hard); nothing: the test's own.
    std::optional<std::pair<int, int>> nofile;
    std::optional<std::string> setting;  // LOOMWRIGHT_MAX_CONNECTIONS
    std::size_t cap;                     // the cap that follows
  };
  const Case cases[] = {
      // The soft limit alone could not hold the crowd; the hard limit can, less
      // the quarter kept for everything else.
      {"derived from the raised open-file limit", std::pair{256, 512}, std::nullopt, 384},
      {"set", std::nullopt, "40", 40},
      // More than the descriptors allow would leave git and the database none
      // under a crowd: lowered to what the limit allows, with a warning.
      {"set above what the open-file limit allows", std::pair{256, 512}, "100000", 384},
  };
  constexpr std::size_t kCrowd = 400;

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    lwtest::TempDir dir;
    std::ofstream(dir.path() / "db.sqlite").close();  // an empty file is an empty database
    lwtest::ProcessOptions options =
        lwtest::real_server_options("sqlite://" + (dir.path() / "db.sqlite").string(), dir.path(), 0);
    options.env["LOOMWRIGHT_MAX_CONNECTIONS"] = k.setting;
    std::filesystem::path program = LOOMWRIGHT_BIN;
    if (k.nofile) {
      options.args.insert(options.args.begin(),
                          {"-c",
                           "ulimit -S -n " + std::to_string(k.nofile->first) + " && ulimit -H -n " +
                               std::to_string(k.nofile->second) + " && exec \"$0\" \"$@\"",
                           LOOMWRIGHT_BIN});
      program = "/bin/sh";
    }
    Process server = Process::start(program, options);
    const auto port = lwtest::wait_until_ready(server);
    ASSERT_TRUE(port.has_value()) << server.stdout_all() << server.stderr_all();

    std::vector<std::unique_ptr<IdleClient>> crowd;
    for (std::size_t i = 0; i < kCrowd; ++i) crowd.push_back(std::make_unique<IdleClient>(*port));
    // Every connection past the cap took the place of an older idle one.
    ASSERT_TRUE(lwtest::eventually([&] { return count_closed(crowd) >= kCrowd - k.cap; }))
        << "closed: " << count_closed(crowd) << "\n" << server.stdout_all();

    {
      lwtest::HttpClient client("127.0.0.1", *port);
      auto health = client.get("/api/health");
      EXPECT_EQ(health.status, 200);
    }
    // The server went on holding as many as its cap: the newest of the crowd.
    EXPECT_LE(count_closed(crowd), kCrowd + 1 - k.cap);

    crowd.clear();
    {
      lwtest::HttpClient client("127.0.0.1", *port);
      EXPECT_EQ(client.get("/api/health").status, 200);
    }

    server.signal(SIGTERM);
    auto exit = server.wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
    const std::string out = server.stdout_all();
    const auto warnings = log_lines_with(out, "connection limit reached");
    ASSERT_EQ(warnings.size(), 1u) << out;
    EXPECT_EQ(warnings[0]["level"], "WARN");
    EXPECT_EQ(warnings[0]["fields"]["max_connections"], k.cap);
    EXPECT_LE(log_lines_with(out, "accepting a connection failed").size(), 1u) << out;
    const auto lowered = log_lines_with(out, "the connection limit set is more than the open-file limit allows");
    if (k.setting && std::stoul(*k.setting) > k.cap) {
      ASSERT_EQ(lowered.size(), 1u) << out;
      EXPECT_EQ(lowered[0]["level"], "WARN");
      EXPECT_EQ(lowered[0]["fields"]["max_connections_set"], std::stoul(*k.setting));
      EXPECT_EQ(lowered[0]["fields"]["max_connections"], k.cap);
      EXPECT_EQ(lowered[0]["fields"]["open_file_limit"], k.nofile->second);
    } else {
      EXPECT_TRUE(lowered.empty()) << out;
    }
  }
}

// Bodies that trickle in hold no slot for the whole body timeout: once
// they fall below the floor rate they give way to requests as idle
// connections do.
TEST(ConnectionLimit, TricklingBodiesGiveWayToRequests) {
  constexpr std::size_t kCap = 8;
  lwtest::TempDir dir;
  std::ofstream(dir.path() / "db.sqlite").close();
  lwtest::ProcessOptions options =
      lwtest::real_server_options("sqlite://" + (dir.path() / "db.sqlite").string(), dir.path(), 0);
  options.env["LOOMWRIGHT_MAX_CONNECTIONS"] = std::to_string(kCap);
  Process server = Process::start(LOOMWRIGHT_BIN, options);
  const auto port = lwtest::wait_until_ready(server);
  ASSERT_TRUE(port.has_value()) << server.stdout_all() << server.stderr_all();

  std::vector<std::unique_ptr<TricklingPoster>> posters;
  for (std::size_t i = 0; i < kCap; ++i) posters.push_back(std::make_unique<TricklingPoster>(*port));

  // Keeps them sending, each slower than any real client, until the end.
  std::atomic<bool> done = false;
  std::thread trickling([&] {
    while (!done) {
      for (auto& poster : posters) poster->trickle();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });

  // Well within the body timeout, which alone would free a slot otherwise.
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!status && std::chrono::steady_clock::now() < deadline) {
    try {
      lwtest::HttpClient client("127.0.0.1", *port);
      status = client.get("/api/health").status;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // refused at the cap
    }
  }
  // The server closed a poster to let health in; the close reaches the
  // poster's socket a moment after health has its answer.
  auto closed = [&] {
    std::size_t n = 0;
    for (const auto& poster : posters) n += poster->closed_by_server() ? 1 : 0;
    return n;
  };
  const bool one_closed = lwtest::eventually([&] { return closed() >= 1; });
  done = true;
  trickling.join();

  EXPECT_EQ(status, 200) << server.stdout_all();
  EXPECT_TRUE(one_closed) << "posters closed by the server: " << closed();
  server.signal(SIGTERM);
  auto exit = server.wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
}

// The real server at a cap of 60, on both backends, with one execution whose
// session the test holds as its worker over HTTP.
class WaitsAtTheCap : public lwtest::DbTest {
 protected:
  static constexpr std::size_t kCap = 60;
  static constexpr std::size_t kCrowd = 80;
  static constexpr int kHealthChecks = 10;

  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    release_conn();
    std::filesystem::create_directories(dir_.path() / "work");
    lwtest::ProcessOptions options = lwtest::real_server_options(url(), dir_.path(), 0);
    options.env["LOOMWRIGHT_MAX_CONNECTIONS"] = std::to_string(kCap);
    // The liveness scan must leave the session to the test.
    options.env["LOOMWRIGHT_RECOVERY_GRACE_SECS"] = "600";
    server_.emplace(Process::start(LOOMWRIGHT_BIN, std::move(options)));
    auto port = lwtest::wait_until_ready(*server_);
    ASSERT_TRUE(port) << server_->stdout_text();
    port_ = *port;
    ASSERT_NO_FATAL_FAILURE(start_execution());
  }

  void TearDown() override {
    if (server_) {
      server_->signal(SIGTERM);
      auto exit = server_->wait();
      EXPECT_TRUE(exit && exit->exited_with(0)) << (exit ? lwtest::to_string(*exit) : "still running");
      if (HasFailure()) ADD_FAILURE() << "server output:\n" << server_->stdout_all();
    }
    DbTest::TearDown();
  }

  // One request on a connection of its own: at the cap, kept-alive control
  // connections would be the first to make room.
  nlohmann::json call(std::string_view method, const std::string& target, const nlohmann::json& body = nullptr) {
    lwtest::HttpClient client("127.0.0.1", port_);
    auto r = body.is_null() ? client.request(method, target) : client.post_json(target, body.dump());
    EXPECT_TRUE(r.status == 200 || r.status == 201) << method << " " << target << ": " << r.status << " " << r.body;
    return r.body.empty() ? nlohmann::json() : r.json();
  }

  void start_execution() {
    std::string driver;
    for (const auto& d : call("GET", "/api/drivers")) {
      if (d["platform"] == "claude_sdk") driver = d["id"];
    }
    const nlohmann::json agent_body = {{"name", "echo"}, {"driver_id", driver}, {"config", {{"command", "/bin/cat"}}}};
    const std::string agent = call("POST", "/api/agents", agent_body)["id"];
    const nlohmann::json created = call("POST", "/api/executions", {{"root_agent_id", agent},
                                                                   {"agent_ids", {agent}},
                                                                   {"parts", {{{"text", "go"}}}},
                                                                   {"cwd", (dir_.path() / "work").string()}});
    execution_ = created["execution"]["id"];
    session_ = created["session_id"];
    ASSERT_EQ(call("POST", "/api/worker/sync", nlohmann::json::object())["type"], "session_assigned");
  }

  // Agent output stored as the execution's event.
  void post_output(int seq) {
    call("POST", "/api/worker/events",
         {{"sessionId", session_}, {"executionId", execution_}, {"msgSeq", seq}, {"payload", {{"n", seq}}}});
  }

  std::vector<std::int64_t> stored_event_ids() {
    std::vector<std::int64_t> ids;
    for (const auto& event : call("GET", "/api/executions/" + execution_ + "/events")) ids.push_back(event["id"]);
    return ids;
  }

  // The answers to health checks, each on a new connection; 0 for a
  // connection closed without an answer.
  std::vector<int> ask_health() {
    std::vector<int> answers;
    for (int i = 0; i < kHealthChecks; ++i) {
      try {
        lwtest::HttpClient client("127.0.0.1", port_);
        answers.push_back(client.get("/api/health").status);
      } catch (const std::runtime_error&) {
        answers.push_back(0);
      }
    }
    return answers;
  }

  lwtest::TempDir dir_;
  std::optional<Process> server_;
  std::uint16_t port_ = 0;
  std::string execution_;
  std::string session_;
};

// The execution's event stream read as an EventSource reads it: whole events,
// and a resume after the last one when the server ends the stream.
class EventStreamReader {
 public:
  EventStreamReader(std::uint16_t port, std::string target) : port_(port), target_(std::move(target)) { open(); }

  // Follows the stream, resuming as often as the server ends it, until the
  // event `last` has come.
  void follow_until(std::int64_t last) {
    while (!read_until(last)) {
      ++resumes_;
      open();
    }
  }

  const std::vector<std::int64_t>& ids() const { return ids_; }
  int resumes() const { return resumes_; }
  void close() { client_.reset(); }

 private:
  // A connection that the cap closed before its request was read (so it had
  // not begun to stream) is opened again, as a client would.
  void open() {
    const auto deadline = std::chrono::steady_clock::now() + lwtest::kHttpWaitLimit;
    for (;;) {
      client_.emplace("127.0.0.1", port_);
      std::string head = "GET " + target_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
      if (!ids_.empty()) head += "Last-Event-ID: " + std::to_string(ids_.back()) + "\r\n";
      head += "\r\n";
      std::optional<int> status;
      try {
        if (client_->send(head)) status = client_->read_head().status;
      } catch (const std::runtime_error&) {
      }
      if (status == 200) return;
      if (status || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("opening the stream failed: " + (status ? std::to_string(*status) : "no answer"));
      }
    }
  }

  // Reads events until `last` has come (true) or the stream ends (false).
  bool read_until(std::int64_t last) {
    if (!ids_.empty() && ids_.back() >= last) return true;
    for (;;) {
      std::optional<std::string> chunk = client_->read_chunk();
      if (!chunk) {
        // Ended by the server: at an event's end, never inside one.
        EXPECT_EQ(pending_, "");
        pending_.clear();
        return false;
      }
      pending_ += *chunk;
      for (std::size_t end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
        const std::string frame = pending_.substr(0, end);
        pending_.erase(0, end + 2);
        if (!frame.starts_with("id: ")) continue;  // a keep-alive comment
        ids_.push_back(std::stoll(frame.substr(4, frame.find('\n') - 4)));
      }
      if (!ids_.empty() && ids_.back() >= last) return true;
    }
  }

  std::uint16_t port_;
  std::string target_;
  std::optional<lwtest::HttpClient> client_;
  std::string pending_;  // received, not yet a whole event
  std::vector<std::int64_t> ids_;
  int resumes_ = 0;
};

// More event streams than the cap: the oldest end to make room, health still
// answers, and a client that resumes with its Last-Event-ID gets every event
// once, in order, whatever was stored while it was away.
TEST_P(WaitsAtTheCap, EventStreamsGiveWayAndResumeWithoutLoss) {
  for (int seq = 1; seq <= 3; ++seq) post_output(seq);
  const std::int64_t before = stored_event_ids().back();

  std::vector<std::unique_ptr<EventStreamReader>> streams;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    streams.push_back(std::make_unique<EventStreamReader>(port_, "/api/executions/" + execution_ + "/events/stream"));
    streams.back()->follow_until(before);
  }
  const std::vector<int> health = ask_health();
  EXPECT_EQ(health, std::vector<int>(kHealthChecks, 200));

  for (int seq = 4; seq <= 6; ++seq) post_output(seq);
  const std::vector<std::int64_t> stored = stored_event_ids();
  std::size_t resumed = 0;
  for (auto& stream : streams) {
    stream->follow_until(stored.back());
    EXPECT_EQ(stream->ids(), stored);
    resumed += stream->resumes() > 0 ? 1 : 0;
    stream->close();
  }
  // Streams past the cap took open streams' places (or those of closed
  // control connections the server had yet to see go, which went first).
  EXPECT_GE(resumed, 1u);
}

// More long-polls than the cap: the longest waiting answer at once, as their
// window's end would (the worker polls again), and close their connections;
// health still answers. The window (30 s) is far longer than the test.
TEST_P(WaitsAtTheCap, LongPollsGiveWay) {
  const std::string sync =
      nlohmann::json({{"sessionState", {{"sessionId", session_}, {"status", "waiting_for_event"}}}}).dump();
  const std::string request =
      "POST /api/worker/sync HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(sync.size()) + "\r\n\r\n" + sync;
  std::vector<std::unique_ptr<lwtest::HttpClient>> polls;
  for (std::size_t i = 0; i < kCrowd; ++i) {
    polls.push_back(std::make_unique<lwtest::HttpClient>("127.0.0.1", port_));
    ASSERT_TRUE(polls.back()->send(request));
  }
  const std::vector<int> health = ask_health();
  EXPECT_EQ(health, std::vector<int>(kHealthChecks, 200));

  // The long-polls still waiting end with the task this message queues.
  call("POST", "/api/sessions/" + session_ + "/message", {{"parts", {{{"text", "next"}}}}});
  std::size_t gave_way = 0;
  for (auto& poll : polls) {
    std::optional<lwtest::HttpResponse> answer;
    // A connection the cap closed before its request was read (it was idle
    // then) polls again, as the worker does.
    for (int attempt = 0; attempt < 3 && !answer; ++attempt) {
      try {
        answer = attempt == 0 ? poll->read_response() : poll->post_json("/api/worker/sync", sync);
      } catch (const std::runtime_error&) {
        poll->close();
      }
    }
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const std::string type = answer->json()["type"];
    if (type == "no_action") {
      // Given way, not timed out: the connection closes for the newcomer.
      EXPECT_EQ(answer->header("connection"), "close");
      ++gave_way;
    } else {
      EXPECT_EQ(type, "task_available") << answer->body;
    }
  }
  EXPECT_GE(gave_way, 1u);
}

LW_INSTANTIATE_BACKENDS(WaitsAtTheCap);

}  // namespace
