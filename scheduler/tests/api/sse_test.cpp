#include "api/sse.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/cors.hpp"
#include "app/create_app.hpp"
#include "app/test_server.hpp"
#include "db/events.hpp"
#include "db/run_fixtures.hpp"
#include "kit/db.hpp"
#include "kit/http_client.hpp"
#include "kit/wait.hpp"
#include "services/notification.hpp"

namespace {

using namespace std::chrono_literals;
using lwtest::HttpClient;
using lwtest::InProcessServer;
using scheduler::app::EphemeralEvent;
using scheduler::app::EventNotice;
using scheduler::app::EventSender;
using scheduler::db::DbPool;
using scheduler::db::Event;

constexpr const char* kExec = "exec-1";
constexpr const char* kOther = "exec-2";
constexpr const char* kRoot = "sess-root";

struct SseEvent {
  std::optional<std::string> id;
  std::optional<std::string> name;  // the "event" field
  std::string data;

  nlohmann::json json() const { return nlohmann::json::parse(data); }
};

// Reads server-sent events off a chunked stream, whatever the chunking.
class SseReader {
 public:
  explicit SseReader(HttpClient& client) : client_(client) {}

  // The next event or comment; nothing once the stream has ended.
  std::optional<std::string> next_block() {
    for (;;) {
      auto end = buf_.find("\n\n");
      if (end != std::string::npos) {
        std::string block = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return block;
      }
      auto chunk = client_.read_chunk();
      if (!chunk) {
        EXPECT_EQ(buf_, "") << "stream ended inside an event";
        return std::nullopt;
      }
      buf_ += *chunk;
    }
  }

  // The next event, skipping keep-alive comments; nothing once the stream has ended.
  std::optional<SseEvent> next() {
    while (auto block = next_block()) {
      if (*block == ":") continue;
      SseEvent event;
      std::string_view rest = *block;
      while (!rest.empty()) {
        auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view{} : rest.substr(eol + 1);
        if (line.starts_with("id: ")) {
          event.id = std::string(line.substr(4));
        } else if (line.starts_with("event: ")) {
          event.name = std::string(line.substr(7));
        } else if (line.starts_with("data: ")) {
          event.data = std::string(line.substr(6));
        } else {
          ADD_FAILURE() << "unexpected line: " << line;
        }
      }
      return event;
    }
    return std::nullopt;
  }

  // The ids of the next `count` events (all must be stored ones).
  std::vector<std::int64_t> ids(std::size_t count) {
    std::vector<std::int64_t> out;
    while (out.size() < count) {
      auto event = next();
      if (!event) break;
      EXPECT_TRUE(event->id.has_value()) << event->data;
      if (event->id) out.push_back(std::stoll(*event->id));
    }
    return out;
  }

