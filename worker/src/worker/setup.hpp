#pragma once

// `loomwright-worker --setup [--status]`: checks what running agents needs on
// this machine (git on the search path, a writable work directory) and prints
// one line per check. With --status it changes nothing (the work directory is
// not created).

#include <iosfwd>
#include <string>
#include <vector>

namespace worker {

struct SetupCheck {
  std::string name;
  bool ok = false;
  std::string detail;
};

std::vector<SetupCheck> run_setup_checks(bool status_only);

// Prints the checks; 0 when every check passed, 1 otherwise.
int run_setup(bool status_only, std::ostream& out);

}  // namespace worker
