#pragma once

// The worker's own log lines, one per line on standard error: the supervising
// server shows them behind the worker's name.

#include <string_view>

namespace worker::log {

void info(std::string_view message);
void warn(std::string_view message);
void error(std::string_view message);

}  // namespace worker::log
