#include "serial_port_windows.h"

#include "wide_text.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mmsystem.h>

namespace tonalit {

namespace {

using Clock = Transport::Clock;

constexpr int bits_per_character = 10; // 8N1: a start bit, eight data bits, a stop bit

// The speeds the line runs at, as on the POSIX port; any other opens at 9600 bit/s.

// A write that has not gone out by then is stuck: there is no flow control that could hold it.
constexpr DWORD write_timeout_ms = 1000;
// The longest wait one ReadFile is given; a later deadline is waited for in several, so that a port gone
// meanwhile is found within this time (see read()).
constexpr DWORD read_slice_ms = 50;

HANDLE as_handle(void *handle) { return static_cast<HANDLE>(handle); }

// The whole milliseconds of a duration, rounded up.
DWORD ceil_ms(std::chrono::microseconds time) { return static_cast<DWORD>((time.count() + 999) / 1000); }

} // namespace

int open_error_errno(unsigned long system_error, bool is_folder) {
    if (is_folder)
        return ENOTTY;
    switch (system_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
    case ERROR_NOT_READY:
    case ERROR_GEN_FAILURE:
        return ENODEV;
    // Windows gives a port that another program has open as access denied.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return EBUSY;
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
        return ENOTTY;
    default:
        return EIO;
    }
}

int io_error_errno(unsigned long system_error) {
    switch (system_error) {
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_FILE_NOT_FOUND:
        return ENODEV;
    default:
        return EIO;
    }
}

LineOpen open_serial_port(const std::string &path, int speed, const Rs485Settings &rs485) {
    return SerialPortWindows::open(path, speed, rs485);
}

struct SerialPortWindows::Saved {
    DCB state{};
    COMMTIMEOUTS timeouts{};
    COMMTIMEOUTS current{}; // the timeouts set now, so that a read sets them only when they change
};

SerialPortWindows::SerialPortWindows() : handle_(INVALID_HANDLE_VALUE) {}

LineOpen SerialPortWindows::open(const std::string &path, int speed, const Rs485Settings &rs485) {
    LineOpen result;
    const auto wide = wide_from_utf8(path);
    if (!wide || wide->empty()) {
        result.error = ENOENT;
        return result;
    }
    // No sharing: while the panel has the port, another program's open fails, and the panel's fails while
    // another program has it.
    const HANDLE handle =
        CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Looked at only now, so that a free port is opened once: a folder fails as access denied too.
        const DWORD attributes =
            error == ERROR_ACCESS_DENIED ? GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        result.error = open_error_errno(error, folder);
        return result;
    }
    auto port = std::make_unique<SerialPortWindows>();
    port->handle_ = handle;
    // A regular file or NUL opens as well; it has no line state.
    Saved saved;
    saved.state.DCBlength = sizeof saved.state;
    if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &saved.state) ||
        !GetCommTimeouts(handle, &saved.timeouts)) {
        result.error = ENOTTY;
        return result;
    }
    port->saved_ = std::make_unique<Saved>(saved);

    const int line_speed = serial_line_speed(speed);
    DCB state = saved.state;
    state.BaudRate = static_cast<DWORD>(line_speed);
    state.ByteSize = 8;
    state.Parity = NOPARITY;
    state.StopBits = ONESTOPBIT;
    state.fBinary = TRUE;
    state.fParity = FALSE;
    state.fOutxCtsFlow = FALSE;
    state.fOutxDsrFlow = FALSE;
    state.fDsrSensitivity = FALSE;
    state.fDtrControl = DTR_CONTROL_ENABLE;
    state.fRtsControl = RTS_CONTROL_ENABLE;
    state.fOutX = FALSE;
    state.fInX = FALSE;
    state.fErrorChar = FALSE;
    state.fNull = FALSE;
    // A framing or overrun error must not fail every later read until it is cleared.
    state.fAbortOnError = FALSE;
    if (!SetCommState(handle, &state)) {
        result.error = EINVAL;
        return result;
    }
    port->character_time_ = std::chrono::microseconds(bits_per_character * 1000000LL / line_speed);
    // A burst ends at a gap longer than a character and a half, the longest a frame may keep between its
    // bytes; at least a millisecond, the unit of the timeouts.
    port->interval_ms_ = std::max<DWORD>(1, ceil_ms(port->character_time_ * 3 / 2));
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD; // take what waits, until a read sets its own
    timeouts.WriteTotalTimeoutMultiplier = ceil_ms(port->character_time_);
    timeouts.WriteTotalTimeoutConstant = write_timeout_ms;
    if (!SetCommTimeouts(handle, &timeouts)) {
        result.error = EINVAL;
        return result;
    }
    port->saved_->current = timeouts;
    // What came before the panel opened the port belongs to no request of its.
    PurgeComm(handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    DWORD line_errors = 0;
    ClearCommError(handle, &line_errors, nullptr);
    // The system's timer ticks every 15.6 ms unless a program asks for 1 ms: the timeouts of a read, and
    // so the end of every answer, would wait for the next tick.
    port->timer_raised_ = timeBeginPeriod(1) == TIMERR_NOERROR;
    if (rs485.enabled) {
        port->rs485_state_ = Rs485State::unsupported;
        port->rs485_error_ = ENOTTY;
    }
    result.transport = std::move(port);
    return result;
}

