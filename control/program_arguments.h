#pragma once
// A program's command line in UTF-8, the text of the whole program: program_arguments_posix.cpp and
// program_arguments_windows.cpp give it, CMake compiles one of them.

#include <string>
#include <vector>

namespace tonalit {

// The arguments after the program's name. Linux: argv as it is. Windows: the wide command line, split as the
// C runtime splits it, so that a Cyrillic path comes whole whatever the system's code page (argv holds it in
// that code page, with "?" for what it lacks).
std::vector<std::string> utf8_arguments(int argc, char **argv);

} // namespace tonalit
