/*
 * Picks a random adjective-noun pair from the two 40-word lists and redraws until it differs from
 * every given slug. draw() builds one candidate from a per-thread engine. generate() checks each
 * candidate against the given slugs by linear search, and after kMaxDraws misses it appends the
 * list's size to a fresh draw.
 */
#include "slugs/slugs.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

namespace scheduler::slugs {

const std::array<std::string_view, 40> kAdjectives = {
    "bold", "brave", "bright", "calm", "clear", "cool", "crisp", "deft", "fair", "fast",
    "firm", "fond",  "free",   "glad", "gold",  "keen", "kind",  "lean", "live", "mild",
    "neat", "nova",  "pale",   "pure", "rare",  "rich", "safe",  "slim", "soft", "sure",
    "tall", "tame",  "tidy",   "true", "vast",  "warm", "wide",  "wild", "wise", "zen",
};

const std::array<std::string_view, 40> kNouns = {
    "arch", "bass", "beam", "bird", "bolt", "cape", "cave", "claw", "coil", "cone",
    "core", "crow", "dawn", "deer", "dove", "dusk", "edge", "fawn", "fern", "flag",
    "flux", "gate", "gale", "hawk", "haze", "iris", "jade", "kite", "lake", "lynx",
    "mesa", "mint", "moth", "muse", "node", "opal", "peak", "pine", "reed", "sage",
};

namespace {

// The two lists give 40 × 40 = 1600 pairs, so a miss this many times running happens only when
// most pairs are already taken.
constexpr int kMaxDraws = 100;

std::mt19937_64& generator() {
  // Each thread gets its own engine, seeded once on its first call from four random_device values,
  // so concurrent callers share no state and take no lock.
  thread_local std::mt19937_64 rng = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return rng;
}

std::string draw() {
  auto& rng = generator();
  // Both bounds are inclusive, so the indices run from 0 to 39.
  std::uniform_int_distribution<std::size_t> adjective(0, kAdjectives.size() - 1);
  std::uniform_int_distribution<std::size_t> noun(0, kNouns.size() - 1);
  const std::string_view a = kAdjectives[adjective(rng)];
  const std::string_view n = kNouns[noun(rng)];
  std::string slug;
  // This is the exact length: "bold" (4) + '-' (1) + "hawk" (4) = 9 bytes.
  slug.reserve(a.size() + 1 + n.size());
  slug.append(a).push_back('-');
  slug.append(n);
  return slug;
}

}  // namespace

std::string generate(std::span<const std::string> existing) {
  if (existing.empty()) return draw();
  for (int attempt = 0; attempt < kMaxDraws; ++attempt) {
    std::string candidate = draw();
    // Each attempt scans the whole span, so the worst case costs 100 × existing.size()
    // comparisons.
    if (std::find(existing.begin(), existing.end(), candidate) == existing.end()) return candidate;
  }
  // With three existing slugs this yields something like "calm-fern-3"; the result is not checked
  // against the list.
  return fmt::format("{}-{}", draw(), existing.size());
}

}  // namespace scheduler::slugs
