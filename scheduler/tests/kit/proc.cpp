/*
 * Reads /proc entries of a process that may end at any moment. proc_text turns any read failure
 * into empty text, status_bytes scans the status text for one named line and scales its kB value
 * to bytes, and peak_memory uses that for VmHWM.
 */
#include "kit/proc.hpp"

#include <exception>
#include <sstream>

#include <gtest/gtest.h>

#include "kit/files.hpp"

namespace lwtest {

std::string proc_text(pid_t pid, std::string_view name) {
  try {
    return read_file("/proc/" + std::to_string(pid) + "/" + std::string(name));
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::uint64_t> status_bytes(pid_t pid, std::string_view name) {
  std::istringstream in(proc_text(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    // The colon check keeps a name from matching a longer name that begins with it.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1)) * 1024;  // given in kB
    }
  }
  return std::nullopt;
}

std::uint64_t peak_memory(pid_t pid) {
  auto peak = status_bytes(pid, "VmHWM");
  if (!peak) ADD_FAILURE() << "no VmHWM for process " << pid;
  return peak.value_or(0);
}

}  // namespace lwtest
