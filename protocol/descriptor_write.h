#pragma once
// Writing a whole frame to a non-blocking POSIX descriptor (a serial port or a socket): the line's transports
// share it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <sys/types.h>

namespace tonalit {

// Writes all the bytes through put (write(2), or send(2) with its flags), waiting up to a second for room when
// the descriptor is full. Returns 0, or the system error; a put that writes nothing gives closed_error.
template <typename Put>
int write_whole(int fd, const std::uint8_t *bytes, std::size_t size, int closed_error, Put put) {
    std::size_t sent = 0;
    while (sent < size) {
        const ssize_t n = put(fd, bytes + sent, size - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd{fd, POLLOUT, 0};
            if (::poll(&pfd, 1, 1000) > 0 && (pfd.revents & POLLOUT) != 0)
                continue;
        }
        return n < 0 ? errno : closed_error;
    }
    return 0;
}

} // namespace tonalit
