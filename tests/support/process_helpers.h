#pragma once
// Small process helpers of the tests and the benchmarks: a program run with its output thrown away, and an
// action run with an ordinary user's rights.

#include <functional>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace tonalit::support {

// Runs the program with the arguments (after its name), its output and errors to /dev/null, and waits for it.
// Returns its wait status; usage, when given, gets its resource use. Throws std::runtime_error when it cannot start.
int run_quiet(const std::string &program, const std::vector<std::string> &arguments, rusage *usage = nullptr);

// Runs the action in a child with the rights of an ordinary user (nobody), who cannot override a port's mode or
// exclusive flag as root can; returns what it returns (0..254), or -1. Without root the caller is that user.
int as_ordinary_user(const std::function<int()> &action);

} // namespace tonalit::support
