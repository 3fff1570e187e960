#pragma once
// Why a serial port did not open, in the operator's words: the line shown under "Не могу открыть COM порт!".

#include <string>

namespace tonalit {

// The first line of the box for a port that did not open; open_failure_detail gives the second.
inline const char *const open_failure_text = "Не могу открыть COM порт!";

// One line of detail for the port as typed and the system error of its failed open: the port does not
// exist, it is in use, or the user has no right to it (on Linux naming the group that owns the device and
// the command that adds the user to it); any other error is the system's own text. Empty for error 0.
std::string open_failure_detail(const std::string &port, int system_error);

// The line under "Не могу открыть COM порт!" for a port name refused before anything was opened: what a
// gateway's name must look like when the name is meant as one; empty for a serial port's name.
std::string port_name_refusal_detail(const std::string &port);

} // namespace tonalit
