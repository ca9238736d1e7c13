#include "app/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/connection_cap.hpp"
#include "app/decode/decode.hpp"
#include "app/signal.hpp"
#include "support/log.hpp"

namespace scheduler::app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "scheduler::app";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Room in a connection's read buffer beyond a head and a body at their limits.
constexpr std::size_t kBufferMargin = 16 * 1024;
constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The Date header's value, formatted once per second per thread.
std::string_view http_date() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(cache.text, sizeof cache.text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                          tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    cache.second = now;
  }
  return {cache.text, cache.size};
}

// Errors that only mean the peer or the server closed the connection.
bool is_disconnect(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::error::timed_out || ec == asio::error::shut_down;
}

// A header a handler set that the server writes itself, or one that cannot be
// written safely.
bool skip_header(const Headers::Field& f) {
  if (iequals(f.name, "content-length") || iequals(f.name, "transfer-encoding") || iequals(f.name, "connection") ||
      iequals(f.name, "date")) {
    return true;
  }
  auto unsafe = [](std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; };
  if (unsafe(f.name) || unsafe(f.value) || f.name.empty()) {
    log::warn(log_target, "dropping a response header that cannot be written", {{"header", f.name}});
    return true;
  }
  return false;
}

bool has_no_body(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void append_number(std::string& out, std::size_t value, int base = 10) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, base);
  out.append(buf, end);
}

}  // namespace

class Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, ServerOptions opts)
      : executor(std::move(ex)),
        options(opts),
        cap(CapOptions{.max_connections = opts.max_connections,
                       .slow_body_grace = opts.slow_body_grace,
                       .slow_body_floor = opts.slow_body_floor,
                       .first_request_grace = opts.first_request_grace}),
        acceptor(new_strand()) {}

  // A strand over the io_context's own executor type when there is one: it
  // fits inside any_io_executor without a heap-allocated, reference-counted
  // target, which every asynchronous operation would otherwise copy.
  asio::any_io_executor new_strand() const {
    if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
    return asio::make_strand(executor);
  }

  asio::awaitable<void> accept_loop();
  void stop();

  asio::any_io_executor executor;
  const ServerOptions options;
  ConnectionCap cap;
  tcp::acceptor acceptor;  // used on its own strand
  std::uint16_t port = 0;

  std::mutex mu;
  bool stopping = false;            // guarded by mu
  std::shared_ptr<const App> app;   // guarded by mu until run() set it
  bool accept_failing = false;      // used on the acceptor's strand
};

// One client connection: a coroutine on its own strand that reads requests
// and writes answers in turn, plus a watchdog that closes the socket when the
// current deadline passes.
class Connection : public std::enable_shared_from_this<Connection>, public CapSlot, public GiveWay {
 public:
  Connection(std::shared_ptr<Server::Impl> server, tcp::socket socket)
      : server_(std::move(server)),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        // The body limit counts chunk data only: a chunk-size line or a
        // trailer that never ends would otherwise be buffered without bound.
        buffer_(server_->options.header_limit + server_->options.body_limit + kBufferMargin) {}

  asio::any_io_executor executor() { return socket_.get_executor(); }

  asio::awaitable<void> run();

  // On the connection's strand.
  void on_shutdown();

  // Closes a connection accepted after stop() or past the cap.
  void refuse() {
    error_code ec;
    socket_.close(ec);
  }

  // From any thread: the cap calls on the connection to make room.
  void call_on(Call call) override {
    asio::post(executor(), [self = shared_from_this(), call] {
      switch (call) {
        case Call::Idle:
          if (self->phase_ == Phase::Idle) self->close();
          break;
        case Call::SlowBody:
          if (self->reading_body_) self->close();
          break;
        case Call::Waiting:
          self->give_way();
          break;
      }
    });
  }

  // On the connection's strand: gives its slot to a newcomer at the cap. A
  // stream ends after the write under way, so the client holds whole events
  // only and resumes after the last; a request being handled is answered (a
  // long-poll at once) and the connection closes after the answer.
  void give_way();

  // On the connection's strand: the request being handled waits by design
  // until its answer.
  void offer() override;
  asio::awaitable<void> needed() override;

 private:
  class Writer;
  friend class Writer;
  enum class Phase { Idle, Busy, Streaming };

