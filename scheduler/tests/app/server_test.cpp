#include "app/server.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/signal.hpp"
#include "app/test_server.hpp"
#include "kit/http_client.hpp"
#include "kit/wait.hpp"

namespace {

namespace asio = boost::asio;
using lwtest::HttpClient;
using lwtest::InProcessServer;
using scheduler::app::App;
using scheduler::app::AppState;
using scheduler::app::Request;
using scheduler::app::Response;
using scheduler::app::Router;
using scheduler::app::StreamWriter;
using namespace std::chrono_literals;

// What the routes of the test application let a test observe and steer.
struct Probe {
  scheduler::app::Signal release;        // lets /slow answer
  std::promise<void> slow_started;
  std::promise<bool> stream_ended;       // set when a stream's producer returns; true if a write failed
  std::atomic<int> before_body_calls{0};
  std::atomic<int> holding{0};           // requests of /hold in progress
  std::atomic<int> waiting{0};           // requests of /wait that began to wait
};

App test_app(std::uint16_t port, std::shared_ptr<Probe> probe) {
  Router r;
  r.post("/echo", [](const AppState&, Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, req.body);
  });
  r.get("/echo", [](const AppState&, Request& req) -> asio::awaitable<Response> {
    co_return Response::text(200, std::string(req.target));
  });
  r.post(
      "/guarded",
      [](const AppState&, Request& req) -> asio::awaitable<Response> {
        co_return Response::text(200, std::any_cast<std::string>(req.attachment) + ":" + req.body);
      },
      {.before_body = [probe](const AppState&, Request& req) -> asio::awaitable<std::optional<Response>> {
        ++probe->before_body_calls;
        if (!req.headers.find("authorization")) co_return Response::json(401, R"({"error":"no"})");
        req.attachment = std::string("caller");
        co_return std::nullopt;
      }});
  r.get("/slow", [probe](const AppState&, Request&) -> asio::awaitable<Response> {
    probe->slow_started.set_value();
    co_await probe->release.wait();
    co_return Response::text(200, "slow done");
  });
  r.get("/hold", [probe](const AppState&, Request&) -> asio::awaitable<Response> {
    ++probe->holding;
    co_await probe->release.wait();
    co_return Response::text(200, "held");
  });
  // Waits by design, as a long-poll does: until released, or until the server
  // needs the connection's slot.
  r.get("/wait", [probe](const AppState&, Request& req) -> asio::awaitable<Response> {
    using namespace asio::experimental::awaitable_operators;
    ++probe->waiting;
    auto woken = co_await (req.give_way->needed() || probe->release.wait());
    co_return Response::text(200, woken.index() == 0 ? "gave way" : "released");
  });
  r.get("/big", [](const AppState&, Request&) -> asio::awaitable<Response> {
    // More than a client's receive buffer and the server's send buffer hold.
    co_return Response::text(200, std::string(64 * 1024 * 1024, 'b'));
  });
  r.get("/throw", [](const AppState&, Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    co_return Response::empty(200);
  });
  r.get("/stream", [probe](const AppState&, Request&) -> asio::awaitable<Response> {
    Response res = Response::empty(200);
    res.headers.add("content-type", "text/event-stream");
    res.stream = [probe](StreamWriter& w) -> asio::awaitable<void> {
      bool ok = co_await w.write("data: first\n\n");
      if (ok) co_await w.closed();
      probe->stream_ended.set_value(!ok);
    };
    co_return res;
  });
  r.get("/flood", [probe](const AppState&, Request&) -> asio::awaitable<Response> {
    Response res = Response::empty(200);
    res.stream = [probe](StreamWriter& w) -> asio::awaitable<void> {
      const std::string block(64 * 1024, 'x');
      while (co_await w.write(block)) {
      }
      probe->stream_ended.set_value(true);
    };
    co_return res;
  });
  return App(lwtest::test_state(port), std::move(r), scheduler::app::CorsPolicy({}));
}

struct Fixture {
  explicit Fixture(scheduler::app::ServerOptions options = {})
      : probe(std::make_shared<Probe>()),
        server([p = probe](std::uint16_t port) { return test_app(port, p); }, options) {}
  HttpClient client() { return HttpClient("127.0.0.1", server.port()); }
  // Opens /stream on `c` and reads its first event.
  void open_stream(HttpClient& c) {
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\n\r\n"));
    c.read_head();
    EXPECT_EQ(c.read_chunk(), "data: first\n\n");
  }

