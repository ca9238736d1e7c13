/*
 * Builds the hierarchical names of sessions by walking parent links from a session up to its root,
 * collecting display slugs leaf first and then reversing and joining them with "/".
 * hierarchical_name reads one row per step from the database, capped at kMaxNameDepth reads, while
 * names_of first builds a NameIndex from one listing and walks that in memory, so it never reads
 * again. display_slug supplies each segment, using the slug or, when it is empty, a short prefix
 * of the id.
 */
#include "services/names.hpp"

#include <algorithm>

#include "support/utf8.hpp"

namespace scheduler::services::messaging {

namespace {

// Counted in characters, not bytes: a multi-byte UTF-8 character counts as one.
constexpr std::size_t kShortIdChars = 8;

// Segments arrive leaf first, e.g. ["3f2c9a1e", "calm-lynx", "bold-hawk"], giving
// "bold-hawk/calm-lynx/3f2c9a1e"; the caller's vector is reversed in place, and an empty one gives
// "".
std::string join_reversed(std::vector<std::string>& segments) {
  std::reverse(segments.begin(), segments.end());
  std::string name;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) name.push_back('/');
    name += segments[i];
  }
  return name;
}

}  // namespace

std::string display_slug(std::string_view id, std::string_view slug) {
  if (!slug.empty()) return std::string(slug);
  // Cut after the eighth character, never inside one (ids are UUID text, but a
  // hand-edited row need not be).
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < id.size() && chars < kShortIdChars) {
    const auto lead = static_cast<unsigned char>(id[end]);
    // The width comes from the lead byte: 0xC3 (as in "é") gives 2; a continuation byte or any
    // byte below 0xC0 counts as one character on its own.
    std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A truncated or malformed sequence is taken one byte at a time, so bad bytes never swallow
    // the characters after them.
    if (width > 1 && !support::is_valid_utf8(id.substr(end, width))) width = 1;
    end = std::min(id.size(), end + width);
    ++chars;
  }
  return std::string(id.substr(0, end));
}

Result<std::string> hierarchical_name(db::Conn& c, std::string_view session_id) {
  std::vector<std::string> segments;
  std::string current(session_id);
  // Reading starts at the session itself, so a chain deeper than kMaxNameDepth loses its topmost
  // ancestors, not its own slug.
  for (int reads = 0; reads < kMaxNameDepth; ++reads) {
    auto session = db::sessions::get_by_id(c, current);
    if (!session) return fail(std::move(session.error()));
    segments.push_back(display_slug(*session));
    if (!session->parent_session_id) break;
    current = std::move(*session->parent_session_id);
  }
  return join_reversed(segments);
}

boost::asio::awaitable<Result<std::string>> hierarchical_name(const db::DbPool& db, std::string_view session_id) {
  co_return co_await db.run([session_id](db::Conn& c) { return hierarchical_name(c, session_id); });
}

// The same id appearing twice keeps the later row's entry.
void session_name_index(NameIndex& index, std::span<const db::Session> sessions) {
  for (const db::Session& s : sessions) {
    index.insert_or_assign(s.id, NameEntry{display_slug(s), s.parent_session_id});
  }
}

std::vector<std::pair<std::string, std::string>> names_of(std::span<const db::Session> sessions) {
  NameIndex index;
  index.reserve(sessions.size());
  session_name_index(index, sessions);

  std::vector<std::pair<std::string, std::string>> names;
  names.reserve(sessions.size());
  std::vector<std::string> segments;
  for (const db::Session& s : sessions) {
    segments.clear();
    // Pointers into the index stay valid because the index is not changed while names are built.
    const std::string* current = &s.id;
    // n + 1 steps name the longest honest chain and end any cycle of parent links.
    for (std::size_t step = 0; step <= sessions.size(); ++step) {
      auto it = index.find(*current);
      // A parent absent from the listing ends the name at the last session found.
      if (it == index.end()) break;
      segments.push_back(it->second.display_slug);
      if (!it->second.parent_session_id) break;
      current = &*it->second.parent_session_id;
    }
    names.emplace_back(s.id, join_reversed(segments));
  }
  return names;
}

Result<std::vector<std::pair<std::string, std::string>>> execution_hierarchical_names(
    db::Conn& c, std::string_view execution_id) {
  auto sessions = db::sessions::list_by_execution(c, execution_id);
  if (!sessions) return fail(std::move(sessions.error()));
  return names_of(*sessions);
}

boost::asio::awaitable<Result<std::vector<std::pair<std::string, std::string>>>> execution_hierarchical_names(
    const db::DbPool& db, std::string_view execution_id) {
  co_return co_await db.run([execution_id](db::Conn& c) { return execution_hierarchical_names(c, execution_id); });
}

}  // namespace scheduler::services::messaging
