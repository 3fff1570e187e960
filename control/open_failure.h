#pragma once
// Why a port did not open, in the operator's words: the one place that composes the message under
// "Не могу открыть COM порт!", for the window's box, the device search and tonalit-cli alike.

#include <string>

namespace tonalit {

struct OpenFailure {
    // Why, in one line: the name's fault, or the system error of the failed open; empty when neither
    // tells anything (the library gave no context for a name it was given).
    std::string detail;
    // The name itself is wrong (malformed, or it names no serial port): no retry opens it. Bad usage in
    // tonalit-cli.
    bool name_refused = false;

    // The first line ("Не могу открыть COM порт!"), then the detail after the separator when there is one.
    std::string text(const char *separator = "\n") const;
};

// For the port as typed and the system error of its failed open, 0 when nothing was opened.
OpenFailure open_failure(const std::string &port, int system_error);
// For a connect that failed before anything was opened: the name's fault, or a serial line's speed of 0.
OpenFailure setup_failure(const std::string &port, int speed);

} // namespace tonalit