 private:
  HttpClient& client_;
  std::string buf_;
};

class EventStreamApi : public lwtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    // One connection for the server and the test alike, so a test can hold it
    // to keep a stream waiting in its read.
    auto settings = scheduler::db::pool::PoolSettings::defaults(backend());
    settings.max_connections = 1;
    settings.min_connections = 0;
    auto connected = DbPool::connect(url(), settings);
    ASSERT_TRUE(connected.has_value()) << connected.error();
    db_.emplace(*connected);
    with_conn([](scheduler::db::Conn& c) {
      lwtest::run::insert_agent(c);
      lwtest::run::insert_execution(c, kExec, "working");
      lwtest::run::insert_execution(c, kOther, "working");
      lwtest::run::insert_session(c, {.id = kRoot, .execution_id = kExec, .status = "working"});
    });
  }

  void TearDown() override {
    server_.reset();
    db_.reset();
    DbTest::TearDown();
  }

  void start(std::optional<scheduler::api::sse::StreamOptions> options = std::nullopt) {
    server_.emplace([&](std::uint16_t port) {
      auto state = scheduler::app::AppState::create(*db_, nullptr, "http://127.0.0.1:" + std::to_string(port),
                                                    std::nullopt, port, sender_, nullptr);
      if (!options) return scheduler::app::create_app(std::move(state), false, port);
      scheduler::app::Router router = scheduler::api::sse::router(*options);
      return scheduler::app::App(std::move(state), std::move(router), scheduler::app::CorsPolicy({}));
    });
  }

  void with_conn(const std::function<void(scheduler::db::Conn&)>& fn) {
    auto lease = db_->acquire();
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    fn(**lease);
  }

  static std::int64_t insert(scheduler::db::Conn& c, std::string_view execution,
                             std::optional<std::string_view> session,
                             std::string_view type, std::string_view payload) {
    auto id = scheduler::db::events::insert_event(c, execution, session, type, payload);
    if (!id) throw std::runtime_error(id.error().display());
    return *id;
  }

  std::int64_t store(std::string_view execution, std::optional<std::string_view> session, std::string_view type,
                     std::string_view payload) {
    std::int64_t id = 0;
    with_conn([&](scheduler::db::Conn& c) { id = insert(c, execution, session, type, payload); });
    return id;
  }

  std::int64_t message(std::string_view text = "hi") {
    return store(kExec, kRoot, "message", nlohmann::json{{"text", text}}.dump());
  }

  // Stores an event as the services do: announced with its row once its
  // transaction commits (at once outside one).
  std::int64_t record(scheduler::db::Conn& c, std::string_view execution, std::optional<std::string_view> session,
                      std::string_view type, std::string_view payload) {
    auto id = scheduler::services::notification::store_event(c, sender_, execution, session, type, payload);
    if (!id) throw std::runtime_error(id.error().display());
    return *id;
  }
  std::int64_t record_message(scheduler::db::Conn& c, std::string_view text = "hi") {
    return record(c, kExec, kRoot, "message", nlohmann::json{{"text", text}}.dump());
  }

  void notify(std::string_view execution, std::int64_t id) {
    sender_.send(EventNotice{std::string(execution), id, {}});
  }
  void ephemeral(std::string_view execution, std::int64_t seq) {
    sender_.send(EventNotice{std::string(execution), 0, EphemeralEvent{kRoot, nlohmann::json{{"delta", "x"}}, seq}});
  }

  // Opens the stream on `client` and returns its head.
  lwtest::HttpResponse open(HttpClient& client, std::string_view execution, const lwtest::HeaderList& headers = {}) {
    std::string request = "GET /api/executions/" + std::string(execution) + "/events/stream HTTP/1.1\r\nHost: localhost\r\n";
    for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    EXPECT_TRUE(client.send(request));
    return client.read_head();
  }

  HttpClient client() { return HttpClient("127.0.0.1", server_->port()); }

  EventSender sender_ = EventSender::channel();
  std::optional<DbPool> db_;
  std::optional<InProcessServer> server_;
};

TEST_P(EventStreamApi, UnknownExecutionIsNotFoundWithoutAStream) {
  start();
  HttpClient c = client();
  auto r = c.get("/api/executions/nope/events/stream");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"execution not found: nope"})");
  EXPECT_EQ(sender_.receiver_count(), 0u);
}

TEST_P(EventStreamApi, ReplaysStoredEventsAfterTheLastEventId) {
  const std::int64_t e1 = message("one");
  const std::int64_t e2 = store(kExec, std::nullopt, "platform", "not json {");
  const std::int64_t e3 = message("three");
  store(kOther, std::nullopt, "platform", "{}");
  start();

  struct Case {
    std::optional<std::string> last_event_id;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {e1, e2, e3}},
      {"", {e1, e2, e3}},
      // (The HTTP layer strips blanks around a header value; one inside remains.)
      {std::to_string(e1) + " " + std::to_string(e2), {e1, e2, e3}},
      {"abc", {e1, e2, e3}},
      {"99999999999999999999", {e1, e2, e3}},
      {"-3", {e1, e2, e3}},
      {std::to_string(e1), {e2, e3}},
      {"+" + std::to_string(e2), {e3}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.last_event_id.value_or("(none)"));
    HttpClient c = client();
    lwtest::HeaderList headers = {{"Accept-Encoding", "gzip"}};
    if (tc.last_event_id) headers.emplace_back("Last-Event-ID", *tc.last_event_id);
    auto head = open(c, kExec, headers);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-cache");
    EXPECT_EQ(head.header("x-accel-buffering"), "no");
    EXPECT_FALSE(head.header("content-encoding"));
    SseReader reader(c);
    EXPECT_EQ(reader.ids(tc.expected.size()), tc.expected);
  }

  // The data is the event record; a payload that is not JSON is a string.
  HttpClient c = client();
  open(c, kExec, {{"Last-Event-ID", std::to_string(e1)}});
  SseReader reader(c);
  auto event = reader.next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->id, std::to_string(e2));
  EXPECT_FALSE(event->name);
  auto record = event->json();
  EXPECT_EQ(record["id"], e2);
  EXPECT_EQ(record["execution_id"], kExec);
  EXPECT_TRUE(record["session_id"].is_null());
  EXPECT_EQ(record["event_type"], "platform");
  EXPECT_EQ(record["payload"], "not json {");
  EXPECT_THAT(event->data, testing::StartsWith(R"({"id":)"));
}

