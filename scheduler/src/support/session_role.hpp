#pragma once

// The role of a session in its execution's tree. It decides which sections an
// agent's system prompt holds and which coordination tools the agent gets.

#include <cstdint>

namespace scheduler {

enum class SessionRole {
  RootLead,  // no parent session
  SubLead,   // a child whose depth is below the execution's max_depth: may delegate further
  Leaf,      // a child at or beyond the execution's max_depth
};

// `depth` is the number of ancestors within the execution (0 for a root).
constexpr SessionRole session_role(bool has_parent, std::int64_t depth, std::int64_t max_depth) {
  if (!has_parent) return SessionRole::RootLead;
  return depth < max_depth ? SessionRole::SubLead : SessionRole::Leaf;
}

}  // namespace scheduler
