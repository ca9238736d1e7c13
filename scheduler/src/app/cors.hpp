#pragma once

// The CORS layer, outermost over every route. Origins are matched exactly
// against a list; an allowed origin gets Access-Control-Allow-Origin (its own
// value) and Access-Control-Allow-Credentials: true. Every OPTIONS request is a
// preflight and is answered here (200, empty body; methods and headers listed
// for an allowed origin) without reaching a route. A request from another
// origin is still served, only without the CORS headers.

#include <cstdint>
#include <string>
#include <vector>

#include "app/http.hpp"

namespace scheduler::app {

// The allowed origins: in development mode first the development server's
// origin, then the server's own origin, then the items of CORS_ALLOWED_ORIGINS
// (`env_value`, nullptr when unset): split at ",", trimmed, empty and repeated
// items skipped. An entry that is not a valid header value is dropped with a
// warning.
std::vector<std::string> allowed_origins(bool dev_mode, std::uint16_t vite_dev_port, std::uint16_t listen_port,
                                         const char* env_value);

class CorsPolicy {
 public:
  explicit CorsPolicy(std::vector<std::string> origins) : origins_(std::move(origins)) {}

  const std::vector<std::string>& origins() const { return origins_; }

  static bool is_preflight(const Request& request) { return request.method == "OPTIONS"; }
  Response preflight(const Request& request) const;

  // Adds the CORS headers of a served (not preflight) request.
  void apply(const Request& request, Response& response) const;

 private:
  // The request's origin when it is allowed.
  const std::string* allowed(const Request& request) const;

  std::vector<std::string> origins_;
};

}  // namespace scheduler::app
