#pragma once
// Runs tonalit-cli as a process and collects what it printed and how it ended.

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tonalit::test {

struct ProcessResult {
    int exit_code = -1; // -1 when it did not end by itself within the bound
    std::string out, err;
};

// Starts the program with the arguments, standard input empty. With stderr_path, standard error goes to that
// file (a terminal's path, for one) instead of being collected. started, when given, learns the process id.
// With stdout_fd, standard output is that descriptor (a full disk, a pipe nobody reads) instead of being collected.
ProcessResult run_program(const std::string &program, const std::vector<std::string> &arguments,
                          const std::string &stderr_path = {}, const std::function<void(pid_t)> &started = {},
                          int stdout_fd = -1);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string &text);

} // namespace tonalit::test
