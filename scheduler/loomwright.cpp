/*
 * Process entry point: passes argc and argv to scheduler::main::entry and returns its exit code.
 */
#include "main/run.hpp"

int main(int argc, char** argv) { return scheduler::main::entry(argc, argv); }
