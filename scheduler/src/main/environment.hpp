#pragma once

// Settings that start-up reads once from the environment. An unusable value
// never stops the server: it falls back to the default. The readers take the
// variable's value (nullptr: unset) so tests need not touch the environment.

#include <optional>
#include <string>

namespace scheduler::main {

// DEV_MODE: on only for exactly "1" ("true", " 1" and "01" are off).
bool read_dev_mode(const char* value);

// What start-up makes of PUBLIC_URL.
struct PublicUrlSetting {
  // The trimmed value, when it starts with "http://" or "https://".
  std::optional<std::string> url;
  // The trimmed value, when it was set (and valid UTF-8) but refused.
  std::optional<std::string> rejected;
};

// PUBLIC_URL with Unicode white space trimmed from both ends; unset or not
// valid UTF-8 counts as unset. The scheme is matched case-sensitively.
PublicUrlSetting read_public_url(const char* value);

}  // namespace scheduler::main