  asio::awaitable<void> serve();
  asio::awaitable<void> watchdog();
  asio::awaitable<void> watch_peer(std::shared_ptr<Signal> closed);
  asio::awaitable<bool> write_response(Response& response, unsigned version, bool keep_alive, bool head_only);
  asio::awaitable<void> stream_body(Response& response, bool chunked);
  asio::awaitable<void> write_bare(int status, std::string_view reason);
  asio::awaitable<void> linger();
  void set_deadline(Clock::time_point deadline);
  void set_timeout(std::chrono::milliseconds timeout) { set_deadline(Clock::now() + timeout); }
  void clear_deadline() { deadline_ = Clock::time_point::max(); }
  void close();

  std::shared_ptr<Server::Impl> server_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::string head_;  // the answer's status line and headers; capacity kept across requests
  Clock::time_point deadline_ = Clock::time_point::max();
  Phase phase_ = Phase::Idle;
  bool shutdown_ = false;
  bool lingering_ = false;
  bool reading_body_ = false;
  bool closed_ = false;
  std::shared_ptr<Signal> stream_closed_;  // while streaming
  Signal gave_way_;                        // the server called on the connection to make room
  bool offered_ = false;                   // the request being handled waits by design
};

// The writer handed to a streamed response. Every write is bounded by the
// write timeout; after a failed write, a client gone or a server stop, writes
// answer false.
class Connection::Writer final : public StreamWriter {
 public:
  Writer(Connection& conn, bool chunked) : conn_(conn), chunked_(chunked) {}

  asio::awaitable<bool> write(std::string_view chunk) override {
    if (conn_.stream_closed_->triggered() || conn_.closed_) co_return false;
    if (chunk.empty()) co_return true;  // an empty chunk would end the body
    std::array<asio::const_buffer, 3> buffers;
    std::size_t count = 0;
    if (chunked_) {
      size_line_.clear();
      append_number(size_line_, chunk.size(), 16);
      size_line_ += "\r\n";
      buffers[count++] = asio::buffer(size_line_);
    }
    buffers[count++] = asio::buffer(chunk.data(), chunk.size());
    if (chunked_) buffers[count++] = asio::buffer("\r\n", 2);
    conn_.set_timeout(conn_.server_->options.write_timeout);
    auto [ec, n] = co_await asio::async_write(conn_.socket_, std::span(buffers.data(), count), use_tuple);
    conn_.clear_deadline();
    if (ec) {
      conn_.stream_closed_->trigger();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> closed() override { co_await conn_.stream_closed_->wait(); }

 private:
  Connection& conn_;
  bool chunked_;
  std::string size_line_;
};

void Connection::set_deadline(Clock::time_point deadline) {
  if (shutdown_) deadline = std::min(deadline, Clock::now() + server_->options.stop_grace);
  // Called on to make room, the connection holds its slot for a client that
  // does not read no longer than the give-way limit.
  if (gave_way_.triggered()) deadline = std::min(deadline, Clock::now() + server_->options.give_way_limit);
  deadline_ = deadline;
  // The watchdog sleeps until the timer's expiry; wake it to re-arm earlier.
  if (deadline < timer_.expiry()) timer_.cancel();
}

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  timer_.cancel();
  if (stream_closed_) stream_closed_->trigger();
}

asio::awaitable<void> Connection::watchdog() {
  auto self = shared_from_this();
  while (!closed_) {
    timer_.expires_at(deadline_);
    co_await timer_.async_wait(use_tuple);
    if (closed_) break;
    if (Clock::now() >= deadline_) {
      log::debug(log_target, "closing a connection that timed out");
      close();
      break;
    }
  }
}

void Connection::on_shutdown() {
  shutdown_ = true;
  // A wait on the client already under way (a body arriving, an answer
  // being written) gets the stop grace at most; a handler at work keeps no
  // deadline and finishes.
  if (deadline_ != Clock::time_point::max()) set_deadline(deadline_);
  switch (phase_) {
    case Phase::Idle:
      close();
      break;
    case Phase::Busy:
      // The answer goes out, then the connection closes; a connection that only
      // drains a client's leftovers closes now.
      if (lingering_) close();
      break;
    case Phase::Streaming:
      if (stream_closed_) stream_closed_->trigger();
      break;
  }
}

void Connection::give_way() {
  gave_way_.trigger();
  if (closed_) return;
  switch (phase_) {
    case Phase::Idle:
      close();
      break;
    case Phase::Busy:
      break;
    case Phase::Streaming:
      // Writes are whole frames: the one under way completes, none follows,
      // unless the client takes longer than the give-way limit to read it:
      // then it is cut off, and the client drops the half-written event and
      // resumes after the last whole one.
      if (stream_closed_) stream_closed_->trigger();
      if (deadline_ != Clock::time_point::max()) set_deadline(deadline_);
      break;
  }
}

void Connection::offer() {
  if (std::exchange(offered_, true)) return;
  server_->cap.begin_wait(*this);
}

asio::awaitable<void> Connection::needed() {
  offer();
  co_await gave_way_.wait();
}

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), watchdog(), asio::detached);
  try {
    co_await serve();
  } catch (const std::exception& e) {
    log::error(log_target, "connection failed", {{"error", e.what()}});
  }
  close();
  server_->cap.remove(*this);
}

