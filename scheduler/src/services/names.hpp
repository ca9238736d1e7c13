#pragma once

// Hierarchical names of sessions: the display slugs of a session's ancestors
// from the root down, then its own, joined by "/" ("bold-hawk/calm-lynx/3f2c9a1e").
// The name is how agents address each other.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/conn.hpp"
#include "db/pool.hpp"
#include "db/sessions.hpp"
#include "support/error.hpp"

namespace scheduler::services::messaging {

// The session's slug, or the first 8 characters of its id when the slug is
// empty (the whole id when shorter; never a split character).
std::string display_slug(std::string_view id, std::string_view slug);
inline std::string display_slug(const db::Session& s) { return display_slug(s.id, s.slug); }

// The most rows hierarchical_name reads: a longer chain keeps its lowest 20 segments.
inline constexpr int kMaxNameDepth = 20;

// The session's name, read one row at a time up the parent chain. The first
// failed read ends it with that error (a missing ancestor is its "session not
// found: {id}"); no partial name is returned.
Result<std::string> hierarchical_name(db::Conn& c, std::string_view session_id);
boost::asio::awaitable<Result<std::string>> hierarchical_name(const db::DbPool& db, std::string_view session_id);

struct NameEntry {
  std::string display_slug;
  std::optional<std::string> parent_session_id;
};
using NameIndex = std::unordered_map<std::string, NameEntry>;

// Adds one entry per row to `index` (a later row with the same id replaces the earlier).
void session_name_index(NameIndex& index, std::span<const db::Session> sessions);

// (session id, name) of every session of the execution, oldest first, named
// from one listing without further reads. A parent missing from the listing
// cuts the name there; a cycle of parent links ends after n + 1 steps.
// Failure: the listing's "list sessions failed: {}".
Result<std::vector<std::pair<std::string, std::string>>> execution_hierarchical_names(
    db::Conn& c, std::string_view execution_id);
boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> execution_hierarchical_names(
    const db::DbPool& db, std::string_view execution_id);

// The in-memory part of execution_hierarchical_names, over a listing the caller holds.
std::vector<std::pair<std::string, std::string>> names_of(std::span<const db::Session> sessions);

}  // namespace scheduler::services::messaging
