// The server's start-up and shutdown as a whole: the log lines of every step
// in their order, the port actually bound, the settings read from the
// environment, the wiki index rebuild, serving, and the ordered stop on a
// signal, with and without supervised workers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/catalogue_fixtures.hpp"
#include "db/run_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/temp_dir.hpp"
#include "kit/wait.hpp"

namespace {

namespace fs = std::filesystem;
using lwtest::Process;
using lwtest::ProcessOptions;
using nlohmann::json;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kReadyPrefix = "Loomwright ready — scheduler and ";

// The bound port named by the ready line.
std::uint16_t ready_port(std::string_view line) {
  const std::string message = lwtest::log_message(line);
  const auto at = message.rfind(' ');
  return static_cast<std::uint16_t>(std::stoi(message.substr(at + 1)));
}

struct LogLine {
  std::string level;
  std::string message;
  json fields;  // without "message"
};

std::vector<LogLine> log_lines(const std::string& out) {
  std::vector<LogLine> lines;
  for (const auto& text : lwtest::split_lines(out)) {
    auto parsed = lwtest::parse_log_line(text);
    if (!parsed) continue;
    json fields = (*parsed)["fields"];
    std::string message = fields["message"];
    fields.erase("message");
    lines.push_back({(*parsed)["level"], std::move(message), std::move(fields)});
  }
  return lines;
}

std::vector<std::string> messages_of(const std::vector<LogLine>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) messages.push_back(line.message);
  return messages;
}

const LogLine* find_line(const std::vector<LogLine>& lines, std::string_view message) {
  auto it = std::ranges::find_if(lines, [&](const LogLine& l) { return l.message == message; });
  return it == lines.end() ? nullptr : &*it;
}

// A listening socket on a free loopback port, held for the test's duration.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("could not take a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  TakenPort(const TakenPort&) = delete;
  TakenPort& operator=(const TakenPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class StartupTest : public lwtest::DbTest {
 protected:
  // `program` (the server) in the test's temporary directory, with a clean
  // environment for everything the server reads, on the test's database
  // unless DATABASE_URL is given.
  Process start_program(const fs::path& program, std::vector<std::string> args, Env env) {
    release_conn();
    args.insert(args.end(), {"--wiki-index-dir", index_dir().string()});
    if (!env.contains("DATABASE_URL")) args.insert(args.end(), {"--db-url", url()});
    ProcessOptions options{.args = std::move(args), .cwd = temp_.path()};
    for (const char* name :
         {"DATABASE_URL", "LOOMWRIGHT_PORT", "LOOMWRIGHT_WIKI_INDEX_DIR", "LOOMWRIGHT_BIND", "LOOMWRIGHT_LOG",
          "DEV_MODE", "PUBLIC_URL", "VITE_DEV_PORT", "CORS_ALLOWED_ORIGINS", "LOOMWRIGHT_MAX_RECOVERY_ATTEMPTS",
          "LOOMWRIGHT_RECOVERY_GRACE_SECS", "LOOMWRIGHT_LIVENESS_INTERVAL_SECS"}) {
      options.env[name] = std::nullopt;
    }
    for (auto& [name, value] : env) options.env[name] = std::move(value);
    return Process::start(program, std::move(options));
  }

  // The server on a free port.
  Process start(std::vector<std::string> args = {}, Env env = {}) {
    args.insert(args.begin(), {"--port", "0"});
    return start_program(LOOMWRIGHT_BIN, std::move(args), std::move(env));
  }

  // Waits for the ready line and returns the port it names.
  static std::uint16_t wait_ready(Process& server) {
    auto ready = server.wait_for_stdout(lwtest::log_message_starts_with(std::string(kReadyPrefix)));
    if (!ready) {
      ADD_FAILURE() << "no ready line\n" << server.stdout_text() << server.stderr_all();
      return 0;
    }
    return ready_port(*ready);
  }

  // Signals the server and expects a graceful stop; returns its log.
  static std::vector<LogLine> stop(Process& server, int sig) {
    server.signal(sig);
    auto exit = server.wait();
    EXPECT_TRUE(exit.has_value() && exit->exited_with(0)) << (exit ? lwtest::to_string(*exit) : "still running");
    EXPECT_EQ(server.stderr_all(), "");
    return log_lines(server.stdout_all());
  }

  fs::path index_dir() const { return temp_.path() / "index"; }

  lwtest::TempDir temp_;
};

// Every line of a start-up without workers, in order, for a server on `port`.
std::vector<std::string> startup_messages(const std::string& url, std::uint16_t port) {
  return {
      "Loomwright starting...",
      "Configuration: port=0, workers=0",
      "Connecting to database: " + url,
      "Database connection established and verified",
      "Running database migrations...",
      "Database migrations completed successfully",
      "Initializing task queue...",
      "Task queue initialized with 0 pending tasks",
      "Initializing wiki search index",
      "Wiki search index rebuild complete",
      "Binding to 127.0.0.1:0",
      "Starting scheduler on 127.0.0.1:" + std::to_string(port) + " (PRODUCTION: serving embedded static files)",
      "Liveness detection configured",
      "Loomwright ready — scheduler and 0 workers running on port " + std::to_string(port),
  };
}

TEST_P(StartupTest, StartsInOrderServesAndStopsOnEitherSignal) {
  // The second run finds the schema in place; both signals stop it alike.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    Process server = start();
    const std::uint16_t port = wait_ready(server);
    ASSERT_NE(port, 0);

    lwtest::HttpClient client("127.0.0.1", port);
    auto health = client.get("/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.json()["status"], "healthy");

    const auto lines = stop(server, sig);
    auto expected = startup_messages(url(), port);
    expected.push_back(sig == SIGTERM ? "Received SIGTERM, shutting down..." : "Received SIGINT, shutting down...");
    expected.push_back("Loomwright shut down gracefully");
    EXPECT_THAT(messages_of(lines), ElementsAreArray(expected));
    for (const auto& line : lines) EXPECT_EQ(line.level, "INFO") << line.message;

    const LogLine* index = find_line(lines, "Initializing wiki search index");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->fields, json({{"dir", index_dir().string()}}));
    const LogLine* rebuilt = find_line(lines, "Wiki search index rebuild complete");
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->fields["projects"], 0);
    EXPECT_EQ(rebuilt->fields["pages"], 0);
    EXPECT_TRUE(rebuilt->fields["elapsed_ms"].is_number_unsigned());
    // The fields in the order they are declared.
    EXPECT_THAT(server.stdout_text(),
                HasSubstr(R"("liveness_interval_secs":90,"recovery_grace_secs":30,"max_recovery_attempts":2)"));
  }
}

