#include "idle_gateway.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace tonalit::sim {

namespace {

[[noreturn]] void throw_system(int error, const char *what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

IdleGateway::IdleGateway(Queue queue) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw_system(errno, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // A backlog of 0 holds one completed connection; the filler takes it, and the system drops the
    // connection requests that follow.
    if (::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) != 0 ||
        ::listen(fd_, queue == Queue::full ? 0 : 16) != 0) {
        const int error = errno;
        ::close(fd_);
        throw_system(error, "listen");
    }
    port_ = ntohs(address.sin_port);
    if (queue == Queue::room)
        return;
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int error = 0;
    if (filler_ < 0)
        error = errno;
    else if (::connect(filler_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 && errno != EINPROGRESS)
        error = errno;
    else {
        pollfd pfd{filler_, POLLOUT, 0};
        socklen_t length = sizeof error;
        if (::poll(&pfd, 1, 2000) != 1)
            error = ETIMEDOUT;
        else if (::getsockopt(filler_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
    }
    if (error != 0) {
        if (filler_ >= 0)
            ::close(filler_);
        ::close(fd_);
        throw_system(error, "fill the queue");
    }
}

IdleGateway::~IdleGateway() {
    if (filler_ >= 0)
        ::close(filler_);
    ::close(fd_);
}

std::string IdleGateway::port_name() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

int IdleGateway::take_connections() {
    int count = 0;
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count)
        ::close(fd);
    return count;
}

} // namespace tonalit::sim