// A stream of an ended execution replays what the client lacks, then ends.
// A client that has everything, the end included, is told 204 No Content:
// an EventSource would otherwise reconnect to the empty stream for ever.
TEST_P(EventStreamApi, AStreamOfAnEndedExecutionEndsAfterItsReplay) {
  const std::int64_t e1 = message();
  const std::int64_t e2 = store(kExec, std::nullopt, "state_change", R"({"from":"working","to":"completed"})");
  const std::int64_t e3 = message("stored after the end");
  with_conn([](scheduler::db::Conn& c) {
    lwtest::catalogue::exec(c, "UPDATE executions SET status = 'completed' WHERE id = 'exec-1'");
  });
  start();

  struct Case {
    std::optional<std::string> last_event_id;
    int status;
    std::vector<std::int64_t> replayed;
    bool ends;  // after the replay
  };
  const std::vector<Case> cases = {
      // (First, while no stream is open: none is opened for them.)
      {std::to_string(e3), 204, {}, true},
      {std::to_string(e3 + 1000), 204, {}, true},
      {std::nullopt, 200, {e1, e2, e3}, true},
      {"abc", 200, {e1, e2, e3}, true},
      {std::to_string(e1), 200, {e2, e3}, true},
      // Resumed at its end: what was stored after it, and no end again.
      {std::to_string(e2), 200, {e3}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.last_event_id.value_or("(none)"));
    HttpClient c = client();
    lwtest::HeaderList headers;
    if (tc.last_event_id) headers.emplace_back("Last-Event-ID", *tc.last_event_id);
    if (tc.status == 204) {
      auto r = c.request("GET", "/api/executions/exec-1/events/stream", headers);
      EXPECT_EQ(r.status, 204);
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.header("content-type"));
      EXPECT_EQ(sender_.receiver_count(), 0u);
      continue;
    }
    auto head = open(c, kExec, headers);
    EXPECT_EQ(head.status, 200);
    SseReader reader(c);
    EXPECT_EQ(reader.ids(tc.replayed.size()), tc.replayed);
    if (tc.ends) {
      EXPECT_FALSE(reader.next());
    }
  }

  // Resumed at its last event, an execution still under way streams on.
  HttpClient c = client();
  auto head = open(c, kOther, {{"Last-Event-ID", std::to_string(e3)}});
  EXPECT_EQ(head.status, 200);
  ephemeral(kOther, 1);
  SseReader reader(c);
  auto live = reader.next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->name, "ephemeral");
}

TEST_P(EventStreamApi, AnEndedExecutionWithoutItsEndEventStaysLiveUntilShutdown) {
  const std::int64_t e1 = message();
  const std::int64_t e2 = message();
  with_conn([](scheduler::db::Conn& c) { lwtest::catalogue::exec(c, "UPDATE executions SET status = 'completed'"); });
  start();
  HttpClient c = client();
  open(c, kExec, {{"Last-Event-ID", std::to_string(e1)}});
  SseReader reader(c);
  EXPECT_EQ(reader.ids(1), std::vector<std::int64_t>{e2});
  // Still live: it relays what comes next.
  ephemeral(kExec, 1);
  auto live = reader.next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->name, "ephemeral");

  // A graceful stop ends the stream instead of waiting for the client.
  server_->begin_stop();
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(server_->stop());
  EXPECT_EQ(sender_.receiver_count(), 0u);
}

