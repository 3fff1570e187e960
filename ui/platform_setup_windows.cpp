// The window program on Windows, a GUI program without a console of its own (see platform_setup.h).
#include "platform_setup.h"

#include "system_ports_windows.h"
#include "wide_text.h"
#include "window_texts.h"

#include <windows.h>

void prepare_platform_start() {}

std::vector<tonalit::SystemPort> system_serial_ports() { return tonalit::system_ports_windows(); }

namespace {

// Writes to a console as UTF-16, so that the Russian texts show whatever the console's code page.
bool write_console(HANDLE console, const std::wstring &text) {
    DWORD written = 0;
    return WriteConsoleW(console, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0;
}

} // namespace

void tell_user(const std::string &text, TextStream stream) {
    const std::wstring wide = tonalit::wide_from_utf8(text).value_or(std::wstring(text.begin(), text.end()));
    const DWORD which = stream == TextStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    // Output given by whoever started the program (a redirection to a file or a pipe, a console's handles).
    const HANDLE given = GetStdHandle(which);
    if (given != nullptr && given != INVALID_HANDLE_VALUE && GetFileType(given) != FILE_TYPE_UNKNOWN) {
        DWORD mode = 0;
        if (GetConsoleMode(given, &mode)) {
            if (write_console(given, wide))
                return;
        } else {
            DWORD written = 0;
            if (WriteFile(given, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) != 0)
                return;
        }
    }
    // Started from a console (cmd, PowerShell) without a redirection: its window.
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
        const bool shown = console != INVALID_HANDLE_VALUE && write_console(console, L"\n" + wide);
        if (console != INVALID_HANDLE_VALUE)
            CloseHandle(console);
        FreeConsole();
        if (shown)
            return;
    }
    // Started from the desktop or the Start menu: a box.
    const std::wstring caption = tonalit::wide_from_utf8(window_texts::application_title).value_or(L"");
    MessageBoxW(nullptr, wide.c_str(), caption.c_str(),
                MB_OK | (stream == TextStream::out ? MB_ICONINFORMATION : MB_ICONERROR));
}
