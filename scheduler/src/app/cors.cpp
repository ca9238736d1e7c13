/*
 * Builds the list of allowed CORS origins from the mode, the listening port and an environment
 * value, and matches a request's Origin header against that list to add CORS headers.
 * allowed_origins checks the environment text as UTF-8, splits and trims it, then drops entries
 * that cannot go in a header. CorsPolicy::allowed returns a pointer into its own list, so the
 * value sent back is the stored entry.
 */
#include "app/cors.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/state.hpp"
#include "support/log.hpp"

namespace scheduler::app {

namespace {

constexpr std::string_view allow_methods = "GET,POST,PUT,DELETE,PATCH,OPTIONS";
constexpr std::string_view allow_headers = "content-type,authorization,last-event-id";
constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // Length comes from the lead byte: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4. A continuation byte or 11111xxx in lead position gives 0 and fails.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates; e.g. bytes C0 80 decode to 0
    // with length 2 and are refused.
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point that starts at s[i] in valid UTF-8, and its length.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

// Trims Unicode white space at both ends. REQUIRES: s is valid UTF-8.
std::string_view trim(std::string_view s) {
  while (!s.empty()) {
    auto [cp, len] = decode_at(s, 0);
    if (!is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the last code point's start, so a trailing
    // multi-byte space such as U+3000 is removed whole.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto [cp, len] = decode_at(s, start);
    if (!is_white_space(cp)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // Refuses control bytes other than tab, and DEL; bytes of 128 and above pass, so UTF-8 text is
    // kept.
    return (c <= 8) || (c >= 10 && c <= 31) || c == 127;
  });
}

}  // namespace

std::vector<std::string> allowed_origins(bool dev_mode, std::uint16_t vite_dev_port, std::uint16_t listen_port,
                                         const char* env_value) {
  std::vector<std::string> list;
  if (dev_mode) list.push_back(fmt::format("http://{}:{}", loopback_host, vite_dev_port));
  list.push_back(fmt::format("http://{}:{}", loopback_host, listen_port));

  // An environment value that is not valid UTF-8 is ignored as a whole, not item by item.
  if (env_value != nullptr && valid_utf8(env_value)) {
    std::string_view rest(env_value);
    for (;;) {
      auto comma = rest.find(',');
      // Cutting at an ASCII comma never splits a multi-byte character, so each item stays valid
      // UTF-8 as trim requires.
      auto item = trim(rest.substr(0, comma));
      // Repeats are checked against the built-in origins too, so listing the server's own origin
      // again adds nothing.
      if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  std::vector<std::string> origins;
  origins.reserve(list.size());
  for (auto& origin : list) {
    if (valid_header_value(origin)) {
      origins.push_back(std::move(origin));
    } else {
      log::warn("scheduler::app", "Invalid CORS origin in configuration; skipping",
                {{"origin", origin}, {"error", "failed to parse header value"}});
    }
  }
  return origins;
}

const std::string* CorsPolicy::allowed(const Request& request) const {
  auto origin = request.headers.find("origin");
  if (!origin) return nullptr;
  // The comparison is exact and case-sensitive.
  for (const auto& o : origins_) {
    if (o == *origin) return &o;
  }
  return nullptr;
}

Response CorsPolicy::preflight(const Request& request) const {
  Response response = Response::empty(200);
  if (const std::string* origin = allowed(request)) {
    response.headers.add("access-control-allow-origin", *origin);
    response.headers.add("access-control-allow-credentials", "true");
    response.headers.add("access-control-allow-methods", std::string(allow_methods));
    response.headers.add("access-control-allow-headers", std::string(allow_headers));
  }
  // Vary is sent whether or not the origin matched, so a cache keys every answer on the origin and
  // preflight headers.
  response.headers.add("vary", std::string(vary_value));
  return response;
}

void CorsPolicy::apply(const Request& request, Response& response) const {
  if (const std::string* origin = allowed(request)) {
    // set rather than add, so CORS headers a handler already put there are replaced, not doubled;
    // vary is added beside any existing one.
    response.headers.set("access-control-allow-origin", *origin);
    response.headers.set("access-control-allow-credentials", "true");
  }
  response.headers.add("vary", std::string(vary_value));
}

}  // namespace scheduler::app
