#include "port_hold.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tonalit {

int PortHold::lock(const std::string &device_path) {
    release();
    // A regular file, a folder or a pipe is refused before it is opened; a device node that is not a
    // terminal (/dev/null) once it is. Either is told as the system tells a terminal call on it: ENOTTY.
    struct stat node {};
    if (::stat(device_path.c_str(), &node) == 0 && !S_ISCHR(node.st_mode))
        return ENOTTY;
    const int fd = ::open(device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (::isatty(fd) == 0) {
        ::close(fd);
        return ENOTTY;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        return error;
    }
    fd_ = fd;
    return 0;
}

void PortHold::hold() {
    if (fd_ < 0)
        return;
    exclusive_ = ::ioctl(fd_, TIOCEXCL) == 0;
    serial_struct serial{};
    // ENOTTY or EINVAL: the driver has no serial settings, so there is nothing to ask for.
    if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0) {
        low_latency_ = LowLatency::unsupported;
        return;
    }
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) {
        low_latency_ = LowLatency::already_on;
        return;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    if (::ioctl(fd_, TIOCSSERIAL, &serial) == 0)
        low_latency_ = LowLatency::switched_on;
    else
        low_latency_ = errno == ENOTTY || errno == EINVAL ? LowLatency::unsupported : LowLatency::refused;
}

void PortHold::release() {
    if (fd_ < 0)
        return;
    if (low_latency_ == LowLatency::switched_on) {
        serial_struct serial{};
        if (::ioctl(fd_, TIOCGSERIAL, &serial) == 0) {
            serial.flags &= ~ASYNC_LOW_LATENCY;
            ::ioctl(fd_, TIOCSSERIAL, &serial);
        }
    }
    // The flag belongs to the terminal, not to this descriptor: it would outlive the close while another
    // descriptor keeps the terminal open.
    if (exclusive_)
        ::ioctl(fd_, TIOCNXCL);
    ::close(fd_); // drops the lock
    fd_ = -1;
    exclusive_ = false;
    low_latency_ = LowLatency::unsupported;
}

std::optional<int> adapter_latency_timer_ms(const std::string &device_path, const std::string &sysfs) {
    char resolved[PATH_MAX];
    if (::realpath(device_path.c_str(), resolved) == nullptr)
        return std::nullopt;
    const std::string node = resolved;
    const std::string tty = node.substr(node.rfind('/') + 1);
    if (tty.empty())
        return std::nullopt;
    std::ifstream file(sysfs + "/bus/usb-serial/devices/" + tty + "/latency_timer");
    int ms = -1;
    if (!(file >> ms) || ms < 0)
        return std::nullopt;
    return ms;
}

} // namespace tonalit
