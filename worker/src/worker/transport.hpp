#pragma once

// How the worker talks to the scheduler: the sync call (a long-poll) and the
// event post. The loop sees only this interface, so its tests can script the
// scheduler's answers.

#include <string>

#include <boost/asio/awaitable.hpp>

namespace worker {

struct HttpResult {
  // The HTTP status; 0 when no answer came (connection refused, reset, timed
  // out, or interrupted).
  int status = 0;
  std::string body;
  // Why no answer came.
  std::string error;
  // The call was cut short by interrupt_sync().
  bool interrupted = false;

  bool retryable() const { return status == 0 || status >= 500; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // POST /api/worker/sync with this JSON body.
  virtual boost::asio::awaitable<HttpResult> sync(std::string body) = 0;
  // POST /api/worker/events with this JSON body.
  virtual boost::asio::awaitable<HttpResult> post_event(std::string body) = 0;
  // GET of an API path (on the events channel, never behind a long-poll).
  virtual boost::asio::awaitable<HttpResult> get(std::string path) = 0;
  // Ends a sync in flight at once (its result is `interrupted`); does nothing
  // when none is in flight.
  virtual void interrupt_sync() = 0;
};

}  // namespace worker
