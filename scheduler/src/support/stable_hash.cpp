/*
 * Hashes text with 64-bit FNV-1a (offset basis, then xor and multiply per byte) into fixed-width
 * hex.
 */
#include "support/stable_hash.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace scheduler::support {

std::string stable_hash_hex(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

}  // namespace scheduler::support
