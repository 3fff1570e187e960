#include "rs485_mode.h"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>

namespace tonalit {

namespace {

Rs485State failed(int error) { return error == ENOTTY || error == EINVAL ? Rs485State::unsupported : Rs485State::refused; }

} // namespace

Rs485State Rs485Mode::apply(int fd, const Rs485Settings &settings) {
    fd_ = -1;
    error_ = 0;
    if (!settings.enabled)
        return Rs485State::off;
    serial_rs485 saved{};
    if (ioctl(fd, TIOCGRS485, &saved) != 0) {
        error_ = errno;
        return failed(error_);
    }
    serial_rs485 wanted = saved;
    wanted.flags |= SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    wanted.flags &= ~static_cast<__u32>(SER_RS485_RTS_AFTER_SEND);
    wanted.delay_rts_before_send = static_cast<__u32>(std::clamp(settings.delay_before_ms, 0, rs485_delay_max_ms));
    wanted.delay_rts_after_send = static_cast<__u32>(std::clamp(settings.delay_after_ms, 0, rs485_delay_max_ms));
    if (ioctl(fd, TIOCSRS485, &wanted) != 0) {
        error_ = errno;
        return failed(error_);
    }
    fd_ = fd;
    saved_ = saved;
    return Rs485State::on;
}

void Rs485Mode::restore() {
    if (fd_ < 0)
        return;
    ioctl(fd_, TIOCSRS485, &saved_);
    fd_ = -1;
}

} // namespace tonalit
