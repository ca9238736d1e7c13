/*
 * Talks HTTP/1.1 to the scheduler over two kept-alive connections: one for sync requests with a
 * long timeout and one for events and GETs with a shorter one. Each HttpConnection resolves and
 * connects lazily on its first request, reuses the socket while the server allows it, and retries
 * once on a fresh socket when a reused one turns out to be closed. A transport failure is reported
 * as status 0 with a message, and interrupt cancels the running request so it comes back marked
 * interrupted.
 */
#include "worker/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace worker {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(10);
// A sync may wait for a task twice over (the claim, then the long-poll).
constexpr auto kSyncTimeout = std::chrono::seconds(90);
// Events and GETs share the events connection and this timeout.
constexpr auto kEventTimeout = std::chrono::seconds(30);
// Task payloads carry whole prompts; anything larger is not a scheduler's answer.
constexpr std::uint64_t kResponseLimit = 64 * 1024 * 1024;

const auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::expected<SchedulerUrl, std::string> parse_scheduler_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected(fmt::format("invalid scheduler URL '{}': {}", text, parsed.error().message()));
  if (parsed->scheme() != "http") {
    return std::unexpected(fmt::format("invalid scheduler URL '{}': only http URLs are supported", text));
  }
  if (!parsed->has_authority() || parsed->host().empty()) {
    return std::unexpected(fmt::format("invalid scheduler URL '{}': no host", text));
  }
  if (parsed->has_query() || parsed->has_fragment() || parsed->has_userinfo()) {
    return std::unexpected(fmt::format("invalid scheduler URL '{}': no user, query or fragment allowed", text));
  }
  SchedulerUrl url;
  url.host = parsed->host_type() == boost::urls::host_type::ipv6 ? std::string(parsed->encoded_host_address())
                                                                  : std::string(parsed->host());
  url.port = parsed->has_port() ? std::string(parsed->port()) : "80";
  std::string path(parsed->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  url.path_prefix = path;
  const std::string host_text = parsed->host_type() == boost::urls::host_type::ipv6
                                    ? fmt::format("[{}]", url.host)
                                    : url.host;
  url.base = fmt::format("http://{}:{}{}", host_text, url.port, path);
  return url;
}

class HttpConnection {
 public:
  HttpConnection(asio::any_io_executor executor, const SchedulerUrl& url, std::chrono::seconds timeout)
      : resolver_(executor), stream_(executor), url_(url), timeout_(timeout) {
    // The Host header is base without the scheme and path prefix, for example "[::1]:9456".
    host_header_ = url.base.substr(std::string_view("http://").size());
    host_header_ = host_header_.substr(0, host_header_.size() - url.path_prefix.size());
  }

  // `body` empty: a GET.
  asio::awaitable<HttpResult> request(std::string_view path, std::string body, bool get = false) {
    // Flags are reset for each request, so an interrupt never carries over to a later one;
    // whichever step failed, an interrupted request reports status 0 and "interrupted".
    interrupted_ = false;
    in_flight_ = true;
    HttpResult result = co_await attempt(path, body, get, /*may_retry=*/true);
    in_flight_ = false;
    if (interrupted_) {
      result.interrupted = true;
      result.status = 0;
      result.error = "interrupted";
    }
    co_return result;
  }

  void interrupt() {
    // Nothing to cancel while idle.
    if (!in_flight_) return;
    interrupted_ = true;
    resolver_.cancel();
    stream_.cancel();
  }

 private:
  asio::awaitable<HttpResult> attempt(std::string_view path, const std::string& body, bool get, bool may_retry) {
    // Only a reused socket may be stale, so only then is a retry allowed.
    const bool reused = connected_;
    if (!connected_) {
      auto [rec, endpoints] = co_await resolver_.async_resolve(url_.host, url_.port, kTuple);
      if (rec) co_return fail("resolve", rec);
      // An interrupt that comes after resolving finished found no pending connect to cancel, so
      // the flag is checked here.
      if (interrupted_) co_return fail("connect", asio::error::operation_aborted);
      stream_.expires_after(kConnectTimeout);
      auto [cec, endpoint] = co_await stream_.async_connect(endpoints, kTuple);
      if (cec) co_return fail("connect", cec);
      connected_ = true;
    }

    http::request<http::string_body> request{get ? http::verb::get : http::verb::post,
                                             url_.path_prefix + std::string(path), 11};
    request.set(http::field::host, host_header_);
    if (!get) request.set(http::field::content_type, "application/json");
    request.set(http::field::user_agent, "loomwright-worker");
    request.keep_alive(true);
    if (!get) {
      request.body() = body;
      request.prepare_payload();
    }

    // One deadline covers both writing the request and reading the response.
    stream_.expires_after(timeout_);
    auto [wec, written] = co_await http::async_write(stream_, request, kTuple);
    if (wec) {
      // A kept-alive connection the server has closed meanwhile: try once on a fresh one.
      if (reused && may_retry && !interrupted_) {
        close();
        co_return co_await attempt(path, body, get, false);
      }
      co_return fail("write", wec);
    }
    http::response_parser<http::string_body> parser;
    parser.body_limit(kResponseLimit);
    auto [rec, read] = co_await http::async_read(stream_, buffer_, parser, kTuple);
    if (rec) {
      // Only a clean close or reset from the server looks like a stale keep-alive; timeouts and
      // other read errors are not retried.
      if (reused && may_retry && !interrupted_ && (rec == http::error::end_of_stream || rec == asio::error::connection_reset)) {
        close();
        co_return co_await attempt(path, body, get, false);
      }
      co_return fail("read", rec);
    }
    auto response = parser.release();
    // Honors a server that will close the connection, so the next request reconnects.
    if (!response.keep_alive()) close();
    co_return HttpResult{static_cast<int>(response.result_int()), std::move(response.body()), {}, false};
  }

  HttpResult fail(std::string_view step, const boost::system::error_code& ec) {
    // Closing after any failure makes the next request start from a fresh connection.
    close();
    return HttpResult{0, {}, fmt::format("{} {}:{} failed: {}", step, url_.host, url_.port, ec.message()), false};
  }

  void close() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // Leftover bytes from an old response must not be read as part of the next one.
    buffer_.clear();
    connected_ = false;
  }

  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // Refers to the transport's own URL, which must outlive the connection; the transport owns both
  // connections.
  const SchedulerUrl& url_;
  std::string host_header_;
  std::chrono::seconds timeout_;
  bool connected_ = false;
  bool in_flight_ = false;
  bool interrupted_ = false;
};

HttpTransport::HttpTransport(asio::any_io_executor executor, SchedulerUrl url)
    : url_(std::move(url)),
      sync_(std::make_unique<HttpConnection>(executor, url_, kSyncTimeout)),
      events_(std::make_unique<HttpConnection>(executor, url_, kEventTimeout)) {}

HttpTransport::~HttpTransport() = default;

// Uses the connection with the longer sync timeout, the one interrupt_sync cancels.
asio::awaitable<HttpResult> HttpTransport::sync(std::string body) {
  co_return co_await sync_->request("/api/worker/sync", std::move(body));
}

asio::awaitable<HttpResult> HttpTransport::post_event(std::string body) {
  co_return co_await events_->request("/api/worker/events", std::move(body));
}

asio::awaitable<HttpResult> HttpTransport::get(std::string path) {
  co_return co_await events_->request(path, {}, /*get=*/true);
}

void HttpTransport::interrupt_sync() { sync_->interrupt(); }

}  // namespace worker
