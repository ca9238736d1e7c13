#pragma once

// The Beast client of the scheduler: one keep-alive connection per channel
// (syncs, which may wait up to 30 seconds, and event posts, which must not
// wait behind them), reconnected on demand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "worker/transport.hpp"

namespace worker {

struct SchedulerUrl {
  std::string host;
  std::string port;
  // "http://host:port" plus the URL's path without a trailing "/".
  std::string base;
  std::string path_prefix;
};

// Accepts http URLs only ("http://127.0.0.1:9456", a path is kept as prefix).
std::expected<SchedulerUrl, std::string> parse_scheduler_url(std::string_view text);

class HttpConnection;

class HttpTransport final : public Transport {
 public:
  HttpTransport(boost::asio::any_io_executor executor, SchedulerUrl url);
  ~HttpTransport() override;

  boost::asio::awaitable<HttpResult> sync(std::string body) override;
  boost::asio::awaitable<HttpResult> post_event(std::string body) override;
  boost::asio::awaitable<HttpResult> get(std::string path) override;
  void interrupt_sync() override;

 private:
  SchedulerUrl url_;
  std::unique_ptr<HttpConnection> sync_;
  std::unique_ptr<HttpConnection> events_;
};

}  // namespace worker
