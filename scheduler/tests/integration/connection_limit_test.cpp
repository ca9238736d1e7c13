// A crowd of idle connections must not lock the API out: the server takes all
// the descriptors the system allows, holds no more connections than its cap,
// makes room by closing the connections that wait longest for a request, says
// so once, and serves normally when the crowd is gone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

  // Whether the server has closed its end.
  bool closed_by_server() const {
    char byte = 0;
    const ssize_t n = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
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
  }
}

}  // namespace
