// A check of Windows' serial API as Wine gives it, not part of the panel: what a Windows serial transport
// can count on. It opens \\.\PORT alone (share mode 0), sets 8N1, sends a Modbus read of register 0 to
// address 50 and times the answer under several COMMTIMEOUTS; it also times a read of an address nobody has,
// opens the port a second time while it is held, and opens each --try NAME to show the error it gives.
//   x86_64-w64-mingw32-g++-posix -O2 -Wall -Wextra -static -o com-probe.exe com_probe.cpp
//   com-probe.exe COM5 [--rounds N] [--speed BITS] [--try NAME]...
//   com-probe.exe --try NAME   (only the open, as the second process does)
// One line per finding, "what: result", on standard output.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

std::string error_text(DWORD code) {
    char buffer[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                   MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT), buffer, sizeof buffer, nullptr);
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return std::to_string(code) + " (" + text + ")";
}

HANDLE open_port(const std::string &name) {
    const std::wstring path = L"\\\\.\\" + widen(name);
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Modbus RTU CRC-16 (polynomial 0xA001 reflected, initial 0xFFFF), low byte first on the wire.
uint16_t crc16(const uint8_t *data, size_t size) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

std::vector<uint8_t> read_holding_request(uint8_t address) {
    std::vector<uint8_t> frame{address, 0x03, 0x00, 0x00, 0x00, 0x01};
    const uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

double now_ms() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Exchange {
    bool whole = false; // 7 bytes with a good CRC
    size_t bytes = 0;
    int reads = 0;
    double ms = 0;
    DWORD error = 0; // of a WriteFile or ReadFile that failed
};

// Sends one request and reads until the 7-byte answer is in or a ReadFile comes back empty.
Exchange exchange(HANDLE port, uint8_t address) {
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    const std::vector<uint8_t> request = read_holding_request(address);
    Exchange result;
    const double start = now_ms();
    DWORD written = 0;
    if (!WriteFile(port, request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
        result.error = GetLastError();
        return result;
    }
    uint8_t answer[256];
    while (result.bytes < 7) {
        DWORD got = 0;
        ++result.reads;
        if (!ReadFile(port, answer + result.bytes, static_cast<DWORD>(sizeof answer - result.bytes), &got, nullptr)) {
            result.error = GetLastError();
            break;
        }
        if (got == 0)
            break;
        result.bytes += got;
    }
    result.ms = now_ms() - start;
    result.whole = result.bytes == 7 && crc16(answer, 5) == (answer[5] | answer[6] << 8);
    return result;
}

struct TimeoutCase {
    const char *name;
    COMMTIMEOUTS timeouts;
};

void probe_timeouts(HANDLE port, int rounds) {
    const TimeoutCase cases[] = {
        {"first byte idiom (interval MAXDWORD, multiplier MAXDWORD, constant 500)", {MAXDWORD, MAXDWORD, 500, 0, 0}},
        {"interval 1 ms, constant 500", {1, 0, 500, 0, 0}},
        {"interval 2 ms, constant 500", {2, 0, 500, 0, 0}},
        {"interval 2 ms, constant 100", {2, 0, 100, 0, 0}},
        {"no interval, constant 500", {0, 0, 500, 0, 0}},
        {"return at once (interval MAXDWORD, 0, 0)", {MAXDWORD, 0, 0, 0, 0}},
    };
    bool whole_error_shown = false;
    for (const TimeoutCase &c : cases) {
        COMMTIMEOUTS timeouts = c.timeouts;
        if (!SetCommTimeouts(port, &timeouts)) {
            std::printf("timeouts %s: SetCommTimeouts error %s\n", c.name, error_text(GetLastError()).c_str());
            continue;
        }
        std::vector<double> times;
        int whole = 0, reads = 0;
        for (int i = 0; i < rounds; ++i) {
            const Exchange e = exchange(port, 50);
            if (e.error && !whole_error_shown) {
                std::printf("timeouts %s: exchange %d failed: error %s after %.1f ms\n", c.name, i + 1,
                            error_text(e.error).c_str(), e.ms);
                whole_error_shown = true;
            }
            whole += e.whole;
            reads += e.reads;
            times.push_back(e.ms);
        }
        std::sort(times.begin(), times.end());
        const Exchange silent = exchange(port, 51);
        std::printf("timeouts %s: %d/%d answers whole, per answer median %.2f ms, min %.2f, max %.2f, "
                    "%.1f ReadFile calls each; a silent address returned after %.1f ms with %zu bytes\n",
                    c.name, whole, rounds, times[times.size() / 2], times.front(), times.back(),
                    static_cast<double>(reads) / rounds, silent.ms, silent.bytes);
    }
}

// An answer that has come in but is not read yet: does PurgeComm drop it?
void probe_purge(HANDLE port) {
    COMMTIMEOUTS timeouts{2, 0, 200, 0, 0};
    SetCommTimeouts(port, &timeouts);
    const std::vector<uint8_t> request = read_holding_request(50);
    DWORD written = 0;
    WriteFile(port, request.data(), static_cast<DWORD>(request.size()), &written, nullptr);
    Sleep(100);
    COMSTAT status{};
    DWORD errors = 0;
    ClearCommError(port, &errors, &status);
    const DWORD queued = status.cbInQue;
    PurgeComm(port, PURGE_RXCLEAR);
    ClearCommError(port, &errors, &status);
    uint8_t buffer[64];
    DWORD got = 0;
    ReadFile(port, buffer, sizeof buffer, &got, nullptr);
    std::printf("PurgeComm of an answer waiting unread: %lu bytes queued before, %lu after, %lu read after\n", queued,
                status.cbInQue, got);
}

bool configure(HANDLE port, DWORD speed) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb)) {
        std::printf("GetCommState: error %s\n", error_text(GetLastError()).c_str());
        return false;
    }
    dcb.BaudRate = speed;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fNull = FALSE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(port, &dcb)) {
        std::printf("SetCommState %lu 8N1: error %s\n", speed, error_text(GetLastError()).c_str());
        return false;
    }
    std::printf("SetCommState %lu 8N1: ok\n", speed);
    return true;
}

