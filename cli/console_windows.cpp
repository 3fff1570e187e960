// tonalit-cli's console on Windows (see console.h).
#include "console.h"

#include <windows.h>

#include <io.h>

namespace tonalit::cli {

namespace {

std::atomic<bool> *raised = nullptr;
std::atomic<bool> handled_once{false};

// Runs on a thread the system starts for the event. The first event is taken (TRUE); the second is left to
// the system's own handler, which ends the program.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (handled_once.exchange(true))
            return FALSE;
        raised->store(true);
        // A closed console ends the process as soon as its handler returns: held here, the operation ends
        // as on Ctrl+C (an upload commits what landed) and the program exits by itself, unless the system's
        // grace for a closing console (5 s) runs out first.
        if (event == CTRL_CLOSE_EVENT)
            Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void prepare_console() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

void take_interrupts(std::atomic<bool> &interrupted) {
    raised = &interrupted;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool is_terminal(std::FILE *stream) { return ::_isatty(::_fileno(stream)) != 0; }

} // namespace tonalit::cli
