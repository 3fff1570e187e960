#pragma once
// Writing a whole frame to a non-blocking port or socket: the line's transports share it.

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tonalit {

// Writes all the bytes through put(at, left, error), which returns the bytes it wrote or -1 with error set
// (a POSIX errno value), and waits through wait_room() (true: there is room now) when put says EAGAIN.
// Returns 0, or the error; a put that writes nothing gives closed_error.
template <typename Put, typename WaitRoom>
int write_whole(const std::uint8_t *bytes, std::size_t size, int closed_error, Put put, WaitRoom wait_room) {
    std::size_t sent = 0;
    while (sent < size) {
        int error = 0;
        const long n = put(bytes + sent, size - sent, error);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK) && wait_room())
            continue;
        return n < 0 ? error : closed_error;
    }
    return 0;
}

} // namespace tonalit