  std::shared_ptr<Probe> probe;
  InProcessServer server;
};

TEST(Server, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  Fixture f;
  HttpClient c = f.client();
  EXPECT_EQ(c.get("/echo?one").body, "/echo?one");
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(c.get("/echo?two").body, "/echo?two");

  ASSERT_TRUE(c.send("GET /echo?a HTTP/1.1\r\nHost: x\r\n\r\n"
                     "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                     "GET /echo?c HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.read_response().body, "/echo?a");
  EXPECT_EQ(c.read_response().body, "abc");
  auto last = c.read_response();
  EXPECT_EQ(last.body, "/echo?c");
  EXPECT_TRUE(last.header("date").has_value());
  EXPECT_EQ(last.header("content-length"), "7");
}

TEST(Server, HeadAnswersHeadersOnlyAndHttp10Closes) {
  Fixture f;
  HttpClient c = f.client();
  auto head = c.request("HEAD", "/echo?abc");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "9");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.get("/echo").status, 200);  // the connection is still in step

  HttpClient old = f.client();
  ASSERT_TRUE(old.send("GET /echo HTTP/1.0\r\n\r\n"));
  auto r = old.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_FALSE(old.connected());
}

TEST(Server, MalformedRequestsAnswer400AndClose) {
  Fixture f;
  const char* inputs[] = {
      "GARBAGE\r\n\r\n",
      "GET /echo HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /echo HTTP/9.1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "GET /ec\x01ho HTTP/1.1\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
  };
  for (const char* input : inputs) {
    HttpClient c = f.client();
    ASSERT_TRUE(c.send(input));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 400) << input;
    EXPECT_EQ(r.header("connection"), "close") << input;
    EXPECT_TRUE(c.wait_closed()) << input;
  }
  // A chunked body that breaks the chunk syntax.
  HttpClient c = f.client();
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("Failed to buffer the request body: ")) << r.body;
  EXPECT_TRUE(c.wait_closed());
}

TEST(Server, OversizedHeaderIs431) {
  Fixture f;
  HttpClient c = f.client();
  ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n"));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(c.wait_closed());
}

TEST(Server, BodiesOverTwoMebibytesAre413) {
  Fixture f;
  constexpr std::size_t limit = 2 * 1024 * 1024;
  const std::string expected = "Failed to buffer the request body: length limit exceeded";
  {
    // Declared too long: answered from the head, before any body byte.
    HttpClient c = f.client();
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n"));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, expected);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
  {
    // Chunked, growing past the limit while it is read; the client still
    // finishes sending and then gets the answer.
    HttpClient c = f.client();
    std::string request = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(64 * 1024, 'b');
    for (std::size_t sent = 0; sent <= limit; sent += chunk.size()) {
      request += "10000\r\n" + chunk + "\r\n";
    }
    request += "0\r\n\r\n";
    c.send(request);
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, expected);
  }
  {
    HttpClient c = f.client();
    auto r = c.request("POST", "/echo", {}, std::string(limit, 'c'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), limit);
  }
}

TEST(Server, AChunkLineOrTrailerThatNeverEndsIsRefusedWithinTheBufferLimit) {
  // Small limits: the read buffer holds at most their sum and a small margin
  // (well under 128 KiB), while a client sends more than that of one line.
  scheduler::app::ServerOptions options;
  options.header_limit = 8 * 1024;
  options.body_limit = 64 * 1024;
  // Without a bound the server would wait for the line's end until this.
  options.body_timeout = 5s;
  Fixture f(options);
  const std::string endless(160 * 1024, 'a');
  const std::string head = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"chunk extension", head + "1;x=" + endless},
      {"trailer", head + "1\r\na\r\n0\r\nX-Trailer: " + endless},
      {"many trailers", head + "0\r\n" + [] {
         std::string fields;
         for (int i = 0; fields.size() < 160 * 1024; ++i) fields += "X-T" + std::to_string(i) + ": v\r\n";
         return fields;
       }()},
  };
  for (const auto& [name, request] : cases) {
    SCOPED_TRACE(name);
    HttpClient c = f.client();
    c.send(request);
    auto r = c.read_response();
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_TRUE(c.wait_closed());
  }
  // A body at the limit in many small chunks, each with an extension, still fits.
  HttpClient c = f.client();
  std::string request = head;
  for (std::size_t sent = 0; sent < options.body_limit; sent += 64) {
    request += "40;name=value\r\n" + std::string(64, 'z') + "\r\n";
  }
  request += "0\r\nX-Trailer: yes\r\n\r\n";
  ASSERT_TRUE(c.send(request));
  auto r = c.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), options.body_limit);
}

