/*
 * Implements the state's helpers: the stop-request set behind a reader-writer lock, where insert
 * and take lock exclusively and contains and size share the lock; the assembly of AppState with
 * its group-commit writer count and development-server port; and the choice of the caller-facing
 * base URL. Every StopRequests copy points at one Set, so all holders see the same pending ids.
 */
#include "app/state.hpp"

#include <cstdlib>
#include <mutex>

#include "db/group_commit.hpp"

namespace scheduler::app {

StopRequests::StopRequests() : set_(std::make_shared<Set>()) {}

bool StopRequests::insert(std::string session_id) const {
  std::unique_lock lock(set_->mu);
  return set_->ids.insert(std::move(session_id)).second;
}

bool StopRequests::take(std::string_view session_id) const {
  std::unique_lock lock(set_->mu);
  // The set uses the default string hash, so the view is copied into a std::string to look it up.
  auto it = set_->ids.find(std::string(session_id));
  if (it == set_->ids.end()) return false;
  set_->ids.erase(it);
  return true;
}

bool StopRequests::contains(std::string_view session_id) const {
  std::shared_lock lock(set_->mu);
  return set_->ids.contains(std::string(session_id));
}

std::size_t StopRequests::size() const {
  std::shared_lock lock(set_->mu);
  return set_->ids.size();
}

std::uint16_t dev_server_port(const char* env_value, std::uint16_t listen_port) {
  // Wraps past the top of the range, e.g. listen port 65000 gives 66000 % 65536 = 464.
  const auto fallback = static_cast<std::uint16_t>((listen_port + 1000u) % 65536u);
  if (env_value == nullptr) return fallback;
  std::string_view text(env_value);
  // Only one leading plus is dropped: "++5" reaches the digit loop with a '+' and falls back.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so value stays at most 655359 and cannot overflow; "65536" falls
    // back, while leading zeros pass ("080" gives 80).
    if (value > 65535) return fallback;
  }
  return static_cast<std::uint16_t>(value);
}

AppState AppState::create(db::DbPool db, std::shared_ptr<queue::TaskQueue> queue, std::string base_url,
                          std::optional<std::string> public_url, std::uint16_t listen_port, EventSender events,
                          std::shared_ptr<search::WikiSearch> search) {
  // SQLite has one connection; on PostgreSQL half the pool may write event
  // batches at once, leaving the rest to everything else.
  const std::size_t writers =
      db.backend() == db::DbBackend::Sqlite ? 1 : db::pool::PoolSettings::defaults(db.backend()).max_connections / 2;
  return AppState{
      .base_url = std::move(base_url),
      .public_url = std::move(public_url),
      .db = std::move(db),
      .queue = std::move(queue),
      .events = std::move(events),
      .search = std::move(search),
      .pending_stops = StopRequests(),
      .vite_dev_port = dev_server_port(std::getenv("VITE_DEV_PORT"), listen_port),
      .shutdown = std::make_shared<Signal>(),
      .event_commits = std::make_shared<db::GroupCommit>(writers),
  };
}

namespace {

// Tab and printable ASCII pass; any other control character or any byte above 126 rejects the
// whole header.
bool is_visible_header_text(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// With no comma find gives npos and the whole value is kept; "https, http" yields "https".
std::string_view first_item(std::string_view value) { return trim(value.substr(0, value.find(','))); }

}  // namespace

std::string external_base_url(const AppState& state, const Headers& headers) {
  if (state.public_url) return *state.public_url;
  auto host = headers.find("x-forwarded-host");
  auto proto = headers.find("x-forwarded-proto");
  // Both forwarded headers are needed; one alone is ignored and the local base URL is used.
  if (!host || !proto || !is_visible_header_text(*host) || !is_visible_header_text(*proto)) return state.base_url;
  auto h = first_item(*host);
  auto p = first_item(*proto);
  // A first item that is only blanks (" , http") trims to empty and also falls back.
  if (h.empty() || p.empty()) return state.base_url;
  std::string url;
  url.reserve(p.size() + 3 + h.size());
  url.append(p).append("://").append(h);
  return url;
}

}  // namespace scheduler::app
