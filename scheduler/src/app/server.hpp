#pragma once

// The HTTP/1.1 server. It binds first (so start-up knows the port actually
// bound before it builds the state and the application), then serves the
// application until stop().
//
//   app::Server server(io.get_executor());
//   auto port = server.listen("127.0.0.1", 0);          // the bound port, or an error text
//   auto app = app::create_app(state, dev_mode, *port);
//   co_await server.run(std::move(app));                // returns after stop() once drained
//
// Each connection is one coroutine on its own strand, so the server is safe on
// an io_context run by many threads. Requests are read whole before the
// handler runs (bodies up to the body limit); keep-alive and pipelining are
// honoured; idle, slow and stuck clients are cut off by the timeouts below.
// Streamed responses are sent with chunked encoding and end when the client
// goes away or the server stops.
//
// At the connection cap (ServerOptions::max_connections) the connection that
// has waited longest for a request, or whose request body trickles in below a
// floor rate, is closed to make room, so a flood of idle or trickling
// connections cannot lock out the API; a WARN says so once per episode. Only
// a connection waiting between requests (or trickling) is ever closed so: a
// request that is run gets its answer (see connection_cap.hpp). When none is
// left, connections that wait by design give way, the one that has waited
// longest first, before a newcomer still within its first-request grace is
// closed: an event stream ends after the event being written (its client
// resumes after the last one it has), cut off if its client does not take
// that event within the give-way limit, and a handler waiting through
// Request::give_way (a long-poll) answers at once, after which its connection
// closes. An accept that fails (out of descriptors) is logged once until one
// succeeds.
//
// stop() closes the listener, ends event streams at once, closes idle
// connections, lets requests in progress finish (their connection closes after
// the answer) and triggers the state's shutdown signal, which long-polls wait on.
// From then on the server waits on no client longer than the stop grace: a
// body still arriving or an answer the client does not take is cut off.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/create_app.hpp"

namespace scheduler::app {

struct ServerOptions {
  // Waiting for a request head: a keep-alive connection's idle time and a slow
  // client's whole header.
  std::chrono::milliseconds idle_timeout{60'000};
  // Reading one request body.
  std::chrono::milliseconds body_timeout{60'000};
  // Writing one response, or one chunk of a stream.
  std::chrono::milliseconds write_timeout{60'000};
  // Draining what a client still sends after an answer that closes the
  // connection (so the answer is not lost to a reset).
  std::chrono::milliseconds linger_timeout{2'000};
  // Once stopping: the most any read of a body or write of an answer may take
  // (a client that stalls must not hold up the stop).
  std::chrono::milliseconds stop_grace{1'000};
  std::size_t header_limit = 64 * 1024;
  std::size_t body_limit = 2 * 1024 * 1024;
  // The most connections held at once; 0: no cap. At the cap a new connection
  // takes the place of the one that has waited longest for a request, else of
  // a stream or long-poll, and is refused when every connection is at work.
  std::size_t max_connections = 0;
  // A new connection has this long to send its first request before it is
  // closed for a newcomer while a stream or long-poll could give way instead.
  std::chrono::milliseconds first_request_grace{1'000};
  // A connection called on to give way at the cap takes no longer than this
  // for any write still to come (a stream's event under way, its end, a
  // long-poll's answer): a client that does not read loses the slot within
  // seconds rather than after the write timeout.
  std::chrono::milliseconds give_way_limit{3'000};
  // A request body that arrives slower than the floor (bytes per second, over
  // the time since it began), once it has had the grace to get going, leaves
  // its connection as open to being closed at the cap as an idle one: a
  // client that trickles its bodies holds no slot for the whole body timeout.
  std::chrono::milliseconds slow_body_grace{5'000};
  std::size_t slow_body_floor = 1024;
};

// Raises this process's soft limit of open files to its hard limit (at most
// 2^20) and returns the limit now in force: the soft one when raising fails,
// 0 when it cannot be read.
std::uint64_t raise_open_file_limit();

// The connection cap for an open-file limit: a quarter of the descriptors (at
// least 64) stay for the database, the search index, git and the workers.
// 0 (no cap) for an unknown limit.
std::size_t default_max_connections(std::uint64_t open_file_limit);

// The connection cap in force: the setting, lowered with a warning to what
// the open-file limit allows (default_max_connections) when it asks for more,
// or that default when there is no setting.
std::size_t max_connections(std::optional<std::size_t> setting, std::uint64_t open_file_limit);

class Server {
 public:
  explicit Server(boost::asio::any_io_executor executor, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address ("127.0.0.1", "0.0.0.0", "::1", ...) and port (0 picks
  // a free one) and listens. The bound port, or the reason it failed.
  std::expected<std::uint16_t, std::string> listen(std::string_view address, std::uint16_t port);

  // The bound port (0 before listen()).
  std::uint16_t port() const;

  // Serves until stop(), then waits for every connection to end.
  boost::asio::awaitable<void> run(App app);

  // Graceful stop; thread-safe, may be called more than once, and before run().
  void stop();

  struct Impl;  // defined in server.cpp, with the connections

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace scheduler::app
