// The command line on Windows, from its wide text (see program_arguments.h).
#include "program_arguments.h"

#include "wide_text.h"

#include <windows.h>

#include <shellapi.h>

namespace tonalit {

std::vector<std::string> utf8_arguments(int argc, char **argv) {
    int count = 0;
    LPWSTR *wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) // the system could not split it: the bytes the C runtime gave
        return std::vector<std::string>(argv + 1, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i)
        arguments.push_back(utf8_from_wide(wide[i]));
    LocalFree(wide);
    return arguments;
}

} // namespace tonalit