asio::awaitable<void> Connection::write_bare(int status, std::string_view reason) {
  head_.clear();
  head_ += "HTTP/1.1 ";
  append_number(head_, static_cast<std::size_t>(status));
  head_ += ' ';
  head_ += reason;
  head_ += "\r\ncontent-length: 0\r\nconnection: close\r\ndate: ";
  head_ += http_date();
  head_ += "\r\n\r\n";
  set_timeout(server_->options.write_timeout);
  co_await asio::async_write(socket_, asio::buffer(head_), use_tuple);
}

asio::awaitable<void> Connection::serve() {
  const ServerOptions& options = server_->options;
  const App& app = *server_->app;
  error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);

  while (!shutdown_ && !closed_) {
    phase_ = Phase::Idle;
    wait_for_request();
    set_timeout(options.idle_timeout);
    std::optional<http::request_parser<http::empty_body>> parser(std::in_place);
    parser->header_limit(static_cast<std::uint32_t>(options.header_limit));
    parser->body_limit(boost::none);  // checked below, once the route is known
    auto [read_ec, read_n] = co_await http::async_read_header(socket_, buffer_, *parser, use_tuple);
    // Claimed at the cap while the head came: closed, and the request is not
    // run, so no request runs whose answer would be lost.
    if (!take_request()) {
      close();
      co_return;
    }
    if (read_ec) {
      if (is_disconnect(read_ec) || closed_) co_return;
      if (read_ec == http::error::header_limit || read_ec == http::error::buffer_overflow) {
        co_await write_bare(431, "Request Header Fields Too Large");
      } else {
        log::debug(log_target, "malformed request", {{"error", read_ec.message()}});
        co_await write_bare(400, "Bad Request");
      }
      co_await linger();
      co_return;
    }
    phase_ = Phase::Busy;
    clear_deadline();

    auto& head = parser->get();
    if (head.version() < 10 || head.version() > 19) {  // only HTTP/1.x is spoken here
      co_await write_bare(400, "Bad Request");
      co_await linger();
      co_return;
    }
    Request request;
    request.give_way = this;
    request.method = head.method_string();
    request.target = head.target();
    for (const auto& field : head) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    const unsigned version = head.version();
    bool keep_alive = head.keep_alive();
    const bool head_only = request.method == "HEAD";
    const bool has_body = !parser->is_done();
    bool body_unread = has_body;

    App::Target target = app.route(request);
    std::optional<Response> response;
    if (target.immediate) {
      response = std::move(target.immediate);
    } else {
      response = co_await app.before_body(target, request);
    }
    const bool answered_from_head = response.has_value();

    if (!response && has_body) {
      const auto declared = parser->content_length();
      if (declared && *declared > options.body_limit) {
        response = Response::text(413, std::string(kBodyTooLarge));
      } else {
        auto expect = request.headers.find("expect");
        if (expect && version >= 11 && iequals(*expect, "100-continue")) {
          set_timeout(options.write_timeout);
          auto [cont_ec, cont_n] =
              co_await asio::async_write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), use_tuple);
          if (cont_ec) co_return;
        }
        http::request_parser<http::string_body> body_parser(std::move(*parser));
        parser.reset();
        body_parser.body_limit(options.body_limit);
        body_parser.eager(true);
        set_timeout(options.body_timeout);
        // Read piece by piece, so that the acceptor can see how fast it comes.
        error_code body_ec;
        begin_body();
        reading_body_ = true;
        while (!body_parser.is_done()) {
          auto [piece_ec, piece_n] = co_await http::async_read_some(socket_, buffer_, body_parser, use_tuple);
          if (piece_ec) {
            body_ec = piece_ec;
            break;
          }
          body_progress(piece_n);
        }
        reading_body_ = false;
        clear_deadline();
        // Claimed at the cap for trickling while the rest came: as above.
        if (!take_body()) {
          close();
          co_return;
        }
        if (!body_ec) {
          request.body = std::move(body_parser.get().body());
          body_unread = false;
        } else if (body_ec == http::error::body_limit || body_ec == http::error::buffer_overflow) {
          response = Response::text(413, std::string(kBodyTooLarge));
        } else if (is_disconnect(body_ec) || closed_) {
          co_return;
        } else {
          response = Response::text(400, "Failed to buffer the request body: " + body_ec.message());
        }
      }
    }

    // A body refused for its size (413 above) is first judged by its content
    // type, as the request decoding would have judged a small one.
    if (!answered_from_head && response && response->status == 413) {
      response = decode::body_over_limit(request).to_response();
    }
    if (!response) response = co_await app.handle(target, request);
    if (std::exchange(offered_, false)) server_->cap.end_wait(*this);
    app.finish(target, request, *response);

    if (closed_) co_return;
    keep_alive = keep_alive && !body_unread && !shutdown_ && !response->stream && !gave_way_.triggered();
    const bool written = co_await write_response(*response, version, keep_alive, head_only);
    if (!written) co_return;
    if (response->stream && !head_only) {
      co_await stream_body(*response, version >= 11);
      co_return;
    }
    if (!keep_alive) {
      if (!shutdown_) co_await linger();
      co_return;
    }
  }
}

