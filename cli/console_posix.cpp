// tonalit-cli's terminal on Linux (see console.h).
#include "console.h"

#include <csignal>

#include <unistd.h>

namespace tonalit::cli {

namespace {

// Lock-free, so the signal handler may set it.
std::atomic<bool> *raised = nullptr;

void on_interrupt(int) { raised->store(true); }

} // namespace

void prepare_console() { std::signal(SIGPIPE, SIG_IGN); }

void take_interrupts(std::atomic<bool> &interrupted) {
    raised = &interrupted;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool is_terminal(std::FILE *stream) { return ::isatty(::fileno(stream)) != 0; }

} // namespace tonalit::cli
