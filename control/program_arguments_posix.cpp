// The command line on Linux: its bytes are the program's text already (see program_arguments.h).
#include "program_arguments.h"

namespace tonalit {

std::vector<std::string> utf8_arguments(int argc, char **argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

} // namespace tonalit
