#pragma once
// tonalit-cli's console on each platform: console_posix.cpp (Linux) and console_windows.cpp give these,
// CMake compiles one of them.

#include <atomic>
#include <cstdio>

namespace tonalit::cli {

// Before anything is printed. Linux: a reader that went away is a failed write, told and counted, not a silent
// death by SIGPIPE. Windows: the console shows UTF-8, the program's text.
void prepare_console();
// The first Ctrl+C (SIGINT or SIGTERM; on Windows also Ctrl+Break and the console's closing) sets the flag,
// which the operations ask between their steps; a second one ends the program at once.
void take_interrupts(std::atomic<bool> &interrupted);
// Whether the stream is a terminal (a console on Windows), where progress is drawn.
bool is_terminal(std::FILE *stream);

} // namespace tonalit::cli
