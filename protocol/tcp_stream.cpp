#include "tcp_stream.h"

#include "descriptor_write.h"
#include "socket_calls.h"

#include <algorithm>
#include <cerrno>

namespace tonalit {

TcpStream::TcpStream(int socket) : socket_(socket) {}

TcpStream::~TcpStream() {
    if (socket_ >= 0)
        socket_calls::close(socket_);
}

bool TcpStream::write(const LineBytes &frame) {
    const int socket = socket_;
    error_ = write_whole(
        frame.data(), frame.size(), EPIPE,
        [socket](const std::uint8_t *at, std::size_t left, int &error) {
            return socket_calls::send_some(socket, at, left, error);
        },
        // Up to a second for room: a server that takes no bytes for that long is gone.
        [socket] {
            int error = 0;
            return socket_calls::wait(socket, true, 1000, error) > 0;
        });
    return error_ == 0;
}

ReadStatus TcpStream::read(LineBytes &into, Clock::time_point deadline) {
    if (error_ != 0)
        return ReadStatus::gone;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int error = 0;
    const int ready =
        socket_calls::wait(socket_, false, static_cast<int>(std::clamp<long long>(left + 1, 0, 60000)), error);
    if (ready < 0)
        return error == EINTR ? ReadStatus::timed_out : (error_ = error, ReadStatus::gone);
    if (ready == 0)
        return ReadStatus::timed_out;
    std::uint8_t buffer[512];
    const std::size_t before = into.size();
    for (;;) {
        const long n = socket_calls::receive_some(socket_, buffer, sizeof buffer, error);
        if (n > 0) {
            into.insert(into.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))
            break;
        // The server closed the connection, or it failed.
        if (into.size() == before) {
            error_ = n < 0 ? error : ECONNRESET;
            return ReadStatus::gone;
        }
        break;
    }
    return into.size() > before ? ReadStatus::bytes : ReadStatus::timed_out;
}

} // namespace tonalit
