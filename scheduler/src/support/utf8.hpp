#pragma once

// UTF-8 checks shared by the request decoding and the JSON writer. The rules
// are the strict ones: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace scheduler::support {

// Length of the longest prefix of `text` that is valid UTF-8.
std::size_t utf8_valid_up_to(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return utf8_valid_up_to(text) == text.size(); }

// Appends `text` with every invalid sequence (each maximal invalid subpart)
// replaced by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view text);

inline std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_utf8_lossy(out, text);
  return out;
}

// Appends the UTF-8 form of a Unicode scalar value (REQUIRES: not a surrogate,
// at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace scheduler::support
