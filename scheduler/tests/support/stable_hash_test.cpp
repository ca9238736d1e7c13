#include "support/stable_hash.hpp"

#include <gtest/gtest.h>

namespace scheduler::support {
namespace {

// Record files and stored index values carry these digits: they must never
// change between builds.
TEST(StableHashHex, IsTheSixtyFourBitFowlerNollVoOneAHash) {
  struct Case {
    std::string_view text;
    std::string_view hex;
  };
  const Case cases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  for (const auto& c : cases) EXPECT_EQ(stable_hash_hex(c.text), c.hex) << c.text;
}

}  // namespace
}  // namespace scheduler::support
