#pragma once

// A small blocking HTTP/1.1 client for tests: talks to an in-process server
// or the real binary over one TCP connection, kept alive between requests.
// Failures (connection refused, a malformed answer, the wait limit passing)
// throw std::runtime_error, which fails the test.
//
//   lwtest::HttpClient client("127.0.0.1", port);
//   auto r = client.get("/api/health");
//   EXPECT_EQ(r.status, 200);
//   EXPECT_EQ(r.json()["status"], "healthy");
//
// The lower-level calls write raw bytes and read answers bit by bit, for
// malformed requests, "Expect: 100-continue" and streamed (chunked) answers.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lwtest {

// Bounds every wait so a broken server fails the test instead of hanging it.
inline constexpr std::chrono::seconds kHttpWaitLimit{30};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;
  HeaderList headers;  // in arrival order
  std::string body;    // de-chunked
  bool chunked = false;

  // The first header of this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Every header of this name, in order.
  std::vector<std::string> headers_named(std::string_view name) const;
  // The body parsed as JSON (throws when it is not JSON).
  nlohmann::json json() const;
};

class HttpClient {
 public:
  HttpClient(std::string host, std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request and its whole answer. Adds Host, and Content-Length when there
  // is a body; reconnects when the previous answer closed the connection, or
  // when the server closed it while it sat idle (as a server does after its
  // idle time: a test that is slow on a loaded machine must not fail for it).
  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers = {},
                       std::string_view body = {});
  HttpResponse get(std::string_view target, const HeaderList& headers = {}) {
    return request("GET", target, headers);
  }
  HttpResponse post_json(std::string_view target, std::string_view body, HeaderList headers = {});

  void connect();
  bool connected() const { return fd_ >= 0; }
  void close();

  // Writes raw bytes. Returns false when the peer has closed or reset the
  // connection (nothing thrown: tests provoke that on purpose).
  bool send(std::string_view bytes);

  // Reads one whole answer (an interim "100 Continue" counts as one).
  // `head_request`: the answer to a HEAD has no body.
  HttpResponse read_response(bool head_request = false);

  // Reads the status line and headers only; the body follows through
  // read_chunk() (chunked answers).
  HttpResponse read_head();
  // The next chunk of a chunked body; nothing once the last chunk was read.
  std::optional<std::string> read_chunk();

  // Waits until the peer closes the connection (true), discarding what it
  // sends, or until `limit` passes (false).
  bool wait_closed(std::chrono::milliseconds limit = kHttpWaitLimit);

 private:
  // Reads more bytes into the buffer; false at end of stream.
  bool fill();
  // Whether the peer has closed the connection (or reset it) while nothing
  // was asked of it; unread bytes from it leave it open.
  bool closed_while_idle() const;
  std::string read_line();
  std::string read_exact(std::size_t n);
  void read_body(HttpResponse& r, bool head_request);

  std::string host_;
  std::uint16_t port_;
  int fd_ = -1;
  std::string buf_;  // received, not yet consumed
  bool close_after_ = false;
};

}  // namespace lwtest
