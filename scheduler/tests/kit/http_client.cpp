/*
 * Implements the blocking test client on a raw socket. request() builds the request head, send()
 * writes it, and read_response() parses the answer out of buf_, which fill() tops up one recv at a
 * time under kHttpWaitLimit. read_line, read_exact and read_chunk all consume from the front of
 * buf_, so bytes beyond one answer stay there for the next read. close_after_ is set by a
 * "Connection: close" header or by a body read to end of stream, and makes read_response drop the
 * socket. The next request or send then reconnects lazily.
 */
#include "kit/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lwtest {

namespace {

// Case folding covers ASCII letters only, which is enough for header names and tokens such as
// "chunked".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The error is thrown rather than returned, so one failing read or write aborts the whole request
// and fails the test.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("http client: " + what); }

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

nlohmann::json HttpResponse::json() const { return nlohmann::json::parse(body); }

HttpClient::HttpClient(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

HttpClient::~HttpClient() { close(); }

void HttpClient::connect() {
  // Any earlier socket and its unread bytes are dropped first, so calling this again always starts
  // a fresh connection.
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(port_);
  if (int rc = getaddrinfo(host_.c_str(), port.c_str(), &hints, &found); rc != 0) {
    fail("resolve " + host_ + ": " + gai_strerror(rc));
  }
  std::string last_error = "no address";
  // Each resolved address is tried in turn; the last error seen is reported only if none of them
  // connects.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      int one = 1;
      // Disabling Nagle's algorithm sends small requests at once instead of holding them back
      // while an earlier segment waits for its acknowledgement.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fd_ = fd;
      break;
    }
    last_error = std::strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(found);
  if (fd_ < 0) fail("connect " + host_ + ":" + port + ": " + last_error);
  buf_.clear();
  close_after_ = false;
}

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Clearing the buffer keeps bytes left over from a closed connection from being read as part of
  // the next answer.
  buf_.clear();
}

bool HttpClient::send(std::string_view bytes) {
  if (fd_ < 0) connect();
  while (!bytes.empty()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHttpWaitLimit).count())) <= 0) {
      fail("send timed out");
    }
    // MSG_NOSIGNAL makes writing to a closed peer return EPIPE instead of raising SIGPIPE, which
    // would kill the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return false;
      fail(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes one recv call per invocation, so callers loop until they have enough. Both a reset and an
// orderly close return false.
bool HttpClient::fill() {
  if (fd_ < 0) fail("not connected");
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHttpWaitLimit).count()));
  if (ready == 0) fail("no answer within the wait limit");
  if (ready < 0) fail(std::string("poll: ") + std::strerror(errno));
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0) {
    if (errno == ECONNRESET) return false;
    fail(std::string("recv: ") + std::strerror(errno));
  }
  if (n == 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string HttpClient::read_line() {
  for (;;) {
    auto end = buf_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buf_.substr(0, end);
      buf_.erase(0, end + 2);
      return line;
    }
    if (!fill()) fail("connection closed inside a line");
  }
}

std::string HttpClient::read_exact(std::size_t n) {
  while (buf_.size() < n) {
    if (!fill()) fail("connection closed inside a body");
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

HttpResponse HttpClient::read_head() {
  HttpResponse r;
  std::string status_line = read_line();
  // "HTTP/1.1 200 OK"
  if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) fail("bad status line: " + status_line);
  // In "HTTP/1.1 200 OK" the code is the 3 characters at offset 9 and the reason starts at offset
  // 13. The 12-character minimum makes sure the code is there.
  r.status = std::stoi(status_line.substr(9, 3));
  r.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  for (;;) {
    std::string line = read_line();
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string::npos) fail("bad header line: " + line);
    r.headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
  }
  auto te = r.header("transfer-encoding");
  r.chunked = te && iequals(*te, "chunked");
  auto connection = r.header("connection");
  // Recomputed for every answer, so a keep-alive answer after a closing one clears the flag again.
  close_after_ = connection && iequals(*connection, "close");
  return r;
}

std::optional<std::string> HttpClient::read_chunk() {
  std::string size_line = read_line();
  // The size is hex and ends at any ';' extension: "1a;x=y" gives 26. A line without ';' is parsed
  // whole.
  std::size_t size = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
  if (size == 0) {
    // Trailers, then the empty line.
    while (!read_line().empty()) {
    }
    return std::nullopt;
  }
  std::string data = read_exact(size);
  if (read_line() != "") fail("chunk not followed by CRLF");
  return data;
}

void HttpClient::read_body(HttpResponse& r, bool head_request) {
  // These answers never carry a body, whatever their headers say, so reading one would wait for
  // bytes that never come.
  if (head_request || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304) return;
  if (r.chunked) {
    while (auto chunk = read_chunk()) r.body += *chunk;
    return;
  }
  if (auto length = r.header("content-length")) {
    r.body = read_exact(std::stoul(*length));
    return;
  }
  // With neither chunking nor Content-Length, the body runs to end of stream. The connection is
  // therefore used up and marked for closing.
  while (fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  close_after_ = true;
}

HttpResponse HttpClient::read_response(bool head_request) {
  HttpResponse r = read_head();
  read_body(r, head_request);
  if (close_after_) close();
  return r;
}

bool HttpClient::closed_while_idle() const {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A zero-byte peek means an orderly close. Errors other than would-block or interruption count
  // as closed too.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

HttpResponse HttpClient::request(std::string_view method, std::string_view target, const HeaderList& headers,
                                 std::string_view body) {
  // The idle check runs only when nothing is buffered. Unread bytes mean the server is still
  // talking, and those are left for the next read.
  if (fd_ >= 0 && buf_.empty() && closed_while_idle()) close();
  if (fd_ < 0) connect();
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "host")) has_host = true;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_host) out.append("Host: ").append(host_).append(":").append(std::to_string(port_)).append("\r\n");
  // POST, PUT and PATCH always carry a length, even "Content-Length: 0", so the server does not
  // wait for a body that never comes.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  if (!send(out)) fail("connection closed while sending");
  return read_response(method == "HEAD");
}

HttpResponse HttpClient::post_json(std::string_view target, std::string_view body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return request("POST", target, headers, body);
}

bool HttpClient::wait_closed(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The remaining time is recomputed on every pass, so bytes that keep arriving cannot stretch
    // the wait past `limit`.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) return false;
    if (ready < 0) fail(std::string("poll: ") + std::strerror(errno));
    char sink[4096];
    ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    // End of stream or a receive error both count as closed. The socket is released here, so
    // connected() turns false.
    if (n <= 0) {
      close();
      return true;
    }
  }
}

}  // namespace lwtest
