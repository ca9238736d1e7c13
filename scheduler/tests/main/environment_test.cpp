#include "main/environment.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace scheduler::main {
namespace {

TEST(DevModeTest, OnOnlyForExactlyOne) {
  EXPECT_TRUE(read_dev_mode("1"));
  // Surrounding blanks and a leading zero both count as different text, so these are off.
  for (const char* value : {"true", "yes", "01", "", " 1", "1 ", "0"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(read_dev_mode(value));
  }
  EXPECT_FALSE(read_dev_mode(nullptr));
}

TEST(PublicUrlTest, TakesATrimmedHttpUrlAndRefusesTheRest) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<std::string> url;
    std::optional<std::string> rejected;
  };
  const Case cases[] = {
      {"unset", nullptr, std::nullopt, std::nullopt},
      {"https", "https://lw.example.com/base", "https://lw.example.com/base", std::nullopt},
      {"blanks around", " \t https://lw.example.com\n", "https://lw.example.com", std::nullopt},
      {"unicode blanks around", "\u00a0\u3000http://lw.example.com\u2029", "http://lw.example.com", std::nullopt},
      {"scheme alone", "http://", "http://", std::nullopt},
      {"scheme in capitals", "HTTPS://lw.example.com", std::nullopt, "HTTPS://lw.example.com"},
      {"no scheme", " lw.example.com ", std::nullopt, "lw.example.com"},
      {"other scheme", "ftp://lw.example.com", std::nullopt, "ftp://lw.example.com"},
      {"only blanks", "   ", std::nullopt, ""},
      {"empty", "", std::nullopt, ""},
      {"not UTF-8", "https://lw.example.com/\xff", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PublicUrlSetting setting = read_public_url(c.value);
    EXPECT_EQ(setting.url, c.url);
    EXPECT_EQ(setting.rejected, c.rejected);
  }
}

}  // namespace
}  // namespace scheduler::main
