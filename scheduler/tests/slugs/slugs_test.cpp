/*
 * Tests the slug generator, which picks an adjective from kAdjectives and a noun from kNouns and
 * joins them with a hyphen. It avoids every slug in the list it is given, and once all 1600 pairs
 * are taken it adds a numeric third part. The helpers split a slug at its hyphens and build every
 * possible pair, so results can be checked against the word lists.
 */
#include "slugs/slugs.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace scheduler::slugs {
namespace {

// The slug split at its hyphens.
std::vector<std::string> words(const std::string& slug) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "calm-lynx" gives {"calm", "lynx"} and a slug with no hyphen gives one part; this works
  // because the words contain no hyphens, as the first test checks.
  for (std::size_t dash; (dash = slug.find('-', start)) != std::string::npos; start = dash + 1) {
    parts.push_back(slug.substr(start, dash - start));
  }
  parts.push_back(slug.substr(start));
  return parts;
}

bool is_adjective(const std::string& w) {
  return std::find(kAdjectives.begin(), kAdjectives.end(), w) != kAdjectives.end();
}
bool is_noun(const std::string& w) { return std::find(kNouns.begin(), kNouns.end(), w) != kNouns.end(); }

// Every adjective with every noun, in list order, so 1600 slugs.
std::vector<std::string> all_pairs() {
  std::vector<std::string> all;
  for (auto a : kAdjectives) {
    for (auto n : kNouns) all.push_back(std::string(a) + "-" + std::string(n));
  }
  return all;
}

TEST(Slugs, WordListsAreDistinctLowerCaseWordsWithoutHyphens) {
  EXPECT_EQ(kAdjectives.front(), "bold");
  EXPECT_EQ(kAdjectives.back(), "zen");
  EXPECT_EQ(kNouns.front(), "arch");
  EXPECT_EQ(kNouns.back(), "sage");
  for (const auto* list : {&kAdjectives, &kNouns}) {
    EXPECT_EQ(std::set<std::string_view>(list->begin(), list->end()).size(), list->size());
    for (std::string_view w : *list) {
      EXPECT_FALSE(w.empty());
      EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
    }
  }
  const std::vector<std::string> pairs = all_pairs();
  // With distinct words on each list, 1600 distinct pairs fixes the product of the two list sizes.
  EXPECT_EQ(std::set<std::string>(pairs.begin(), pairs.end()).size(), 1600u);
}

TEST(Slugs, DrawsAdjectiveNounPairs) {
  for (int i = 0; i < 200; ++i) {
    const std::string slug = generate({});
    const auto w = words(slug);
    ASSERT_EQ(w.size(), 2u) << slug;
    EXPECT_TRUE(is_adjective(w[0])) << slug;
    EXPECT_TRUE(is_noun(w[1])) << slug;
  }
}

TEST(Slugs, AvoidsTheExistingSlugs) {
  // All pairs but one taken: each draw has a 1 in 1600 chance, so the free pair
  // is rarely found; when it is not, the numbered form follows.
  std::vector<std::string> taken = all_pairs();
  // Removing "calm-lynx" leaves it as the only free pair.
  taken.erase(std::find(taken.begin(), taken.end(), "calm-lynx"));
  for (int i = 0; i < 20; ++i) {
    const std::string slug = generate(taken);
    EXPECT_EQ(std::find(taken.begin(), taken.end(), slug), taken.end()) << slug;
  }

  // A few taken: the result is always a free plain pair.
  const std::vector<std::string> few = {"bold-arch", "zen-sage", "calm-lynx"};
  for (int i = 0; i < 200; ++i) {
    const std::string slug = generate(few);
    EXPECT_EQ(words(slug).size(), 2u) << slug;
    EXPECT_EQ(std::find(few.begin(), few.end(), slug), few.end()) << slug;
  }
}

TEST(Slugs, EveryPairTakenGivesTheNumberedForm) {
  const std::vector<std::string> taken = all_pairs();
  const std::string slug = generate(taken);
  const auto w = words(slug);
  ASSERT_EQ(w.size(), 3u) << slug;
  EXPECT_TRUE(is_adjective(w[0])) << slug;
  EXPECT_TRUE(is_noun(w[1])) << slug;
  // With every pair taken, the third part expected is "1600".
  EXPECT_EQ(w[2], "1600");
}

}  // namespace
}  // namespace scheduler::slugs
