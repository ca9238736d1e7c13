/*
 * Checks each request's Host header against a list of allowed host names, and builds the 403
 * answer for requests it refuses. The list starts with the loopback names. It grows from the bind
 * address, the host of the public URL and the comma-separated LOOMWRIGHT_ALLOWED_HOSTS entries.
 * Each entry is lowercased, loses one trailing dot and is kept once. host_name() reduces a Host
 * value to that same form, so allows() compares like with like.
 */
#include "app/host_check.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "support/log.hpp"
#include "support/trim.hpp"

namespace scheduler::app {
namespace {

constexpr std::string_view kTarget = "scheduler::app::host_check";

bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Strips brackets and port. "[::1]:8080" gives "::1" and "Example.COM.:80" gives "example.com". An
// unclosed bracket, or anything other than ":digits" after the host, gives nullopt; an empty port
// such as "host:" passes.
std::optional<std::string> HostPolicy::host_name(std::string_view value) {
  std::string_view host;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = value.substr(1, close - 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(':') && all_digits(rest.substr(1)))) return std::nullopt;
  } else {
    const auto colon = value.find(':');
    host = value.substr(0, colon);
    // A second colon is an IPv6 address without brackets, which Host never carries.
    if (colon != std::string_view::npos && !all_digits(value.substr(colon + 1))) return std::nullopt;
  }
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string name(host);
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

HostPolicy::HostPolicy() {
  for (std::string_view loopback : {"localhost", "127.0.0.1", "::1"}) hosts_.emplace_back(loopback);
}

HostPolicy::HostPolicy(std::optional<std::string_view> bind_address, const std::optional<std::string>& public_url,
                       const char* allowed_hosts_env)
    : HostPolicy() {
  if (bind_address) add(*bind_address);
  if (public_url) {
    auto url = boost::urls::parse_absolute_uri(*public_url);
    // A URL that fails to parse adds nothing; an IPv6 host is added without brackets to match what
    // host_name() returns.
    if (url && url->has_authority()) {
      add(url->host_type() == boost::urls::host_type::ipv6 ? std::string(url->encoded_host_address())
                                                          : std::string(url->host()));
    }
  }
  if (allowed_hosts_env != nullptr) {
    std::string_view items(allowed_hosts_env);
    while (!items.empty()) {
      const auto comma = items.find(',');
      const std::string_view item = support::trim_unicode_space(items.substr(0, comma));
      // When no comma is left the rest becomes empty, so this item is the last.
      items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
      if (item.empty()) continue;
      // An IPv6 address may be listed bare or in brackets.
      if (item.find(':') != item.rfind(':') && !item.starts_with('[')) {
        // Kept as written, because host_name() would reject "::1": it reads the text after the
        // first colon as a port.
        add(item);
        continue;
      }
      auto name = host_name(item);
      if (name && !name->empty()) {
        add(*name);
      } else {
        log::warn(kTarget, "ignoring an invalid entry of LOOMWRIGHT_ALLOWED_HOSTS", {{"entry", std::string(item)}});
      }
    }
  }
}

void HostPolicy::add(std::string_view host) {
  std::string name(host);
  if (name.ends_with('.')) name.pop_back();
  std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Empty names and repeats are dropped.
  if (name.empty() || std::ranges::find(hosts_, name) != hosts_.end()) return;
  hosts_.push_back(std::move(name));
}

bool HostPolicy::allows(const Request& request) const {
  const auto values = request.headers.all("host");
  // A request with no Host header is allowed.
  if (values.empty()) return true;
  // Two Host fields would let a proxy and this server disagree about the target.
  if (values.size() > 1) return false;
  auto name = host_name(values.front());
  if (!name) return false;
  // An empty name, such as from ":80", is allowed too.
  if (name->empty()) return true;
  return std::ranges::find(hosts_, *name) != hosts_.end();
}

Response HostPolicy::refusal(const Request& request) const {
  const auto values = request.headers.all("host");
  const std::string host = values.empty() ? std::string() : std::string(values.front());
  log::warn(kTarget, "refused a request for a host this server does not serve",
            {{"host", host}, {"path", std::string(request.path())}});
  nlohmann::json body = {
      {"error", "host not allowed: " + host + " (add it to LOOMWRIGHT_ALLOWED_HOSTS to serve it)"}};
  // The echoed Host may hold invalid UTF-8; replace keeps dump from throwing.
  return Response::json(403, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace scheduler::app
