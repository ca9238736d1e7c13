#pragma once

#include <functional>
#include <string>

namespace lwtest {

// Everything written to standard output while `fn` runs, read through a pipe
// as a log collector would.
std::string capture_stdout(const std::function<void()>& fn);

}  // namespace lwtest
