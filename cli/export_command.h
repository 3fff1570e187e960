#pragma once
// tonalit-cli export as the command line sees it: exporter.cpp and http_endpoint.cpp give it on Linux;
// export_windows.cpp, where the HTTP library is not built, says that it is not available.

#include "cli_options.h"

#include <string>

namespace tonalit::cli {

enum class ExportEnd {
    stopped,    // by SIGINT or SIGTERM
    usage,      // the port's name cannot be a port (or the command is not in this build)
    not_opened, // the port did not open, or the address could not be listened on
};
// The whole command: opens the port, listens, then runs rounds until SIGINT or SIGTERM.
ExportEnd run_export(const Options &options);

// Why --listen's text names no address to listen at; empty when it names one (see parse_listen_address).
std::string listen_address_refusal(const std::string &text);

} // namespace tonalit::cli