TEST_P(EventStreamApi, RelaysNoticesUntilTheExecutionEnds) {
  start();
  HttpClient c = client();
  open(c, kExec);
  SseReader reader(c);

  // Two events stored before the stream wakes: the first notice's read sends
  // both in order, the second notice's read finds nothing new.
  const std::int64_t e1 = message("a");
  const std::int64_t e2 = message("b");
  notify(kExec, e1);
  notify(kExec, e2);
  // Notices and output of another execution are passed over.
  notify(kOther, store(kOther, std::nullopt, "platform", "{}"));
  ephemeral(kOther, 7);
  ephemeral(kExec, 8);
  EXPECT_EQ(reader.ids(2), (std::vector<std::int64_t>{e1, e2}));
  auto output = reader.next();
  ASSERT_TRUE(output);
  EXPECT_EQ(output->name, "ephemeral");
  EXPECT_FALSE(output->id);
  EXPECT_EQ(output->data, R"({"msg_seq":8,"payload":{"delta":"x"},"session_id":"sess-root"})");

  // None of these ends the stream: a session's own end, a payload that is not
  // JSON, a "to" that is not a string.
  std::vector<std::int64_t> harmless = {
      store(kExec, kRoot, "state_change", R"({"from":"working","to":"failed"})"),
      store(kExec, std::nullopt, "state_change", R"({"to":"completed")"),
      store(kExec, std::nullopt, "state_change", R"({"to":3})"),
      store(kExec, std::nullopt, "message", R"({"to":"completed"})"),
  };
  for (auto id : harmless) notify(kExec, id);
  EXPECT_EQ(reader.ids(harmless.size()), harmless);
  ephemeral(kExec, 9);
  ASSERT_TRUE(reader.next());

  // The execution's own end does.
  const std::int64_t end = store(kExec, std::nullopt, "state_change", R"({"from":"working","to":"failed"})");
  notify(kExec, end);
  EXPECT_EQ(reader.ids(1), std::vector<std::int64_t>{end});
  EXPECT_FALSE(reader.next());

  // A reconnect replays the stored events only: the ephemeral output is gone.
  HttpClient again = client();
  open(again, kExec);
  SseReader replay(again);
  std::size_t count = 0;
  while (auto event = replay.next()) {
    EXPECT_TRUE(event->id.has_value());
    ++count;
  }
  EXPECT_EQ(count, 2 + harmless.size() + 1);
}

TEST_P(EventStreamApi, CatchesUpFromTheTableAfterLagging) {
  const std::int64_t e1 = message();
  start();
  HttpClient c = client();
  open(c, kExec);
  SseReader reader(c);
  ASSERT_EQ(reader.ids(1), std::vector<std::int64_t>{e1});

  testing::internal::CaptureStdout();
  std::vector<std::int64_t> stored;
  {
    // Holding the only connection keeps the stream waiting in the read that
    // the first notice starts; meanwhile more notices arrive than the
    // broadcast keeps.
    auto lease = db_->acquire();
    ASSERT_TRUE(lease.has_value());
    stored.push_back(insert(**lease, kExec, kRoot, "message", "{}"));
    notify(kExec, stored.back());
    ASSERT_TRUE(lwtest::eventually([&] { return db_->status().waiting == 1; }));
    auto tx = scheduler::db::Transaction::begin(**lease);
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 300; ++i) stored.push_back(insert(**lease, kExec, kRoot, "message", "{}"));
    ASSERT_TRUE(tx->commit().has_value());
    for (std::size_t i = stored.size() - 300; i < stored.size(); ++i) notify(kExec, stored[i]);
  }
  EXPECT_EQ(reader.ids(stored.size()), stored);
  // And it goes on.
  const std::int64_t after = message();
  notify(kExec, after);
  EXPECT_EQ(reader.ids(1), std::vector<std::int64_t>{after});

  const std::string logged = testing::internal::GetCapturedStdout();
  std::size_t warnings = 0;
  for (std::size_t pos = 0; (pos = logged.find("SSE receiver lagged", pos)) != std::string::npos; ++pos) ++warnings;
  // A stream that jumps to the oldest notice kept can be overtaken again
  // while the burst is still being sent, so a busy machine may log twice.
  EXPECT_GE(warnings, 1u) << logged;
  // 300 notices queued behind the one being handled and the broadcast keeps
  // 256, so some were missed; how many depends on when the stream woke.
  const auto at = logged.find(R"("lagged":)");
  ASSERT_NE(at, std::string::npos) << logged;
  EXPECT_GT(std::stoll(logged.substr(at + 9)), 0) << logged;
}

