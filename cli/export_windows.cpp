// tonalit-cli export on Windows: the HTTP library it serves through is not built there, so the command says
// so and sends nothing (see export_command.h).
#include "export_command.h"

#include "cli_texts.h"

#include <cstdio>

namespace tonalit::cli {

ExportEnd run_export(const Options &) {
    std::fprintf(stderr, "%s\n", texts::export_unavailable);
    return ExportEnd::usage;
}

// The command itself is refused when it runs; its options are not looked at before.
std::string listen_address_refusal(const std::string &) { return {}; }

} // namespace tonalit::cli
