#pragma once

#include <string>
#include <string_view>

namespace scheduler::support {

// The 64-bit FNV-1a hash of `text` as 16 lower-case hex digits. Unlike
// std::hash it is the same in every build and on every platform, so it may
// name files and be stored.
std::string stable_hash_hex(std::string_view text);

}  // namespace scheduler::support