// A stream that has sent everything relays an announced event from its
// notice, without reading the table, and writes it exactly as a replay
// does; a stream that joins meanwhile replays, then relays the same way.
TEST_P(EventStreamApi, RelaysAnnouncedEventsAsAReplaySendsThem) {
  const std::int64_t e1 = message("before");
  start();
  HttpClient c = client();
  open(c, kExec);
  SseReader reader(c);
  ASSERT_EQ(reader.ids(1), std::vector<std::int64_t>{e1});

  std::vector<SseEvent> live;
  std::vector<std::int64_t> ids;
  {
    // The test holds the only connection: a stream that read would wait.
    auto lease = db_->acquire();
    ASSERT_TRUE(lease.has_value());
    ids.push_back(record_message(**lease, "two"));
    ids.push_back(record(**lease, kExec, std::nullopt, "platform", "not json {"));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto event = reader.next();
      ASSERT_TRUE(event);
      live.push_back(*event);
    }
  }
  HttpClient again = client();
  open(again, kExec, {{"Last-Event-ID", std::to_string(e1)}});
  SseReader replay(again);
  for (const SseEvent& sent : live) {
    auto replayed = replay.next();
    ASSERT_TRUE(replayed);
    EXPECT_EQ(sent.id, replayed->id);
    EXPECT_EQ(sent.name, replayed->name);
    EXPECT_EQ(sent.data, replayed->data);
  }
  EXPECT_EQ(live[0].id, std::to_string(ids[0]));

  // An event too large to travel with its notice is read from the table.
  std::int64_t large = 0;
  const std::string text(100 * 1024, 'x');
  with_conn([&](scheduler::db::Conn& conn) { large = record_message(conn, text); });
  auto big = reader.next();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->id, std::to_string(large));
  EXPECT_EQ(big->json()["payload"]["text"], text);
  EXPECT_EQ(replay.ids(1), std::vector<std::int64_t>{large});
  ids.push_back(large);

  // Joined mid-flow: the replay, then the next event once on each stream.
  HttpClient joined = client();
  open(joined, kExec);
  SseReader late(joined);
  EXPECT_EQ(late.ids(4), (std::vector<std::int64_t>{e1, ids[0], ids[1], ids[2]}));
  std::int64_t next = 0;
  with_conn([&](scheduler::db::Conn& conn) { next = record_message(conn, "three"); });
  for (SseReader* r : {&reader, &replay, &late}) EXPECT_EQ(r->ids(1), std::vector<std::int64_t>{next});
}

// PostgreSQL only (SQLite runs one writer at a time, so commits follow ids):
// a pool of two connections beside the server's for the transactions a test
// interleaves, and a stream that has sent its history and is live.
class InterleavedWrites : public EventStreamApi {
 protected:
  void SetUp() override {
    EventStreamApi::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (backend() == scheduler::db::DbBackend::Sqlite) GTEST_SKIP() << "one writer at a time: commits follow ids";
    auto settings = scheduler::db::pool::PoolSettings::defaults(backend());
    settings.max_connections = 2;
    settings.min_connections = 0;
    auto writers = DbPool::connect(url(), settings);
    ASSERT_TRUE(writers.has_value()) << writers.error();
    writers_.emplace(std::move(*writers));
    const std::int64_t e1 = message();
    start(scheduler::api::sse::StreamOptions{.before_read = [this] {
      if (!hold_read_.exchange(false)) return;
      in_read_.set_value();
      read_released_.get_future().wait();
    }});
    stream_client_.emplace("127.0.0.1", server_->port());
    open(*stream_client_, kExec);
    reader_.emplace(*stream_client_);
    ASSERT_EQ(reader_->ids(1), std::vector<std::int64_t>{e1});  // live from here on
  }

  void TearDown() override {
    // Closed before the server stops and the test database is dropped.
    reader_.reset();
    stream_client_.reset();
    writers_.reset();
    EventStreamApi::TearDown();
  }

  // A message stored on `c` in a transaction of its own, committed.
  std::int64_t committed_message(scheduler::db::Conn& c, std::string_view text) {
    auto tx = scheduler::db::Transaction::begin(c);
    if (!tx) throw std::runtime_error(tx.error().message);
    const std::int64_t id = record_message(c, text);
    if (auto done = tx->commit(); !done) throw std::runtime_error(done.error().message);
    return id;
  }

  // A message recorded in a transaction left open on the first of the two
  // writers: its id is handed out, its row not yet committed. The second
  // writer is free for a write that commits meanwhile.
  struct OpenWrite {
    scheduler::db::pool::Lease first;
    scheduler::db::pool::Lease second;
    scheduler::db::Transaction early;  // ended before the leases go back
    std::int64_t id;
  };
  OpenWrite open_write(std::string_view text) {
    auto first = writers_->acquire();
    auto second = writers_->acquire();
    if (!first || !second) throw std::runtime_error("no writer connection");
    auto early = scheduler::db::Transaction::begin(**first);
    if (!early) throw std::runtime_error(early.error().message);
    const std::int64_t id = record_message(**first, text);
    return OpenWrite{std::move(*first), std::move(*second), std::move(*early), id};
  }

  // The ids of the stored events the stream sends before a marker of
  // ephemeral output sent now.
  std::vector<std::int64_t> ids_before_marker() {
    ephemeral(kExec, ++markers_);
    std::vector<std::int64_t> ids;
    while (auto event = reader_->next()) {
      if (event->name == "ephemeral") break;
      if (event->id) ids.push_back(std::stoll(*event->id));
    }
    return ids;
  }

