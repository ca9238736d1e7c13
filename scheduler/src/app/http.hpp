#pragma once

// The light request and response types that handlers see. The server
// (app/server.cpp) translates between these and the wire; nothing outside it
// includes Beast.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace scheduler::app {

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first field of this name, if any.
  std::optional<std::string_view> find(std::string_view name) const;
  // Every field of this name, in order.
  std::vector<std::string_view> all(std::string_view name) const;
  void add(std::string name, std::string value);
  // Replaces every field of this name by one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Offered by the server to a request's handler so that a request that waits
// by design (a worker's long-poll) can give way at the connection cap. From
// `offer()` (or the first `needed()`) until its answer, the server may call on
// the connection; `needed()`, awaited beside the handler's own wake-ups, then
// completes (at once when the call came before). The handler answers at once,
// as its wait running out would answer, and the connection closes after that
// answer, which frees its slot for the newcomer.
class GiveWay {
 public:
  virtual ~GiveWay() = default;
  virtual void offer() = 0;
  virtual boost::asio::awaitable<void> needed() = 0;
};

// Path parameters of the matched route, by name, values percent-decoded.
using PathParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // the request target as received: path and query
  Headers headers;
  std::string body;    // read whole before the handler runs
  PathParams params;
  // What a route's before-body hook hands on to its handler (for instance the
  // caller it authenticated); empty unless the hook set it.
  std::any attachment;
  // Set by the server, which keeps it alive for as long as the request is
  // handled; none outside a server (tests calling handlers directly).
  GiveWay* give_way = nullptr;

  // The target's path (no query); "/" when empty.
  std::string_view path() const;
  // The text after "?" (empty when there is none).
  std::string_view query() const;
};

// Writes chunks of a streamed body (server-sent events). `write` returns false
// once the client has gone away or the server is shutting down; the producer
// then stops.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
  // Completes once the client has gone away or the server shuts down.
  virtual boost::asio::awaitable<void> closed() = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is produced by this coroutine after the headers are sent
  // (the body above is ignored and the response is never compressed).
  std::function<boost::asio::awaitable<void>(StreamWriter&)> stream;

  static Response json(int status, std::string body);
  static Response text(int status, std::string body);  // text/plain; charset=utf-8
  static Response empty(int status);
};

}  // namespace scheduler::app