// A database with wiki pages, a queued task and an execution whose event
// stream is open when the server is told to stop.
TEST_P(StartupTest, StartsOnADatabaseInUseAndEndsOpenStreamsAtShutdown) {
  namespace cat = lwtest::catalogue;
  namespace run = lwtest::run;
  auto& c = conn();
  cat::insert_project(c, "p1", "One");
  cat::insert_project(c, "p2", "Two");
  cat::insert_project(c, "p3", "Three");
  cat::insert_wiki_page(c, "w1", "p1", "alpha");
  cat::insert_wiki_page(c, "w2", "p1", "beta");
  cat::insert_wiki_page(c, "w3", "p2", "gamma");
  cat::insert_wiki_page(c, "w4", "p3", "delta");
  cat::soft_delete(c, "wiki_pages", "w4");
  run::insert_agent(c);
  run::insert_execution(c, "e1", "working");
  run::insert_session(c, {.id = "s1", .execution_id = "e1", .status = "working", .slug = "s1"});
  cat::exec(c, "INSERT INTO task_queue (execution_id, session_id, task_payload) VALUES (?, ?, ?)",
            {"e1", "s1", "{\"message\":\"hello\"}"});

  Process server = start();
  const std::uint16_t port = wait_ready(server);
  ASSERT_NE(port, 0);

  lwtest::HttpClient stream("127.0.0.1", port);
  ASSERT_TRUE(stream.send("GET /api/executions/e1/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Accept: text/event-stream\r\n\r\n"));
  auto head = stream.read_head();
  EXPECT_EQ(head.status, 200);

  server.signal(SIGTERM);
  EXPECT_TRUE(stream.wait_closed());
  auto exit = server.wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit) << server.stderr_all();

  const auto lines = log_lines(server.stdout_all());
  const auto messages = messages_of(lines);
  EXPECT_NE(std::ranges::find(messages, "Task queue initialized with 1 pending tasks"), messages.end());
  const LogLine* rebuilt = find_line(lines, "Wiki search index rebuild complete");
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_EQ(rebuilt->fields["projects"], 2);
  EXPECT_EQ(rebuilt->fields["pages"], 3);
  EXPECT_EQ(messages.back(), "Loomwright shut down gracefully");
}

