#include "pty_line.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace tonalit::sim {

namespace {

[[noreturn]] void throw_system(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

void set_raw(int fd) {
    termios tios{};
    if (tcgetattr(fd, &tios) == 0) {
        cfmakeraw(&tios);
        tcsetattr(fd, TCSANOW, &tios);
    }
}

// The terminal speed a master's libmodbus sets for a speed in bit/s: speeds it does not know open at 9600.
speed_t terminal_speed(int speed) {
    switch (speed) {
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    default:
        return B9600;
    }
}

std::ptrdiff_t moved(ssize_t n) {
    if (n >= 0)
        return n;
    return errno == EAGAIN || errno == EINTR ? io::again : io::failed;
}

// The slave side as a master holds it.
class TerminalEnd : public LineEnd {
public:
    explicit TerminalEnd(int fd) : fd_(fd) {}
    ~TerminalEnd() override { ::close(fd_); }
    TerminalEnd(const TerminalEnd &) = delete;
    TerminalEnd &operator=(const TerminalEnd &) = delete;

    io::Native handle() const override { return fd_; }
    std::ptrdiff_t read(std::uint8_t *buffer, std::size_t size) override { return moved(::read(fd_, buffer, size)); }
    std::ptrdiff_t write(const std::uint8_t *bytes, std::size_t size) override {
        return moved(::write(fd_, bytes, size));
    }

private:
    int fd_;
};

} // namespace

PtyLine::PtyLine() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0)
        throw_system("posix_openpt");
    if (grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ::close(master_);
        throw_system("grantpt/unlockpt");
    }
    const char *name = ptsname(master_);
    if (name == nullptr) {
        ::close(master_);
        throw_system("ptsname");
    }
    path_ = name;
    set_raw(master_);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        const int error = errno;
        ::close(master_);
        errno = error;
        throw_system(path_.c_str());
    }
    set_raw(slave_);
}

PtyLine::~PtyLine() {
    ::close(slave_);
    ::close(master_);
}

bool PtyLine::terminal_settings(termios &settings) const { return tcgetattr(slave_, &settings) == 0; }

std::unique_ptr<LineEnd> PtyLine::open_master() const {
    const int fd = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw_system(path_.c_str());
    set_raw(fd);
    return std::make_unique<TerminalEnd>(fd);
}

std::ptrdiff_t PtyLine::read(std::uint8_t *buffer, std::size_t size) { return moved(::read(master_, buffer, size)); }

std::ptrdiff_t PtyLine::write(const std::uint8_t *bytes, std::size_t size) {
    return moved(::write(master_, bytes, size));
}

bool PtyLine::at_speed(int speed) const {
    termios tios{};
    return tcgetattr(slave_, &tios) == 0 && cfgetispeed(&tios) == terminal_speed(speed);
}

} // namespace tonalit::sim
