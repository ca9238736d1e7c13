#pragma once

// Session slugs: short readable names of the form adjective-noun ("bold-hawk"),
// drawn from two fixed lists of 40 lower-case ASCII words without hyphens.

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace scheduler::slugs {

extern const std::array<std::string_view, 40> kAdjectives;
extern const std::array<std::string_view, 40> kNouns;

// A slug that differs from every one of `existing` (byte for byte): the slugs
// of the sessions the new one stands beside (the other roots of its execution,
// or its siblings). With an empty list the first draw is taken. After 100
// colliding draws it returns "adjective-noun-{existing.size()}", unchecked:
// callers that need uniqueness handle a clash themselves. Uses a thread-local
// generator seeded from the operating system; never fails.
std::string generate(std::span<const std::string> existing);

}  // namespace scheduler::slugs
