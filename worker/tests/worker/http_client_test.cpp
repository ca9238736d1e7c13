// The scheduler URL the worker is given, and its client against a small
// server: keep-alive, a connection the server closed, an interrupted
// long-poll and an unreachable scheduler.

#include "worker/http_client.hpp"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(SchedulerUrl, AcceptsHttpUrlsOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> base;
  };
  // A trailing slash is dropped, a missing port becomes 80, an IPv6 host keeps its brackets and a
  // path prefix is kept. https, a missing scheme, an empty host, user credentials and a query are
  // all refused.
  const Case cases[] = {
      {"http://127.0.0.1:9456", "http://127.0.0.1:9456"},
      {"http://127.0.0.1:9456/", "http://127.0.0.1:9456"},
      {"http://localhost", "http://localhost:80"},
      {"http://[::1]:8080/prefix/", "http://[::1]:8080/prefix"},
      {"https://127.0.0.1:9456", {}},
      {"127.0.0.1:9456", {}},
      {"http://", {}},
      {"http://user:pw@127.0.0.1:1", {}},
      {"http://127.0.0.1:1/?q=1", {}},
  };
  for (const auto& c : cases) {
    auto url = worker::parse_scheduler_url(c.text);
    if (c.base) {
      ASSERT_TRUE(url) << c.text << ": " << url.error();
      EXPECT_EQ(url->base, *c.base) << c.text;
    } else {
      EXPECT_FALSE(url) << c.text;
    }
  }
  // The host is stored without the brackets that the URL needs around an IPv6 address.
  auto v6 = worker::parse_scheduler_url("http://[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "8080");
}

// Answers each request on a connection with its request line as the body;
// after `close_after` answers it closes the connection; a request for
// "/api/worker/sync" with body "hold" is never answered.
struct TinyServer {
  // Binding port 0 lets the system choose a free port, which url() reads back. The accept loop
  // runs on the test's io_context, so it makes progress only while a test runs that context.
  explicit TinyServer(asio::io_context& io, int close_after) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, accept(close_after), asio::detached);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  asio::awaitable<void> accept(int close_after) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counts accepted connections, so a test can tell a reused connection from a new one.
      ++connections;
      asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), close_after), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket, int close_after) {
    asio::streambuf buffer;
    // After close_after answers the coroutine returns and the socket is destroyed, which closes
    // the connection; the client has to notice this on its next request.
    for (int served = 0; served < close_after; ++served) {
      auto [ec, n] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // n from async_read_until counts up to and including the blank line, so head holds the
      // request line and headers, while any body bytes read in the same go stay in the buffer.
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      const auto length_at = head.find("Content-Length: ");
      // The 16 skipped characters are the length of "Content-Length: ". A request without that
      // header counts as having an empty body.
      std::size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
      // Only the body bytes that async_read_until has not already pulled into the buffer are read.
      if (buffer.size() < length) {
        auto [rec, more] = co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                                     asio::as_tuple(asio::use_awaitable));
        if (rec) co_return;
      }
      std::string body(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
      buffer.consume(length);
      // The hour-long timer keeps the connection open without an answer, so only the client can
      // end such a sync.
      if (body == "hold") {
        asio::steady_timer forever(socket.get_executor(), std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      // The answer's body is the request line, e.g. "POST /api/worker/sync HTTP/1.1", which lets
      // the tests see which path the transport used.
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size()) + "\r\n\r\n" + line;
      co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    }
  }

  tcp::acceptor acceptor;
  int connections = 0;
};

// Runs the io_context until the task completes. The server's accept loop always has a pending
// accept, so run() would not return by itself; the completion handler stops it instead. restart()
// is needed because a context stopped by an earlier call would otherwise return at once. An
// exception from the task is rethrown in the handler and so leaves io.run().
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
    io.stop();
  });
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(HttpTransport, KeepsItsConnectionAndReconnectsWhenTheServerClosedIt) {
  asio::io_context io;
  // close_after 2: syncs one and two share a connection, the third needs a new one, and the event
  // post opens its own, three in all.
  TinyServer server(io, 2);
  worker::HttpTransport transport(io.get_executor(), *worker::parse_scheduler_url(server.url()));
  for (int i = 0; i < 3; ++i) {
    auto r = run(io, transport.sync("{}"));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "POST /api/worker/sync HTTP/1.1");
  }
  auto event = run(io, transport.post_event("{}"));
  EXPECT_EQ(event.body, "POST /api/worker/events HTTP/1.1");
  // Two answers per connection: the third sync needed a new one, events have their own.
  EXPECT_EQ(server.connections, 3);
}

// The timer calls interrupt_sync 50 ms into a sync that the server never answers. The held sync
// must end as interrupted with no status, and the same transport must then complete an ordinary
// sync.
TEST(HttpTransport, AnInterruptedSyncEndsAtOnceAndTheNextOneWorks) {
  asio::io_context io;
  TinyServer server(io, 100);
  worker::HttpTransport transport(io.get_executor(), *worker::parse_scheduler_url(server.url()));
  asio::steady_timer later(io, std::chrono::milliseconds(50));
  later.async_wait([&](const boost::system::error_code&) { transport.interrupt_sync(); });
  auto held = run(io, transport.sync("hold"));
  EXPECT_TRUE(held.interrupted);
  EXPECT_EQ(held.status, 0);
  auto next = run(io, transport.sync("{}"));
  EXPECT_EQ(next.status, 200) << next.error;
}

TEST(HttpTransport, AnUnreachableSchedulerIsARetryableFailure) {
  asio::io_context io;
  std::string url;
  {
    // A port that was free a moment ago and has nobody listening now.
    tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    url = "http://127.0.0.1:" + std::to_string(closed.local_endpoint().port());
  }
  worker::HttpTransport transport(io.get_executor(), *worker::parse_scheduler_url(url));
  auto r = run(io, transport.sync("{}"));
  // A refused connection has no status, counts as retryable and is not an interrupt; its error
  // names the address it tried.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.retryable());
  EXPECT_FALSE(r.interrupted);
  EXPECT_NE(r.error.find("connect 127.0.0.1:"), std::string::npos) << r.error;
}

}  // namespace
