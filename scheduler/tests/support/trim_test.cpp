#include "support/trim.hpp"

#include <gtest/gtest.h>

namespace scheduler::support {
namespace {

TEST(TrimUnicodeSpace, TrimsEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  tag  ", "tag"},
      {"\u0085\u00a0tag\u1680", "tag"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u3000tag\u3000", "tag"},
      {"in\u00a0side stays", "in\u00a0side stays"},
      // Not White_Space: zero-width space, byte-order mark, U+200B.
      {"\u200btag\ufeff", "\u200btag\ufeff"},
      // A lone continuation byte or a cut sequence is not white space.
      {"\x85tag\xc2", "\x85tag\xc2"},
      {"tag\xe2\x80", "tag\xe2\x80"},
      // The tail of U+3005 (not white space) ends in bytes shared with U+2005.
      {"tag\u3005", "tag\u3005"},
  };
  for (const Case& tc : cases) EXPECT_EQ(trim_unicode_space(tc.in), tc.out) << tc.in;
}

}  // namespace
}  // namespace scheduler::support
