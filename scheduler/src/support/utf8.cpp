/*
 * Validates UTF-8 and repairs it by replacing each maximal invalid subpart with U+FFFD, and
 * encodes single code points. Both scanners step over runs of ASCII eight bytes at a time. At any
 * other byte they ask `sequence_length` how long a valid sequence is, or how many bytes are bad.
 * The repairing scanner copies valid bytes in whole runs, not one sequence at a time.
 */
#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace scheduler::support {

namespace {

// Length of the valid sequence that starts at p (1 to 4), or 0 when the bytes
// there do not start one; `bad` then receives the length of the maximal
// invalid subpart, which is what one replacement character stands for.
std::size_t sequence_length(const unsigned char* p, std::size_t n, std::size_t& bad) {
  // Callers pass n ≥ 1. Lead bytes C0, C1, F5–FF and stray continuation bytes fall to the `bad =
  // 1` branch.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  std::size_t need = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // These narrow the second byte's range: E0 and F0 exclude overlong forms, ED excludes
    // surrogates, and F4 caps the value at U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i <= need; ++i) {
    // A sequence cut off by the end of input counts as bad for the bytes that were present.
    if (i >= n) break;
    const unsigned char b = p[i];
    const unsigned char low = i == 1 ? lo : 0x80;
    const unsigned char high = i == 1 ? hi : 0xBF;
    if (b < low || b > high) break;
  }
  if (i == need + 1) return need + 1;
  // `i` counts the lead byte plus the continuation bytes that fit. Example: E2 82 41 gives bad =
  // 2, one replacement for E2 82, and 41 is then read on its own.
  bad = i;
  return 0;
}

// `memcpy` reads eight possibly unaligned bytes; the word is ASCII when no byte has its high bit
// set.
bool ascii_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::size_t utf8_valid_up_to(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8 && ascii_word(p + i)) {
      i += 8;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence_length(p + i, n - i, bad);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

void append_utf8_lossy(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending valid run
  while (i < n) {
    if (n - i >= 8 && ascii_word(p + i)) {
      i += 8;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = sequence_length(p + i, n - i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    // The valid run before the bad bytes is flushed, then one replacement character stands for all
    // `bad` bytes.
    out.append(text.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += bad;
    run = i;
  }
  out.append(text.substr(run));
}

// The byte count is chosen by code-point range: below 0x80 one byte, below 0x800 two, below
// 0x10000 three, otherwise four.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace scheduler::support
