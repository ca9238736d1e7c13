// The event stream under sustained concurrent writing, through the real
// application: workers' event posts (stored through group commit) and
// operator messages land on one execution from many connections at once,
// while readers follow its stream from the start, join late, or drop their
// connection and resume with Last-Event-ID. Every reader must end up with
// exactly the stored events, once each, in ascending order.
//
// The run lasts some seconds on purpose: what it guards against is an
// interleaving of commits that a short run rarely meets.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/run_fixtures.hpp"
#include "kit/app_fixture.hpp"
#include "kit/http_client.hpp"

namespace {

using namespace std::chrono_literals;
using lwtest::HttpClient;

constexpr const char* kExec = "exec-load";
constexpr const char* kSession = "sess-load";

constexpr auto kWriting = 10s;
constexpr int kWorkerWriters = 20;
constexpr int kOperatorWriters = 4;
constexpr int kReaders = 8;

// What one reader received, over all its connections.
struct Followed {
  std::vector<std::int64_t> ids;
  std::string error;
};

// Follows the stream until the execution ends it. With `leave_after` set, the
// reader closes its connection after that many events and opens a new one
// that resumes with Last-Event-ID, as a browser does after a network error.
void follow(std::uint16_t port, std::optional<std::size_t> leave_after, Followed& out) {
  try {
    for (;;) {
      HttpClient http("127.0.0.1", port);
      std::string request =
          fmt::format("GET /api/executions/{}/events/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n", kExec);
      if (!out.ids.empty()) request += fmt::format("Last-Event-ID: {}\r\n", out.ids.back());
      request += "\r\n";
      if (!http.send(request)) throw std::runtime_error("send failed");
      const auto head = http.read_head();
      if (head.status != 200) throw std::runtime_error(fmt::format("stream answered {}", head.status));
      std::string buffer;
      bool leaving = false;
      while (!leaving) {
        auto chunk = http.read_chunk();
        if (!chunk) return;  // the execution ended
        buffer += *chunk;
        std::size_t start = 0;
        for (std::size_t end; (end = buffer.find("\n\n", start)) != std::string::npos; start = end + 2) {
          const std::string_view block(buffer.data() + start, end - start);
          if (!block.starts_with("id: ")) continue;  // keep-alive
          out.ids.push_back(std::stoll(std::string(block.substr(4, block.find('\n') - 4))));
          if (leave_after && out.ids.size() == *leave_after) {
            leave_after.reset();
            leaving = true;
            break;
          }
        }
        buffer.erase(0, start);
      }
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

class StreamUnderLoad : public lwtest::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    with_conn([](scheduler::db::Conn& c) {
      lwtest::run::insert_agent(c);
      lwtest::run::insert_execution(c, kExec, "working");
      lwtest::run::insert_session(c, {.id = kSession, .execution_id = kExec, .status = "working"});
    });
  }

  std::vector<std::int64_t> stored_ids() {
    std::vector<std::int64_t> ids;
    with_conn([&](scheduler::db::Conn& c) {
      auto rows = c.fetch_all("SELECT id FROM events WHERE execution_id = ? ORDER BY id", {kExec});
      if (!rows) throw std::runtime_error(rows.error().message);
      for (const auto& row : *rows) ids.push_back(row.i64("id").value());
    });
    return ids;
  }
};

TEST_P(StreamUnderLoad, EveryReaderGetsEveryStoredEventOnceInOrder) {
  std::atomic<bool> writing{true};
  std::atomic<int> failed_writes{0};
  std::vector<std::thread> writers;
  // Posts `body_of(n)` to `target` for n = 0, 1, ... until the writing ends.
  auto write = [&](std::string target, int expected, auto body_of) {
    try {
      HttpClient http("127.0.0.1", port());
      for (std::int64_t n = 0; writing; ++n) {
        if (http.post_json(target, body_of(n).dump()).status != expected) ++failed_writes;
      }
    } catch (const std::exception&) {
      ++failed_writes;
    }
  };
  for (int w = 0; w < kWorkerWriters; ++w) {
    writers.emplace_back(write, "/api/worker/events", 201, [w](std::int64_t n) {
      const std::int64_t seq = std::int64_t{w} * 10'000'000 + n;
      return nlohmann::json{{"sessionId", kSession},
                            {"executionId", kExec},
                            {"msgSeq", seq},
                            {"payload", {{"text", fmt::format("output {}", seq)}}}};
    });
  }
  for (int w = 0; w < kOperatorWriters; ++w) {
    writers.emplace_back(write, fmt::format("/api/sessions/{}/message", kSession), 200, [w](std::int64_t n) {
      return nlohmann::json{{"parts", {{{"text", fmt::format("operator {} says {}", w, n)}}}}};
    });
  }

  // Half the readers are there from the start, the others join one by one
  // while the writing goes on; one of each kind drops its connection on the
  // way and resumes.
  std::vector<Followed> followed(kReaders);
  std::vector<std::thread> readers;
  const auto began = std::chrono::steady_clock::now();
  for (int r = 0; r < kReaders; ++r) {
    const bool late = r >= kReaders / 2;
    if (late) std::this_thread::sleep_until(began + kWriting * (r - kReaders / 2 + 1) / (kReaders / 2 + 1));
    const bool resumes = r == kReaders / 2 - 1 || r == kReaders - 1;
    readers.emplace_back([&, r, resumes] {
      follow(port(), resumes ? std::optional<std::size_t>(200) : std::nullopt, followed[r]);
    });
  }
  std::this_thread::sleep_until(began + kWriting);
  writing = false;
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed_writes, 0);

  // The execution's end closes every stream.
  EXPECT_EQ(client().post_json(fmt::format("/api/executions/{}/complete", kExec), "{}").status, 200);
  for (auto& t : readers) t.join();

  const std::vector<std::int64_t> stored = stored_ids();
  ASSERT_FALSE(stored.empty());
  for (int r = 0; r < kReaders; ++r) {
    SCOPED_TRACE(fmt::format("reader {}", r));
    EXPECT_EQ(followed[r].error, "");
    if (followed[r].ids == stored) continue;
    // Say what went wrong rather than print two long lists.
    std::vector<std::int64_t> received = followed[r].ids;
    std::sort(received.begin(), received.end());
    std::vector<std::int64_t> missed;
    std::set_difference(stored.begin(), stored.end(), received.begin(), received.end(), std::back_inserter(missed));
    ADD_FAILURE() << "received " << followed[r].ids.size() << " of " << stored.size() << " events; missed "
                  << testing::PrintToString(missed) << "; ascending: "
                  << std::is_sorted(followed[r].ids.begin(), followed[r].ids.end());
  }
}

LW_INSTANTIATE_BACKENDS(StreamUnderLoad);

}  // namespace