  std::optional<DbPool> writers_;
  std::optional<HttpClient> stream_client_;
  std::optional<SseReader> reader_;
  std::int64_t markers_ = 0;
  // Set, the stream's next read stops after taking its limit, says so
  // through in_read_, and runs its query once read_released_ is set.
  std::atomic<bool> hold_read_{false};
  std::promise<void> in_read_;
  std::promise<void> read_released_;
};

// A read that starts while no write of the execution is under way goes no
// further than the ids handed out before it. Writes that begin meanwhile may
// commit a larger id ahead of a smaller one; the stream must not take the
// larger and so pass the smaller for good.
TEST_P(InterleavedWrites, AReadGoesNoFurtherThanTheIdsHandedOutBeforeIt) {
  hold_read_ = true;
  notify(kExec, 0);  // a wake-up without a row: the stream reads
  ASSERT_EQ(in_read_.get_future().wait_for(lwtest::kHttpWaitLimit), std::future_status::ready);
  OpenWrite write = open_write("smaller id, commits last");
  const std::int64_t a = write.id;
  const std::int64_t b = committed_message(*write.second, "larger id, commits first");
  ASSERT_LT(a, b);
  read_released_.set_value();  // the query's snapshot holds b, not a
  ASSERT_EQ(ids_before_marker(), std::vector<std::int64_t>{}) << "sent ahead of " << a;
  ASSERT_TRUE(write.early.commit().has_value());
  std::int64_t after = 0;
  with_conn([&](scheduler::db::Conn& conn) { after = record_message(conn, "after"); });
  EXPECT_EQ(ids_before_marker(), (std::vector<std::int64_t>{a, b, after}));
}

// With PostgreSQL, an event with a smaller id can commit after one with a
// larger id. The later notice then does not vouch for what came before it:
// the stream reads the table, and sends each event once, in id order.
TEST_P(InterleavedWrites, AnEventCommittedOutOfIdOrderIsReadFromTheTable) {
  SseReader& reader = *reader_;
  OpenWrite write = open_write("smaller id, commits last");
  const std::int64_t a = write.id;
  std::int64_t b = 0;
  {
    auto held = db_->acquire();  // the stream's read waits for it
    ASSERT_TRUE(held.has_value());
    b = committed_message(*write.second, "larger id, commits first");
    ASSERT_LT(a, b);
    // Not relayed from its notice: the stream waits to read.
    ASSERT_TRUE(lwtest::eventually([&] { return db_->status().waiting == 1; }));
    ASSERT_TRUE(write.early.commit().has_value());
  }
  EXPECT_EQ(reader.ids(2), (std::vector<std::int64_t>{a, b}));
  std::int64_t after = 0;
  with_conn([&](scheduler::db::Conn& conn) { after = record_message(conn, "after"); });
  EXPECT_EQ(reader.ids(1), std::vector<std::int64_t>{after});
}

// A stream that reads while an event with a smaller id is still being
// written stops below it: the later event waits for the earlier one's commit
// (then both go out, in id order) or its rollback, and is never sent ahead
// of an event that would then be lost.
TEST_P(InterleavedWrites, ALaterEventWaitsForAnEarlierOneStillBeingWritten) {
  SseReader& reader = *reader_;
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "the earlier event commits" : "the earlier event is rolled back");
    OpenWrite write = open_write("smaller id");
    const std::int64_t a = write.id;
    const std::int64_t b = committed_message(*write.second, "larger id");
    // The stream handles b's notice, then this output: b is held back.
    ephemeral(kExec, 1);
    auto output = reader.next();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->name, "ephemeral") << "sent ahead: " << output->data;
    if (commit) {
      ASSERT_TRUE(write.early.commit().has_value());
      EXPECT_EQ(reader.ids(2), (std::vector<std::int64_t>{a, b}));
    } else {
      ASSERT_TRUE(write.early.rollback().has_value());
      EXPECT_EQ(reader.ids(1), std::vector<std::int64_t>{b});
    }
  }
  std::int64_t after = 0;
  with_conn([&](scheduler::db::Conn& conn) { after = record_message(conn, "after"); });
  EXPECT_EQ(reader.ids(1), std::vector<std::int64_t>{after});
}

