/*
 * Checks that new_uuid_v4 yields 36-character lower-case hyphenated text with version 4 and an
 * allowed variant, and that 100 calls give 100 different values.
 */
#include "support/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace scheduler::support {
namespace {

TEST(NewUuidV4, IsLowerCaseHyphenatedVersion4AndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t pos = 0; pos < id.size(); ++pos) {
      const char ch = id[pos];
      if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
        EXPECT_EQ(ch, '-') << id;
      } else {
        EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group must be 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace scheduler::support
