#pragma once

// Shell commands of a test's own set-up (plain git and the like, the user's
// configuration fully in force), not the code under test.

#include <string>

namespace lwtest {

// Runs `command` with /bin/sh and returns what it printed, standard error
// included; a command that cannot start or exits other than 0 fails the test.
std::string sh(const std::string& command);

// The first line of a command's output, without its newline.
std::string first_line(const std::string& text);

}  // namespace lwtest