// A client that asks twice on one connection and then reads no further than
// the first answer's status line. Its receive buffer is small, so an answer
// much larger than the server's send buffer cannot be written out.
class NonReadingClient {
 public:
  NonReadingClient(std::uint16_t port, std::string_view requests) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    if (::send(fd_, requests.data(), requests.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(requests.size())) {
      throw std::runtime_error("send failed");
    }
    std::string status(12, '\0');
    if (::recv(fd_, status.data(), status.size(), MSG_WAITALL) != 12) throw std::runtime_error("no answer");
    status_line_ = status;
  }
  ~NonReadingClient() { ::close(fd_); }
  NonReadingClient(const NonReadingClient&) = delete;
  NonReadingClient& operator=(const NonReadingClient&) = delete;

  const std::string& status_line() const { return status_line_; }

 private:
  int fd_ = -1;
  std::string status_line_;
};

// The server's own timeouts for a body and a write are a minute: the stop
// must not wait for either.
TEST_P(StartupTest, StopsWithoutWaitingForStalledClients) {
  lwtest::run::insert_agent(conn());
  // An answer of 16 MB: GET /api/agents lists this description.
  const std::string big = backend() == scheduler::db::DbBackend::Sqlite ? "replace(hex(zeroblob(8388608)), '0', 'x')"
                                                                      : "repeat('x', 16777216)";
  lwtest::catalogue::exec(conn(), "UPDATE agents SET description = " + big);

  Process server = start();
  const std::uint16_t port = wait_ready(server);
  ASSERT_NE(port, 0);

  lwtest::HttpClient stalled_body("127.0.0.1", port);
  ASSERT_TRUE(stalled_body.send("POST /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: 1000\r\n\r\n{\"name\":"));
  NonReadingClient pipelining(port, "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    "GET /api/agents HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(pipelining.status_line(), "HTTP/1.1 200");

  server.signal(SIGTERM);
  auto exit = server.wait(std::chrono::seconds(20));
  ASSERT_TRUE(exit.has_value()) << "still running";
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit) << server.stderr_all();
  EXPECT_EQ(messages_of(log_lines(server.stdout_all())).back(), "Loomwright shut down gracefully");
  EXPECT_TRUE(stalled_body.wait_closed());
}

LW_INSTANTIATE_BACKENDS(StartupTest);

// The cases below do not depend on the backend.
class StartupSqliteTest : public StartupTest {};

