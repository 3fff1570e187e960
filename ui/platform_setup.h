#pragma once
// What the window program does its own way on each platform: platform_setup_posix.cpp (Linux) and
// platform_setup_windows.cpp give these, CMake compiles one of them.

#include "port_offer.h"

#include <string>
#include <vector>

// Before QApplication starts: on Linux the runtime folder Qt wants where the session has none.
void prepare_platform_start();

// The serial ports the system reports, for the port box: Qt SerialPort's list on Linux, SetupAPI's on Windows.
std::vector<tonalit::SystemPort> system_serial_ports();

enum class TextStream { out, err };
// A text of the command line (the help, the version, a refused option) as the user sees it: on Linux on the
// stream. A Windows window program has none of its own: there it goes to the output the program was given
// (a file, a pipe), else to the console it was started from, else into a box.
void tell_user(const std::string &text, TextStream stream);
