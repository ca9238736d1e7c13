// A crowd of idle connections must not lock the API out: the server takes all
// the descriptors the system allows, holds no more connections than its cap,
// makes room by closing the connections that wait longest for a request, says
// so once, and serves normally when the crowd is gone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kit/http_client.hpp"
#include "kit/process.hpp"
#include "kit/real_server.hpp"
#include "kit/temp_dir.hpp"

namespace {

using lwtest::Process;

// A connection that never sends anything.
class IdleClient {
 public:
  explicit IdleClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect failed");
    }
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count_closed(crowd) < kCrowd - k.cap && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(count_closed(crowd), kCrowd - k.cap) << server.stdout_all();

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
  std::size_t closed = 0;
  for (const auto& poster : posters) closed += poster->closed_by_server() ? 1 : 0;
  done = true;
  trickling.join();

  EXPECT_EQ(status, 200) << server.stdout_all();
  EXPECT_GE(closed, 1u);
  server.signal(SIGTERM);
  auto exit = server.wait();
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited_with(0)) << lwtest::to_string(*exit);
}

}  // namespace
