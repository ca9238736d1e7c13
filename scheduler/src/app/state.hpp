#pragma once

// The shared application state, built once at start-up and handed (by const
// reference) to every handler. Every member except the texts and the port is
// a shared handle that synchronises itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "app/broadcast.hpp"
#include "app/http.hpp"
#include "app/signal.hpp"
#include "db/pool.hpp"

namespace scheduler::db {
class GroupCommit;
}
namespace scheduler::queue {
class TaskQueue;
}
namespace scheduler::search {
class WikiSearch;
}

namespace scheduler::app {

// Session ids with a pending request to stop the running turn: filled by the
// session stop operation, emptied when the stop is delivered or the session is
// cancelled. In memory only; empty at start. Copies share one set.
class StopRequests {
 public:
  StopRequests();

  // True when the id was not pending yet.
  bool insert(std::string session_id) const;
  // Removes the id; true when it was pending.
  bool take(std::string_view session_id) const;
  bool contains(std::string_view session_id) const;
  std::size_t size() const;

 private:
  struct Set {
    mutable std::shared_mutex mu;
    std::unordered_set<std::string> ids;  // guarded by mu
  };
  std::shared_ptr<Set> set_;
};

struct AppState {
  // The server's local base URL: "http://127.0.0.1:<bound port>", no trailing slash.
  std::string base_url;
  // PUBLIC_URL when start-up accepted it.
  std::optional<std::string> public_url;
  db::DbPool db;
  std::shared_ptr<queue::TaskQueue> queue;
  // The event broadcast; every open event stream subscribes its own receiver.
  EventSender events;
  std::shared_ptr<search::WikiSearch> search;
  StopRequests pending_stops;
  // The port of the console's development server (development mode only).
  std::uint16_t vite_dev_port = 0;
  // Triggered when the server stops: event streams and long-polls await it
  // (besides their own wake-ups) so a graceful stop never waits for a client.
  std::shared_ptr<Signal> shutdown = std::make_shared<Signal>();
  // Concurrent worker event posts are stored in shared transactions.
  std::shared_ptr<db::GroupCommit> event_commits;

  // Stores the handles as given, starts with no pending stops and takes the
  // development server's port from VITE_DEV_PORT (see dev_server_port).
  static AppState create(db::DbPool db, std::shared_ptr<queue::TaskQueue> queue, std::string base_url,
                         std::optional<std::string> public_url, std::uint16_t listen_port, EventSender events,
                         std::shared_ptr<search::WikiSearch> search);
};

// The development server's port: VITE_DEV_PORT's value (nullptr: unset) when it
// is an optional "+" and decimal digits worth at most 65535, else the listening
// port plus 1000, wrapping at 65536.
std::uint16_t dev_server_port(const char* env_value, std::uint16_t listen_port);

// The base URL through which the caller reached the server: PUBLIC_URL when
// set, else the first X-Forwarded-Proto and X-Forwarded-Host (first comma item
// of each, trimmed) when both are usable, else the local base URL.
std::string external_base_url(const AppState& state, const Headers& headers);

// The loopback host written into URLs: base URL, default CORS origins, redirects.
inline constexpr std::string_view loopback_host = "127.0.0.1";

}  // namespace scheduler::app
