#include "main/environment.hpp"

#include <string_view>

#include "support/trim.hpp"
#include "support/utf8.hpp"

namespace scheduler::main {

bool read_dev_mode(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

PublicUrlSetting read_public_url(const char* value) {
  if (value == nullptr || !support::is_valid_utf8(value)) return {};
  const std::string_view trimmed = support::trim_unicode_space(value);
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) return {.url = std::string(trimmed)};
  return {.rejected = std::string(trimmed)};
}

}  // namespace scheduler::main
