#include "worker/log.hpp"

#include <cstdio>
#include <string>

namespace worker::log {
namespace {

void write(std::string_view level, std::string_view message) {
  std::string line;
  line.reserve(level.size() + message.size() + 2);
  line.append(level).append(" ").append(message).push_back('\n');
  // One write per line, so lines of concurrent writers never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void info(std::string_view message) { write("INFO", message); }
void warn(std::string_view message) { write("WARN", message); }
void error(std::string_view message) { write("ERROR", message); }

}  // namespace worker::log
