#pragma once

#include <string_view>

namespace scheduler::support {

// A file compiled into the program by the build (see cmake/Embed.cmake).
// `data` is followed by a NUL byte that is not part of it.
struct EmbeddedFile {
  std::string_view path;    // relative to the embedded directory, '/'-separated
  std::string_view data;
  std::string_view sha256;  // lower-case hex digest of data
};

}  // namespace scheduler::support
