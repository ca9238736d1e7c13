#pragma once

// The Host check, outermost layer of the application. Agents' configurations
// run commands on this machine, so a web page that a user merely visits must
// not reach the API by pointing its own host name at this server (DNS
// rebinding): a request is served only when its Host names a loopback address
// ("localhost", "127.0.0.1", "[::1]", any port), the address the server is
// bound to, the host of PUBLIC_URL, or a host listed in
// LOOMWRIGHT_ALLOWED_HOSTS (comma-separated). Other requests get 403. A
// request without Host (HTTP/1.0 tools) passes: browsers always send one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/http.hpp"

namespace scheduler::app {

class HostPolicy {
 public:
  // Loopback names only.
  HostPolicy();
  // Loopback names, then `bind_address` (an IP address as text), the host of
  // `public_url`, and the items of `allowed_hosts_env` (nullptr: unset; each
  // item a host name or address, a port is ignored).
  HostPolicy(std::optional<std::string_view> bind_address, const std::optional<std::string>& public_url,
             const char* allowed_hosts_env);

  bool allows(const Request& request) const;
  // The 403 answer for a request that allows() refused.
  Response refusal(const Request& request) const;

  const std::vector<std::string>& hosts() const { return hosts_; }

  // The host of a Host header value, lower-cased, without its port, the
  // brackets of an IPv6 address and a final dot; nothing when the value is
  // malformed (an empty value gives an empty name).
  static std::optional<std::string> host_name(std::string_view header_value);

 private:
  void add(std::string_view host);

  std::vector<std::string> hosts_;
};

}  // namespace scheduler::app