asio::awaitable<bool> Connection::write_response(Response& response, unsigned version, bool keep_alive,
                                                 bool head_only) {
  const bool streamed = static_cast<bool>(response.stream);
  const bool bodiless = has_no_body(response.status);
  head_.clear();
  head_ += "HTTP/1.1 ";
  append_number(head_, static_cast<std::size_t>(response.status));
  head_ += ' ';
  head_ += http::obsolete_reason(static_cast<http::status>(response.status));
  head_ += "\r\n";
  for (const auto& field : response.headers.fields()) {
    if (skip_header(field)) continue;
    head_ += field.name;
    head_ += ": ";
    head_ += field.value;
    head_ += "\r\n";
  }
  head_ += "date: ";
  head_ += http_date();
  head_ += "\r\n";
  if (streamed) {
    if (version >= 11) head_ += "transfer-encoding: chunked\r\n";
  } else if (!bodiless) {
    head_ += "content-length: ";
    append_number(head_, response.body.size());
    head_ += "\r\n";
  }
  if (!keep_alive) {
    head_ += "connection: close\r\n";
  } else if (version < 11) {
    head_ += "connection: keep-alive\r\n";
  }
  head_ += "\r\n";

  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::const_buffer()};
  std::size_t count = 1;
  if (!streamed && !bodiless && !head_only && !response.body.empty()) buffers[count++] = asio::buffer(response.body);
  set_timeout(server_->options.write_timeout);
  auto [ec, n] = co_await asio::async_write(socket_, std::span(buffers.data(), count), use_tuple);
  clear_deadline();
  co_return !ec;
}

asio::awaitable<void> Connection::watch_peer(std::shared_ptr<Signal> closed) {
  auto self = shared_from_this();
  // The client sends nothing more on a streamed answer (it closes the
  // connection); reading tells when it goes away.
  std::array<char, 512> sink;
  for (;;) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_tuple);
    if (ec) break;
  }
  closed->trigger();
}

asio::awaitable<void> Connection::stream_body(Response& response, bool chunked) {
  stream_closed_ = std::make_shared<Signal>();
  phase_ = Phase::Streaming;
  if (shutdown_ || gave_way_.triggered()) stream_closed_->trigger();
  // Until its connection ends.
  server_->cap.begin_wait(*this);
  asio::co_spawn(socket_.get_executor(), watch_peer(stream_closed_), asio::detached);
  Writer writer(*this, chunked);
  try {
    co_await response.stream(writer);
  } catch (const std::exception& e) {
    log::error(log_target, "streamed response failed", {{"error", e.what()}});
  }
  if (chunked && !closed_) {
    set_timeout(server_->options.write_timeout);
    co_await asio::async_write(socket_, asio::buffer(std::string_view("0\r\n\r\n")), use_tuple);
    clear_deadline();
  }
}