TEST(Server, BytesBeyondTheDeclaredBodyAreTheNextRequest) {
  Fixture f;
  HttpClient c = f.client();
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA GARBAGE\r\n\r\n"));
  EXPECT_EQ(c.read_response().body, "hello");
  EXPECT_EQ(c.read_response().status, 400);
  EXPECT_TRUE(c.wait_closed());
}

TEST(Server, ClientLeavingMidRequestDoesNotDisturbOthers) {
  Fixture f;
  {
    HttpClient c = f.client();
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\nincomplete"));
  }
  {
    HttpClient c = f.client();
    ASSERT_TRUE(c.send("GET /echo HTTP/1.1\r\nHo"));
  }
  EXPECT_EQ(f.client().get("/echo").status, 200);
}

TEST(Server, ExpectContinueOnlyOnceTheBodyWillBeRead) {
  Fixture f;
  {
    HttpClient c = f.client();
    ASSERT_TRUE(c.send("POST /guarded HTTP/1.1\r\nAuthorization: Bearer x\r\nContent-Length: 4\r\n"
                       "Expect: 100-continue\r\n\r\n"));
    auto interim = c.read_response();
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(c.send("body"));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "caller:body");
  }
  {
    // Refused from the head: no 100, the answer comes at once and the body is never read.
    HttpClient c = f.client();
    ASSERT_TRUE(c.send("POST /guarded HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.read_response();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"no"})");
    EXPECT_TRUE(c.wait_closed());
  }
  {
    HttpClient c = f.client();
    ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nContent-Length: 99999999\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(c.read_response().status, 413);
  }
  {
    // The hook answers before a body that is not even valid is looked at.
    HttpClient c = f.client();
    auto r = c.request("POST", "/guarded", {{"Content-Type", "text/plain"}}, "not json at all");
    EXPECT_EQ(r.status, 401);
  }
  EXPECT_EQ(f.probe->before_body_calls.load(), 3);
}

TEST(Server, HandlerExceptionIs500) {
  Fixture f;
  testing::internal::CaptureStdout();
  auto r = f.client().get("/throw");
  std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(logged.find("boom"), std::string::npos);
}

TEST(Server, StreamsAreChunkedAndEndWhenTheClientLeaves) {
  Fixture f;
  auto ended = f.probe->stream_ended.get_future();
  {
    HttpClient c = f.client();
    ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n\r\n"));
    auto head = c.read_head();
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.chunked);
    EXPECT_FALSE(head.header("content-encoding"));
    EXPECT_FALSE(head.header("content-length"));
    EXPECT_EQ(c.read_chunk(), "data: first\n\n");
  }
  ASSERT_EQ(ended.wait_for(lwtest::kHttpWaitLimit), std::future_status::ready);
  EXPECT_EQ(f.client().get("/echo").status, 200);
}