// A replay that stops below a write under way does not take the empty
// result for the whole history, even of an execution that is over.
TEST_P(EventStreamApi, AReplayHeldBackByAWriteUnderWayWaitsForIt) {
  const std::int64_t e1 = message();
  const std::int64_t e2 = store(kExec, std::nullopt, "state_change", R"({"from":"working","to":"completed"})");
  with_conn([](scheduler::db::Conn& c) { lwtest::catalogue::exec(c, "UPDATE executions SET status = 'completed'"); });
  start();
  std::optional<scheduler::app::EventWrite> write = sender_.begin_write(kExec);
  HttpClient c = client();
  open(c, kExec);
  SseReader reader(c);
  ephemeral(kExec, 1);
  auto output = reader.next();
  ASSERT_TRUE(output) << "the stream ended without its history";
  EXPECT_EQ(output->name, "ephemeral");
  write.reset();  // abandoned: the stream reads again
  EXPECT_EQ(reader.ids(2), (std::vector<std::int64_t>{e1, e2}));
  EXPECT_FALSE(reader.next());
}

// Overtaken while reading, a stream catches up from the table; the notices
// with rows still queued then carry nothing new, and relaying resumes.
TEST_P(EventStreamApi, CatchesUpAfterLaggingThenRelaysAgain) {
  const std::int64_t e1 = message();
  start();
  HttpClient c = client();
  open(c, kExec);
  SseReader reader(c);
  ASSERT_EQ(reader.ids(1), std::vector<std::int64_t>{e1});
  std::vector<std::int64_t> stored;
  {
    auto lease = db_->acquire();
    ASSERT_TRUE(lease.has_value());
    stored.push_back(insert(**lease, kExec, kRoot, "message", "{}"));
    notify(kExec, stored.back());  // a notice without its row: the stream reads
    ASSERT_TRUE(lwtest::eventually([&] { return db_->status().waiting == 1; }));
    auto tx = scheduler::db::Transaction::begin(**lease);
    ASSERT_TRUE(tx.has_value());
    for (int i = 0; i < 300; ++i) stored.push_back(record(**lease, kExec, kRoot, "message", "{}"));
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(reader.ids(stored.size()), stored);
  std::int64_t after = 0;
  with_conn([&](scheduler::db::Conn& conn) { after = record_message(conn); });
  EXPECT_EQ(reader.ids(1), std::vector<std::int64_t>{after});
}

// The execution's end, relayed from its notice, ends the stream; what was
// stored with it still goes out first, as a read would have sent it.
TEST_P(EventStreamApi, AnAnnouncedEndEndsTheStreamAfterWhatCameWithIt) {
  const std::int64_t e1 = message();
  start();
  HttpClient c = client();
  open(c, kExec);
  SseReader reader(c);
  ASSERT_EQ(reader.ids(1), std::vector<std::int64_t>{e1});
  std::int64_t end = 0;
  std::int64_t with_it = 0;
  with_conn([&](scheduler::db::Conn& conn) {
    auto tx = scheduler::db::Transaction::begin(conn);
    ASSERT_TRUE(tx.has_value());
    end = record(conn, kExec, std::nullopt, "state_change", R"({"from":"working","to":"canceled"})");
    with_it = record(conn, kExec, kRoot, "state_change", R"({"from":"working","to":"canceled"})");
    ASSERT_TRUE(tx->commit().has_value());
  });
  EXPECT_EQ(reader.ids(2), (std::vector<std::int64_t>{end, with_it}));
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(lwtest::eventually([&] { return sender_.receiver_count() == 0; }));
}

// This process's resident memory, or its peak since the last reset, in KiB.
std::int64_t memory_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return -1;
}

TEST_P(EventStreamApi, ALongHistoryIsReplayedInPagesWithFlatMemory) {
  // 30,000 events of 2 KiB (60 MiB of payload), stored by the database
  // itself so that the test's own heap stays small. The execution's end comes
  // early, on the first page; the events after it are still replayed.
  constexpr int kBefore = 100;
  constexpr int kAfter = 29'900;
  const std::string payload = backend() == scheduler::db::DbBackend::Sqlite
                                  ? R"('{"text":"' || replace(hex(zeroblob(1024)), '0', 'x') || '"}')"
                                  : R"('{"text":"' || repeat('x', 2048) || '"}')";
  auto store_many = [&](int count) {
    with_conn([&](scheduler::db::Conn& c) {
      lwtest::catalogue::exec(
          c, fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                         "INSERT INTO events (execution_id, session_id, event_type, payload) "
                         "SELECT '{}', '{}', 'message', {} FROM n",
                         count, kExec, kRoot, payload));
    });
  };
  store_many(kBefore);
  store(kExec, std::nullopt, "state_change", R"({"from":"working","to":"completed"})");
  store_many(kAfter);
  with_conn([](scheduler::db::Conn& c) { lwtest::catalogue::exec(c, "UPDATE executions SET status = 'completed'"); });
  start();

  // Resets the peak resident size to the current one.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::int64_t before = memory_kib("VmRSS:");
  ASSERT_GT(before, 0);

  HttpClient c = client();
  open(c, kExec);
  SseReader reader(c);
  std::int64_t previous = 0;
  int count = 0;
  while (auto event = reader.next()) {
    ASSERT_TRUE(event->id.has_value());
    const std::int64_t id = std::stoll(*event->id);
    ASSERT_GT(id, previous);
    previous = id;
    if (++count == 1000) {
      // Mid-replay, on a pool of one connection, other requests are answered.
      HttpClient other = client();
      EXPECT_EQ(other.get("/api/agents").status, 200);
    }
  }
  EXPECT_EQ(count, kBefore + 1 + kAfter);

  // Holding the history whole takes well over its 60 MiB. A page is about
  // 1 MiB, but the allocator's per-thread arenas keep some 25 MiB of freed
  // pages whatever the history's length.
  // ThreadSanitizer keeps some five bytes of shadow beside each byte the
  // program touches; the whole history would still take far more.
