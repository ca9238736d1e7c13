/*
 * Runs set-up commands through popen with stderr merged into the captured output, and reports
 * failure as a non-fatal test failure so callers still get the output.
 */
#include "kit/shell.hpp"

#include <cstdio>

#include <gtest/gtest.h>

namespace lwtest {

std::string sh(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return output;
  }
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose yields a wait status, so a nonzero exit or a signal fails the test.
  EXPECT_EQ(status, 0) << command << "\n" << output;
  return output;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace lwtest
