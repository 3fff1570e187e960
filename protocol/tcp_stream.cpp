#include "tcp_stream.h"

#include "descriptor_write.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tonalit {

TcpStream::TcpStream(int socket) : socket_(socket) {}

TcpStream::~TcpStream() {
    if (socket_ >= 0)
        ::close(socket_);
}

bool TcpStream::write(const LineBytes &frame) {
    error_ =
        write_whole(socket_, frame.data(), frame.size(), EPIPE, [](int fd, const std::uint8_t *at, std::size_t left) {
            return ::send(fd, at, left, MSG_NOSIGNAL);
        });
    return error_ == 0;
}

ReadStatus TcpStream::read(LineBytes &into, Clock::time_point deadline) {
    if (error_ != 0)
        return ReadStatus::gone;
    pollfd pfd{socket_, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left + 1, 0, 60000)));
    if (ready < 0)
        return errno == EINTR ? ReadStatus::timed_out : (error_ = errno, ReadStatus::gone);
    if (ready == 0)
        return ReadStatus::timed_out;
    std::uint8_t buffer[512];
    const std::size_t before = into.size();
    for (;;) {
        const ssize_t n = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        // The server closed the connection, or it failed.
        if (into.size() == before) {
            error_ = n < 0 ? errno : ECONNRESET;
            return ReadStatus::gone;
        }
        break;
    }
    return into.size() > before ? ReadStatus::bytes : ReadStatus::timed_out;
}

} // namespace tonalit