TEST(Server, WritesFailOnceTheClientIsGone) {
  Fixture f;
  auto ended = f.probe->stream_ended.get_future();
  {
    HttpClient c = f.client();
    ASSERT_TRUE(c.send("GET /flood HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.read_head().status, 200);
    EXPECT_EQ(c.read_chunk()->size(), 64u * 1024);
  }
  ASSERT_EQ(ended.wait_for(lwtest::kHttpWaitLimit), std::future_status::ready);
  EXPECT_TRUE(ended.get());
}

TEST(Server, IdleAndSlowClientsAreCutOff) {
  scheduler::app::ServerOptions options;
  options.idle_timeout = 200ms;
  Fixture f(options);
  HttpClient idle = f.client();
  idle.connect();
  HttpClient slow = f.client();
  ASSERT_TRUE(slow.send("GET /echo HTTP/1.1\r\nHost"));
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_TRUE(slow.wait_closed());
  // A kept-alive connection is closed after its idle time as well.
  HttpClient kept = f.client();
  EXPECT_EQ(kept.get("/echo").status, 200);
  EXPECT_TRUE(kept.wait_closed());
}

// At the cap a new connection takes the place of the one that has waited
// longest for a request; requests at work are never cut, and a newcomer is
// refused only while every connection is at work.
TEST(Server, AtTheCapTheLongestIdleConnectionMakesRoom) {
  scheduler::app::ServerOptions options;
  options.max_connections = 3;
  Fixture f(options);
  auto holding = [&](int n) {
    return lwtest::eventually([&] { return f.probe->holding.load() >= n; }) && f.probe->holding.load() == n;
  };
  // A connection is idle once the server waits for its next request, a moment
  // after its client has the answer: until then a newcomer finds no room.
  auto get_when_room = [](HttpClient& c, std::string_view target) {
    const auto deadline = std::chrono::steady_clock::now() + lwtest::kHttpWaitLimit;
    for (;;) {
      try {
        return c.get(target);
      } catch (const std::runtime_error&) {
        if (std::chrono::steady_clock::now() > deadline) throw;
        c.close();
        std::this_thread::sleep_for(5ms);
      }
    }
  };

  HttpClient oldest = f.client();
  EXPECT_EQ(oldest.get("/echo").status, 200);
  HttpClient held1 = f.client();
  HttpClient held2 = f.client();
  ASSERT_TRUE(held1.send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(held2.send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(holding(2));

  HttpClient newcomer = f.client();
  EXPECT_EQ(get_when_room(newcomer, "/echo?new").body, "/echo?new");
  EXPECT_TRUE(oldest.wait_closed());

  HttpClient next = f.client();
  EXPECT_EQ(get_when_room(next, "/echo?next").body, "/echo?next");
  EXPECT_TRUE(newcomer.wait_closed());
  ASSERT_TRUE(next.send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(holding(3));

  HttpClient refused = f.client();
  refused.connect();
  EXPECT_TRUE(refused.wait_closed());

  f.probe->release.trigger();
  for (HttpClient* c : {&held1, &held2, &next}) EXPECT_EQ(c->read_response().body, "held");
  HttpClient after = f.client();
  EXPECT_EQ(get_when_room(after, "/echo?after").status, 200);
}

// Connections that wait by design count as idle at the cap, after the idle
// ones: the one that has waited longest goes first. A stream ends cleanly
// after its last whole write; a waiting handler answers at once and its
// connection closes after the answer.
TEST(Server, AtTheCapStreamsAndWaitsGiveWayAfterIdleConnections) {
  scheduler::app::ServerOptions options;
  options.max_connections = 3;
  // A connection that never sends counts as idle from the start here, not
  // only once its grace for a first request has passed.
  options.first_request_grace = 0ms;
  Fixture f(options);
  auto until = [&](const std::atomic<int>& counter, int n) {
    return lwtest::eventually([&] { return counter.load() >= n; }) && counter.load() == n;
  };

  // Idle from its start, which lies well before the others have their answers.
  HttpClient idle = f.client();
  idle.connect();
  HttpClient streaming = f.client();
  ASSERT_NO_FATAL_FAILURE(f.open_stream(streaming));
  HttpClient waiting = f.client();
  ASSERT_TRUE(waiting.send("GET /wait HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(until(f.probe->waiting, 1));

  // Newcomers that stay at work, so that none of them is the next to go.
  HttpClient held1 = f.client();
  ASSERT_TRUE(held1.send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(until(f.probe->holding, 1));
  EXPECT_TRUE(idle.wait_closed());

  HttpClient held2 = f.client();
  ASSERT_TRUE(held2.send("GET /hold HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(until(f.probe->holding, 2));
  EXPECT_EQ(streaming.read_chunk(), std::nullopt);

  HttpClient newcomer = f.client();
  EXPECT_EQ(newcomer.get("/echo?new").body, "/echo?new");
  const auto answer = waiting.read_response();
  EXPECT_EQ(answer.body, "gave way");
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_TRUE(waiting.wait_closed());

  f.probe->release.trigger();
  for (HttpClient* c : {&held1, &held2}) EXPECT_EQ(c->read_response().body, "held");
}

TEST(Server, GracefulStopEndsStreamsAndIdleConnectionsAndFinishesRequests) {
  Fixture f;
  auto slow_started = f.probe->slow_started.get_future();
  auto stream_ended = f.probe->stream_ended.get_future();

  HttpClient idle = f.client();
  EXPECT_EQ(idle.get("/echo").status, 200);

  HttpClient streaming = f.client();
  ASSERT_NO_FATAL_FAILURE(f.open_stream(streaming));

  HttpClient busy = f.client();
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(slow_started.wait_for(lwtest::kHttpWaitLimit), std::future_status::ready);

  f.server.begin_stop();

  // The stream ends cleanly, the idle connection closes, nothing new is accepted.
  EXPECT_EQ(streaming.read_chunk(), std::nullopt);
  ASSERT_EQ(stream_ended.wait_for(lwtest::kHttpWaitLimit), std::future_status::ready);
  EXPECT_FALSE(stream_ended.get());
  EXPECT_TRUE(idle.wait_closed());
  EXPECT_FALSE(f.server.finished());

  // The request in progress still gets its answer, then its connection closes.
  f.probe->release.trigger();
  auto r = busy.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "slow done");
  EXPECT_TRUE(busy.wait_closed());
  EXPECT_TRUE(f.server.stop());

  HttpClient late("127.0.0.1", f.server.port());
  EXPECT_THROW(late.connect(), std::runtime_error);
}

TEST(Server, GracefulStopWaitsOnNoStalledClient) {
  // Timeouts far beyond the test's wait limits, so only the stop grace can end these.
  scheduler::app::ServerOptions options;
  options.body_timeout = 10min;
  options.write_timeout = 10min;
  options.stop_grace = 100ms;
  Fixture f(options);
  auto slow_started = f.probe->slow_started.get_future();

  // A body that stops arriving part-way.
  HttpClient stalled_body = f.client();
  ASSERT_TRUE(stalled_body.send("POST /echo HTTP/1.1\r\nContent-Length: 100\r\n\r\npart"));
  // A client that pipelines requests and stops reading inside the first answer.
  HttpClient not_reading = f.client();
  ASSERT_TRUE(not_reading.send("GET /big HTTP/1.1\r\n\r\nGET /big HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(not_reading.read_head().status, 200);
  // A handler at work still finishes and answers.
  HttpClient busy = f.client();
  ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(slow_started.wait_for(lwtest::kHttpWaitLimit), std::future_status::ready);

  f.server.begin_stop();
  EXPECT_TRUE(stalled_body.wait_closed());
  EXPECT_FALSE(f.server.finished());
  f.probe->release.trigger();
  EXPECT_EQ(busy.read_response().body, "slow done");
  // The stop ends while the other client still reads nothing.
  EXPECT_TRUE(f.server.stop());
  EXPECT_TRUE(not_reading.wait_closed());
}

TEST(Server, StopTriggersTheApplicationShutdownSignal) {
  auto state = std::make_shared<std::optional<AppState>>();
  InProcessServer server([state](std::uint16_t port) {
    *state = lwtest::test_state(port);
    return App(**state, Router{}, scheduler::app::CorsPolicy({}));
  });
  EXPECT_FALSE((*state)->shutdown->triggered());
  EXPECT_TRUE(server.stop());
  EXPECT_TRUE((*state)->shutdown->triggered());
}

TEST(Server, ListenReportsBindFailures) {
  asio::io_context io;
  scheduler::app::Server first(io.get_executor());
  auto port = first.listen("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_NE(*port, 0);
  EXPECT_EQ(first.port(), *port);

  scheduler::app::Server second(io.get_executor());
  auto taken = second.listen("127.0.0.1", *port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "Address already in use");

  scheduler::app::Server third(io.get_executor());
  EXPECT_FALSE(third.listen("not-an-address", 0).has_value());
}

}  // namespace