TEST_P(StartupSqliteTest, EnvironmentSettingsShowInTheLog) {
  struct Case {
    const char* name;
    Env env;
    // Lines expected between the task queue's line and the index's line.
    std::vector<std::pair<std::string, json>> public_url_lines;  // (level, fields)
    const char* banner_suffix;
    json liveness;
  };
  const Case cases[] = {
      {"development mode, public URL and recovery settings",
       {{"DEV_MODE", "1"},
        {"VITE_DEV_PORT", "5173"},
        {"PUBLIC_URL", "  https://lw.example.com/base \t"},
        {"LOOMWRIGHT_MAX_RECOVERY_ATTEMPTS", "-1"},
        {"LOOMWRIGHT_RECOVERY_GRACE_SECS", "0"},
        {"LOOMWRIGHT_LIVENESS_INTERVAL_SECS", "61"}},
       {{"INFO", {{"public_url", "https://lw.example.com/base"}}}},
       " (DEV_MODE: redirecting to Vite dev server at 127.0.0.1:5173)",
       {{"liveness_interval_secs", 61}, {"recovery_grace_secs", 3}, {"max_recovery_attempts", -1}}},
      {"unusable values fall back",
       {{"DEV_MODE", "true"},
        {"PUBLIC_URL", " lw.example.com "},
        {"LOOMWRIGHT_MAX_RECOVERY_ATTEMPTS", "3.0"},
        {"LOOMWRIGHT_RECOVERY_GRACE_SECS", "-5"},
        {"LOOMWRIGHT_LIVENESS_INTERVAL_SECS", " 90"}},
       {{"WARN", {{"public_url", "lw.example.com"}}}},
       " (PRODUCTION: serving embedded static files)",
       {{"liveness_interval_secs", 90}, {"recovery_grace_secs", 30}, {"max_recovery_attempts", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process server = start({}, c.env);
    const std::uint16_t port = wait_ready(server);
    ASSERT_NE(port, 0);
    const auto lines = stop(server, SIGTERM);

    auto queue_line = std::ranges::find_if(lines, [](const LogLine& l) { return l.message.starts_with("Task queue"); });
    ASSERT_NE(queue_line, lines.end());
    for (const auto& [level, fields] : c.public_url_lines) {
      ++queue_line;
      ASSERT_NE(queue_line, lines.end());
      EXPECT_EQ(queue_line->level, level);
      EXPECT_EQ(queue_line->message, level == "INFO"
                                         ? "Using PUBLIC_URL for agent card"
                                         : "PUBLIC_URL must start with http:// or https://; ignoring invalid value");
      EXPECT_EQ(queue_line->fields, fields);
    }
    ASSERT_NE(++queue_line, lines.end());
    EXPECT_EQ(queue_line->message, "Initializing wiki search index");

    EXPECT_NE(find_line(lines, "Starting scheduler on 127.0.0.1:" + std::to_string(port) + c.banner_suffix), nullptr)
        << server.stdout_text();
    const LogLine* liveness = find_line(lines, "Liveness detection configured");
    ASSERT_NE(liveness, nullptr);
    EXPECT_EQ(liveness->fields, c.liveness);
  }
}

TEST_P(StartupSqliteTest, TakenPortEndsStartUpAfterTheIndexRebuild) {
  TakenPort taken;
  const std::string address = "127.0.0.1:" + std::to_string(taken.port());
  Process server = start_program(LOOMWRIGHT_BIN, {"--port", std::to_string(taken.port())}, {});
  auto exit = server.wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited_with(1)) << lwtest::to_string(*exit);
  EXPECT_EQ(server.stderr_all(), "Error: Failed to bind to " + address +
                                     "\n\nCaused by:\n    Address already in use\n");
  const auto messages = messages_of(log_lines(server.stdout_all()));
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Wiki search index rebuild complete");
  EXPECT_EQ(messages.back(), "Binding to " + address);
}

// Whether `pid` names a process that still runs (a zombie has ended; whether
// anything reaps it is up to its parent).
bool running(pid_t pid) {
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// The worker program is looked up beside the running executable, so these
// tests run a copy of the server in a directory of their own, with a stub
// worker or none, never the real worker built beside the server.
class StartupWorkersTest : public StartupTest {
 protected:
  fs::path server_copy() {
    const fs::path bin = temp_.path() / "bin-copy";
    fs::create_directories(bin);
    fs::copy_file(LOOMWRIGHT_BIN, bin / "loomwright");
    return bin;
  }
};

TEST_P(StartupWorkersTest, MissingWorkerProgramStopsStartUp) {
  const fs::path bin = server_copy();
  Process server = start_program(bin / "loomwright", {"--port", "0", "--workers", "1"}, {});
  auto exit = server.wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited_with(1)) << lwtest::to_string(*exit);
  EXPECT_EQ(server.stderr_all(),
            "Error: failed to start worker 1\n\nCaused by:\n"
            "    0: failed to spawn worker-1 from ./bin/loomwright-worker\n"
            "    1: No such file or directory (os error 2)\n");
  const auto messages = messages_of(log_lines(server.stdout_all()));
  EXPECT_THAT(messages, ::testing::Contains("Liveness detection configured"));
  EXPECT_THAT(messages, ::testing::Not(::testing::Contains(::testing::StartsWith(std::string(kReadyPrefix)))));
}

TEST_P(StartupWorkersTest, WorkersRunBesideTheServerAndStopFirst) {
  // The worker program is looked up beside the running executable: run a copy
  // of the server next to a stub worker.
  const fs::path bin = server_copy();
  {
    std::ofstream stub(bin / "loomwright-worker");
    stub << "#!/bin/sh\n"
            "echo \"args: $*\"\n"
            "echo \"database: ${DATABASE_URL:-hidden}\" >&2\n"
            "exec sleep 600\n";
  }
  fs::permissions(bin / "loomwright-worker", fs::perms::owner_all);

  // The database URL comes from the environment here, which workers must not see.
  Process server = start_program(bin / "loomwright", {"--port", "0", "--workers", "1"}, {{"DATABASE_URL", url()}});

  std::optional<std::uint16_t> port;
  std::optional<std::string> worker_out;
  std::optional<std::string> worker_err;
  while (!port || !worker_out || !worker_err) {
    auto line = server.wait_for_stdout([](std::string_view l) {
      return l.starts_with("worker-1 | ") || lwtest::log_message(l).starts_with(kReadyPrefix);
    });
    ASSERT_TRUE(line.has_value()) << server.stdout_text() << server.stderr_all();
    if (line->starts_with("worker-1 | args: ")) {
      worker_out = *line;
    } else if (line->starts_with("worker-1 | database: ")) {
      worker_err = *line;
    } else if (!line->starts_with("worker-1 | ")) {
      port = ready_port(*line);
    }
  }
  EXPECT_EQ(*worker_out, "worker-1 | args: --scheduler-url http://127.0.0.1:" + std::to_string(*port));
  EXPECT_EQ(*worker_err, "worker-1 | database: hidden");

  const auto messages = messages_of(stop(server, SIGTERM));
  auto at = [&](std::string_view message) {
    return std::ranges::find_if(messages, [&](const std::string& m) { return m.starts_with(message); });
  };
  EXPECT_NE(at("Started worker-1 (PID: "), messages.end());
  EXPECT_LT(at("Started worker-1 (PID: "), at(kReadyPrefix));
  EXPECT_THAT(messages, ::testing::Contains(std::string(kReadyPrefix) + "1 workers running on port " +
                                            std::to_string(*port)));
  EXPECT_LT(at("Received SIGTERM, shutting down..."), at("Shutting down workers..."));
  EXPECT_LT(at("Shutting down workers..."), at("All workers shut down"));
  EXPECT_LT(at("All workers shut down"), at("Loomwright shut down gracefully"));
  EXPECT_EQ(messages.back(), "Loomwright shut down gracefully");
}

TEST_P(StartupWorkersTest, ASecondSignalLeavesTheShutdownToFinish) {
  // A worker that ignores SIGTERM holds the stop up until the supervisor's
  // kill deadline; a second signal meanwhile must not end the server before
  // it has killed that worker.
  const fs::path bin = server_copy();
  {
    std::ofstream stub(bin / "loomwright-worker");
    stub << "#!/bin/sh\n"
            "trap '' TERM\n"
            "echo \"started $$\"\n"
            "exec sleep 600\n";
  }
  fs::permissions(bin / "loomwright-worker", fs::perms::owner_all);

  struct Case {
    int again;
    std::optional<Process> server;
    pid_t worker = 0;
  };
  Case cases[] = {{SIGINT}, {SIGTERM}};
  // Both servers wait out their deadline at the same time.
  for (auto& c : cases) {
    c.server.emplace(start_program(bin / "loomwright", {"--port", "0", "--workers", "1"}, {}));
    // Both lines, in either order: the worker ignores SIGTERM from then on.
    for (bool ready = false; !ready || c.worker == 0;) {
      auto line = c.server->wait_for_stdout([](std::string_view l) {
        return l.starts_with("worker-1 | started ") || lwtest::log_message(l).starts_with(kReadyPrefix);
      });
      ASSERT_TRUE(line.has_value()) << c.server->stdout_text() << c.server->stderr_all();
      if (line->starts_with("worker-1 | started ")) {
        c.worker = std::stoi(line->substr(std::string_view("worker-1 | started ").size()));
      } else {
        ready = true;
      }
    }
    c.server->signal(SIGTERM);
  }
  for (auto& c : cases) {
    ASSERT_TRUE(c.server->wait_for_stdout(lwtest::log_message_starts_with("Sent SIGTERM to worker-1")));
    c.server->signal(c.again);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.again == SIGTERM ? "SIGTERM" : "SIGINT");
    auto exit = c.server->wait();
    ASSERT_TRUE(exit.has_value());
    EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
    const auto messages = messages_of(log_lines(c.server->stdout_all()));
    EXPECT_THAT(messages, ::testing::Contains("Worker worker-1 still alive after 10s, sending SIGKILL"));
    EXPECT_THAT(messages, ::testing::Contains("All workers shut down"));
    EXPECT_EQ(messages.back(), "Loomwright shut down gracefully");
    // Killed before the server ended; gone once the kernel has ended it.
    EXPECT_TRUE(lwtest::eventually([&] { return !running(c.worker); })) << "worker " << c.worker << " still runs";
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StartupSqliteTest, ::testing::Values(scheduler::db::DbBackend::Sqlite),
                         [](const auto& info) { return lwtest::backend_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Sqlite, StartupWorkersTest, ::testing::Values(scheduler::db::DbBackend::Sqlite),
                         [](const auto& info) { return lwtest::backend_name(info.param); });

}  // namespace
