#pragma once
// tonalit-cli's console on each platform: console_posix.cpp (Linux) and console_windows.cpp give these,
// CMake compiles one of them.

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace tonalit::cli {

// Before anything is printed. Linux: a reader that went away is a failed write, told and counted, not a silent
// death by SIGPIPE. Windows: the console shows UTF-8, the program's text.
void prepare_console();
// The arguments after the program's name, in UTF-8: on Windows taken from the wide command line, so that a
// Cyrillic path comes whole whatever the system's code page.
std::vector<std::string> utf8_arguments(int argc, char **argv);
// The first Ctrl+C (SIGINT or SIGTERM; on Windows also Ctrl+Break and the console's closing) sets the flag,
// which the operations ask between their steps; a second one ends the program at once.
void take_interrupts(std::atomic<bool> &interrupted);
// Whether the stream is a terminal (a console on Windows), where progress is drawn.
bool is_terminal(std::FILE *stream);

} // namespace tonalit::cli