#if defined(__SANITIZE_THREAD__)
  constexpr std::int64_t kResidentPerByte = 5;
#else
  constexpr std::int64_t kResidentPerByte = 1;
#endif
  const std::int64_t peak = memory_kib("VmHWM:");
  EXPECT_LT(peak - before, kResidentPerByte * 40 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

TEST_P(EventStreamApi, SendsKeepAlivesWhileIdle) {
  start(scheduler::api::sse::StreamOptions{.keep_alive = 20ms});
  HttpClient c = client();
  open(c, kExec);
  SseReader reader(c);
  EXPECT_EQ(reader.next_block(), ":");
  const std::int64_t e1 = message();
  notify(kExec, e1);
  std::optional<std::string> block;
  do {
    block = reader.next_block();
  } while (block == ":");
  ASSERT_TRUE(block);
  EXPECT_THAT(*block, testing::StartsWith("id: " + std::to_string(e1) + "\ndata: "));
  EXPECT_EQ(reader.next_block(), ":");
}

TEST_P(EventStreamApi, AClientThatLeavesReleasesItsStream) {
  start();
  {
    HttpClient c = client();
    open(c, kExec);
    const std::int64_t e1 = message();
    notify(kExec, e1);
    SseReader reader(c);
    EXPECT_EQ(reader.ids(1), std::vector<std::int64_t>{e1});
    EXPECT_EQ(sender_.receiver_count(), 1u);
  }
  EXPECT_TRUE(lwtest::eventually([&] { return sender_.receiver_count() == 0; }));
  // The server is still fine.
  HttpClient c = client();
  EXPECT_EQ(c.get("/api/executions/nope/events/stream").status, 404);
}

LW_INSTANTIATE_BACKENDS(EventStreamApi);
LW_INSTANTIATE_BACKENDS(InterleavedWrites);

TEST(EventStreamParts, LastEventIdAndEndOfBatch) {
  using scheduler::api::sse::parse_last_event_id;
  EXPECT_EQ(parse_last_event_id(std::nullopt), 0);
  EXPECT_EQ(parse_last_event_id("42"), 42);
  EXPECT_EQ(parse_last_event_id("-3"), -3);
  EXPECT_EQ(parse_last_event_id("9223372036854775807"), 9223372036854775807);
  EXPECT_EQ(parse_last_event_id("9223372036854775808"), 0);
  EXPECT_EQ(parse_last_event_id("4 2"), 0);
  EXPECT_EQ(parse_last_event_id("+"), 0);

  auto event = [](std::optional<std::string> session, std::string type, std::string payload) {
    Event e;
    e.session_id = std::move(session);
    e.event_type = std::move(type);
    e.payload = std::move(payload);
    return e;
  };
  using scheduler::api::sse::batch_ends_execution;
  EXPECT_FALSE(batch_ends_execution({}));
  for (const char* to : {"completed", "failed", "canceled"}) {
    const std::vector<Event> batch = {event("s", "message", "{}"),
                                      event(std::nullopt, "state_change", fmt::format(R"( {{"to":"{}"}} )", to))};
    EXPECT_TRUE(batch_ends_execution(batch)) << to;
  }
  const std::vector<Event> not_ending = {
      event(std::nullopt, "state_change", R"({"to":"input-required"})"),
      event(std::nullopt, "state_change", R"({"to":"Completed"})"),
      event(std::nullopt, "state_change", R"(["to","completed"])"),
      event("s", "state_change", R"({"to":"canceled"})"),
  };
  EXPECT_FALSE(batch_ends_execution(not_ending));
}

}  // namespace
