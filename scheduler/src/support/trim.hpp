#pragma once

#include <string_view>

namespace scheduler::support {

// `text` without leading and trailing Unicode White_Space characters (U+0009..
// U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000), as UTF-8. Bytes that are not valid UTF-8 are never
// taken for white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace scheduler::support