asio::awaitable<void> Connection::linger() {
  if (closed_) co_return;
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  lingering_ = true;
  set_timeout(server_->options.linger_timeout);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (!closed_ && drained < 2 * server_->options.body_limit) {
    auto [read_ec, n] = co_await socket_.async_read_some(asio::buffer(sink), use_tuple);
    if (read_ec) break;
    drained += n;
  }
}

void Server::Impl::stop() {
  std::shared_ptr<const App> served;
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    stopping = true;
    served = app;
  }
  const auto live = cap.stop();
  asio::post(acceptor.get_executor(), [self = shared_from_this()] {
    error_code ec;
    self->acceptor.close(ec);
  });
  for (const auto& slot : live) {
    auto conn = std::static_pointer_cast<Connection>(slot);
    asio::post(conn->executor(), [conn] { conn->on_shutdown(); });
  }
  if (served) served->state().shutdown->trigger();
}

asio::awaitable<void> Server::Impl::accept_loop() {
  auto self = shared_from_this();
  asio::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(new_strand(), use_tuple);
    if (ec) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
      }
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Out of file descriptors and the like: said once until an accept
      // succeeds again. The connection that waits longest for a request (or,
      // with none, by design) gives its descriptor back; meanwhile wait a
      // moment instead of spinning.
      if (!std::exchange(accept_failing, true)) {
        log::warn(log_target, "accepting a connection failed", {{"error", ec.message()}});
      }
      cap.make_room();
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    accept_failing = false;
    auto conn = std::make_shared<Connection>(self, std::move(socket));
    const ConnectionCap::Admission admission = cap.admit(conn);
    if (admission != ConnectionCap::Admission::Admitted) {
      conn->refuse();
      if (admission == ConnectionCap::Admission::Stopping) break;
      continue;
    }
    asio::co_spawn(conn->executor(), [conn]() -> asio::awaitable<void> { co_await conn->run(); }, asio::detached);
  }
}

std::uint64_t raise_open_file_limit() {
  // Past a million descriptors a connection cap means nothing any more, while
  // children that walk every possible descriptor would slow to a crawl.
  constexpr rlim_t kEnough = rlim_t{1} << 20;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kEnough : std::min(limit.rlim_max, kEnough);
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limit.rlim_cur);
}

std::size_t default_max_connections(std::uint64_t open_file_limit) {
  if (open_file_limit == 0) return 0;  // unknown: no cap
  const std::uint64_t reserve = std::max<std::uint64_t>(64, open_file_limit / 4);
  if (open_file_limit <= reserve) return std::max<std::uint64_t>(1, open_file_limit / 2);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(open_file_limit - reserve, std::numeric_limits<std::size_t>::max()));
}

std::size_t max_connections(std::optional<std::size_t> setting, std::uint64_t open_file_limit) {
  const std::size_t allowed = default_max_connections(open_file_limit);
  if (!setting) return allowed;
  // More would leave git, the database and the workers without descriptors
  // under a crowd.
  if (allowed != 0 && *setting > allowed) {
    log::warn(log_target, "the connection limit set is more than the open-file limit allows: lowered",
              {{"max_connections_set", *setting},
               {"max_connections", allowed},
               {"open_file_limit", open_file_limit}});
    return allowed;
  }
  return *setting;
}

Server::Server(asio::any_io_executor executor, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), options)) {}

Server::~Server() { impl_->stop(); }

std::expected<std::uint16_t, std::string> Server::listen(std::string_view address, std::uint16_t port) {
  error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::unexpected("invalid IP address \"" + std::string(address) + "\"");
  tcp::endpoint endpoint(ip, port);
  tcp::acceptor& acceptor = impl_->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return std::unexpected(ec.message());
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) {
    error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ec.message());
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    error_code ignored;
    acceptor.close(ignored);
    return std::unexpected(ec.message());
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  return impl_->port;
}

std::uint16_t Server::port() const { return impl_->port; }

asio::awaitable<void> Server::run(App app) {
  auto serving = std::make_shared<const App>(std::move(app));
  bool stopped_already = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->app = serving;
    stopped_already = impl_->stopping;
  }
  if (stopped_already) {
    // stop() came first and had no application's signal to trigger yet.
    serving->state().shutdown->trigger();
  } else if (impl_->acceptor.is_open()) {
    co_await asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::use_awaitable);
  }
  // The listener may also end without stop() (it failed): stop the rest too.
  impl_->stop();
  co_await impl_->cap.drained().wait();
}

void Server::stop() { impl_->stop(); }

}  // namespace scheduler::app