SerialPortWindows::~SerialPortWindows() {
    const HANDLE handle = as_handle(handle_);
    if (handle != INVALID_HANDLE_VALUE) {
        if (saved_) {
            SetCommTimeouts(handle, &saved_->timeouts);
            SetCommState(handle, &saved_->state);
        }
        CloseHandle(handle);
    }
    if (timer_raised_)
        timeEndPeriod(1);
}

bool SerialPortWindows::set_read_timeouts(unsigned long constant_ms) {
    COMMTIMEOUTS timeouts = saved_->current;
    if (constant_ms == 0) {
        timeouts.ReadIntervalTimeout = MAXDWORD; // with no total timeout: return at once with what waits
        timeouts.ReadTotalTimeoutConstant = 0;
    } else {
        // Not the "return at the first byte" idiom (MAXDWORD interval and multiplier): Wine waits out its
        // whole constant. An interval ends the read as the answer ends, on Wine and Windows alike.
        timeouts.ReadIntervalTimeout = interval_ms_;
        timeouts.ReadTotalTimeoutConstant = constant_ms;
    }
    timeouts.ReadTotalTimeoutMultiplier = 0;
    if (timeouts.ReadIntervalTimeout == saved_->current.ReadIntervalTimeout &&
        timeouts.ReadTotalTimeoutConstant == saved_->current.ReadTotalTimeoutConstant &&
        timeouts.ReadTotalTimeoutMultiplier == saved_->current.ReadTotalTimeoutMultiplier)
        return true;
    if (!SetCommTimeouts(as_handle(handle_), &timeouts)) {
        error_ = io_error_errno(GetLastError());
        return false;
    }
    saved_->current = timeouts;
    return true;
}

bool SerialPortWindows::write(const LineBytes &frame) {
    if (error_ != 0)
        return false;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        DWORD written = 0;
        if (!WriteFile(as_handle(handle_), frame.data() + sent, static_cast<DWORD>(frame.size() - sent), &written,
                       nullptr)) {
            error_ = io_error_errno(GetLastError());
            return false;
        }
        if (written == 0) { // the write timed out
            error_ = EIO;
            return false;
        }
        sent += written;
    }
    return true;
}

bool SerialPortWindows::queued(unsigned long &bytes) {
    COMSTAT status{};
    DWORD line_errors = 0;
    if (!ClearCommError(as_handle(handle_), &line_errors, &status)) {
        error_ = io_error_errno(GetLastError());
        return false;
    }
    bytes = status.cbInQue;
    return true;
}

ReadStatus SerialPortWindows::read(LineBytes &into, Clock::time_point deadline) {
    if (error_ != 0)
        return ReadStatus::gone;
    const std::size_t before = into.size();
    std::uint8_t buffer[512];
    for (;;) {
        const bool waiting = into.size() == before;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        // Whole milliseconds are waited in ReadFile, a slice at a time; the last part of one, below the
        // timeouts' unit, by looking at the input queue without sleeping.
        DWORD wait_ms = 0;
        if (waiting && left >= std::chrono::milliseconds(1))
            wait_ms = static_cast<DWORD>(std::min<std::int64_t>(left.count() / 1000, read_slice_ms));
        if (waiting && wait_ms == 0) {
            unsigned long bytes = 0;
            while (queued(bytes) && bytes == 0 && Clock::now() < deadline) {
            }
            if (error_ != 0)
                return ReadStatus::gone;
            if (bytes == 0)
                return ReadStatus::timed_out;
        }
        if (!set_read_timeouts(wait_ms))
            return into.size() > before ? ReadStatus::bytes : ReadStatus::gone;
        DWORD got = 0;
        if (!ReadFile(as_handle(handle_), buffer, sizeof buffer, &got, nullptr)) {
            // A pulled USB adapter gives ERROR_DEVICE_REMOVED or ERROR_OPERATION_ABORTED: the port is gone.
            error_ = io_error_errno(GetLastError());
            return into.size() > before ? ReadStatus::bytes : ReadStatus::gone;
        }
        into.insert(into.end(), buffer, buffer + got);
        if (got == sizeof buffer)
            continue; // more may wait: take it without waiting
        if (into.size() > before)
            return ReadStatus::bytes;
        // Under Wine a port whose other side has gone (a pseudo-terminal closed) reads as a quiet line;
        // only the line's state says it is gone (ERROR_NOT_READY).
        unsigned long bytes = 0;
        if (!queued(bytes))
            return ReadStatus::gone;
        if (Clock::now() >= deadline)
            return ReadStatus::timed_out;
    }
}

} // namespace tonalit