// Opens NAME and says what came back: the error, or what the serial calls make of what was opened.
void try_open(const std::string &name) {
    const HANDLE handle = open_port(name);
    if (handle == INVALID_HANDLE_VALUE) {
        std::printf("open %s: error %s\n", name.c_str(), error_text(GetLastError()).c_str());
        return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const BOOL state = GetCommState(handle, &dcb);
    const DWORD state_error = state ? 0 : GetLastError();
    std::printf("open %s: ok, file type %lu, GetCommState %s\n", name.c_str(), GetFileType(handle),
                state ? "ok" : ("error " + error_text(state_error)).c_str());
    CloseHandle(handle);
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) {
        std::fprintf(stderr, "usage: com-probe PORT [--rounds N] [--speed BITS] [--try NAME]...\n");
        return 2;
    }
    const std::string port_name = argv[1];
    if (port_name == "--try") {
        try_open(argc > 2 ? argv[2] : "");
        return 0;
    }
    int rounds = 50;
    DWORD speed = 115200;
    std::vector<std::string> tries;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds")
            rounds = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--speed")
            speed = static_cast<DWORD>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (option == "--try")
            tries.push_back(argv[i + 1]);
    }
    for (const std::string &name : tries)
        try_open(name);

    const HANDLE port = open_port(port_name);
    if (port == INVALID_HANDLE_VALUE) {
        std::printf("open %s: error %s\n", port_name.c_str(), error_text(GetLastError()).c_str());
        return 1;
    }
    std::printf("open %s: ok, file type %lu\n", port_name.c_str(), GetFileType(port));
    const HANDLE second = open_port(port_name);
    if (second == INVALID_HANDLE_VALUE) {
        std::printf("second open %s while held: error %s\n", port_name.c_str(), error_text(GetLastError()).c_str());
    } else {
        std::printf("second open %s while held: ok (not held alone)\n", port_name.c_str());
        CloseHandle(second);
    }
    // Another process, this program again, opens the port while this one holds it.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --try " + widen(port_name);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    std::printf("another process opens %s while it is held:\n", port_name.c_str());
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        WaitForSingleObject(child.hProcess, 10000);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    if (!configure(port, speed))
        return 1;
    probe_purge(port);
    probe_timeouts(port, rounds);
    CloseHandle(port);
    const HANDLE again = open_port(port_name);
    std::printf("open %s again after closing: %s\n", port_name.c_str(),
                again == INVALID_HANDLE_VALUE ? ("error " + error_text(GetLastError())).c_str() : "ok");
    if (again != INVALID_HANDLE_VALUE)
        CloseHandle(again);
    return 0;
}
