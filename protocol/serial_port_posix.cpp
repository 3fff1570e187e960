#include "serial_port_posix.h"

#include "descriptor_write.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace tonalit {

namespace {

using Clock = Transport::Clock;

constexpr int bits_per_character = 10; // 8N1: a start bit, eight data bits, a stop bit

// The terminal's constant for a speed of line_speeds.
speed_t terminal_speed(int speed) {
    switch (speed) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    default:
        return B9600;
    }
}

Rs485State rs485_failed(int error) {
    return error == ENOTTY || error == EINVAL ? Rs485State::unsupported : Rs485State::refused;
}

// Waits for the descriptor until the deadline, to the microsecond: POLLIN, or an error or hang-up (false
// with gone set), or nothing (false).
bool readable_by(int fd, Clock::time_point deadline, bool &gone) {
    pollfd pfd{fd, POLLIN, 0};
    for (;;) {
        const auto left = deadline - Clock::now();
        const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        const int ready = ppoll(&pfd, 1, &ts, nullptr);
        if (ready > 0) {
            if ((pfd.revents & POLLIN) != 0)
                return true;
            gone = (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
            return false;
        }
        if (ready == 0)
            return false;
        if (errno != EINTR) {
            gone = true;
            return false;
        }
    }
}

// A sleep ends tens of microseconds late (more on a virtual machine), and at 115200 bit/s a request takes
// about 2 ms with its silence: a wait sleeps to this much before its deadline and looks at the line without
// sleeping for the rest.
constexpr auto precise_end = std::chrono::microseconds(100);

} // namespace

struct SerialPortPosix::Saved {
    termios terminal{};
    bool rs485_set = false;
    serial_rs485 rs485{};
};

LineOpen open_serial_port(const std::string &path, int speed, const Rs485Settings &rs485) {
    return SerialPortPosix::open(path, speed, rs485);
}

LineOpen SerialPortPosix::open(const std::string &path, int speed, const Rs485Settings &rs485) {
    LineOpen result;
    auto port = std::make_unique<SerialPortPosix>();
    // Locked before the line is set up, so that a port in another program's hands keeps its settings.
    if (const int error = port->hold_.lock(path); error != 0) {
        result.error = error;
        return result;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        result.error = errno;
        return result;
    }
    port->fd_ = fd;
    auto saved = std::make_unique<Saved>();
    if (::tcgetattr(fd, &saved->terminal) != 0) {
        result.error = errno;
        return result;
    }
    port->saved_ = std::move(saved); // given back from now on
    termios raw{};
    raw.c_cflag = CS8 | CREAD | CLOCAL;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    const int bits = serial_line_speed(speed);
    const speed_t line_speed = terminal_speed(bits);
    if (::cfsetispeed(&raw, line_speed) != 0 || ::cfsetospeed(&raw, line_speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &raw) != 0) {
        result.error = errno;
        return result;
    }
    ::tcflush(fd, TCIOFLUSH);
    port->character_time_ = std::chrono::microseconds(bits_per_character * 1000000LL / bits);
    // The line's silences are timed to the microsecond on the thread that opens and then reads the port; the
    // default timer slack would add up to 50 µs to each of its waits.
    ::prctl(PR_SET_TIMERSLACK, 1UL);
    port->hold_.hold();
    if (rs485.enabled) {
        serial_rs485 mode{};
        if (::ioctl(fd, TIOCGRS485, &mode) != 0) {
            port->rs485_error_ = errno;
            port->rs485_state_ = rs485_failed(errno);
        } else {
            port->saved_->rs485 = mode;
            mode.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
            mode.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
            mode.delay_rts_before_send = static_cast<__u32>(std::clamp(rs485.delay_before_ms, 0, rs485_delay_max_ms));
            mode.delay_rts_after_send = static_cast<__u32>(std::clamp(rs485.delay_after_ms, 0, rs485_delay_max_ms));
            if (::ioctl(fd, TIOCSRS485, &mode) != 0) {
                port->rs485_error_ = errno;
                port->rs485_state_ = rs485_failed(errno);
            } else {
                port->saved_->rs485_set = true;
                port->rs485_state_ = Rs485State::on;
            }
        }
    }
    port->adapter_latency_ms_ = adapter_latency_timer_ms(path);
    result.transport = std::move(port);
    return result;
}

SerialPortPosix::~SerialPortPosix() {
    if (fd_ >= 0) {
        if (saved_) {
            if (saved_->rs485_set)
                ::ioctl(fd_, TIOCSRS485, &saved_->rs485);
            ::tcsetattr(fd_, TCSANOW, &saved_->terminal);
        }
        ::close(fd_);
    }
    hold_.release(); // after the line's own descriptor: the lock goes last
}

bool SerialPortPosix::write(const LineBytes &frame) {
    const int fd = fd_;
    error_ = write_whole(
        frame.data(), frame.size(), EIO,
        [fd](const std::uint8_t *at, std::size_t left, int &error) {
            const ssize_t n = ::write(fd, at, left);
            error = errno;
            return static_cast<long>(n);
        },
        // Up to a second for room: there is no flow control that could hold the line longer.
        [fd] {
            pollfd pfd{fd, POLLOUT, 0};
            return ::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT) != 0;
        });
    return error_ == 0;
}

ReadStatus SerialPortPosix::read(LineBytes &into, Clock::time_point deadline) {
    if (error_ != 0)
        return ReadStatus::gone;
    bool gone = false;
    bool ready = false;
    if (deadline - Clock::now() > precise_end)
        ready = readable_by(fd_, deadline - precise_end, gone);
    while (!ready && !gone) {
        pollfd pfd{fd_, POLLIN, 0};
        const int n = ::poll(&pfd, 1, 0);
        if (n > 0) {
            ready = (pfd.revents & POLLIN) != 0;
            gone = !ready;
        } else if (n < 0 && errno != EINTR) {
            gone = true;
        }
        if (!ready && Clock::now() >= deadline)
            break;
    }
    if (gone) {
        error_ = EIO;
        return ReadStatus::gone;
    }
    if (!ready)
        return ReadStatus::timed_out;
    std::uint8_t buffer[512];
    const std::size_t before = into.size();
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            if (static_cast<std::size_t>(n) < sizeof buffer)
                break;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // End of file on a terminal or a read error: the port is gone (a pseudo-terminal whose other side
        // closed gives EIO, a pulled USB adapter EIO or ENODEV).
        if (into.size() == before) {
            error_ = n < 0 ? errno : EIO;
            return ReadStatus::gone;
        }
        break;
    }
    return into.size() > before ? ReadStatus::bytes : ReadStatus::timed_out;
}

} // namespace tonalit
