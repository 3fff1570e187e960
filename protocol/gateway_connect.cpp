#include "gateway_connect.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tonalit {

namespace {

// One connection attempt; returns 0 with fd set, or the system error.
int connect_one(const addrinfo &address, std::chrono::milliseconds timeout, int &fd) {
    fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0)
        return errno;
    int error = 0;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            pollfd pfd{fd, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0)
                error = errno;
            else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    if (error != 0) {
        ::close(fd);
        fd = -1;
        return error;
    }
    // Requests are small and each waits for its answer: send them at once.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return 0;
}

} // namespace

GatewayConnection connect_gateway(const GatewayAddress &gateway, std::chrono::milliseconds timeout) {
    GatewayConnection connection;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(gateway.host.c_str(), std::to_string(gateway.port).c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        connection.error = open_error_host_unknown;
        return connection;
    }
    for (const addrinfo *address = found; address != nullptr; address = address->ai_next) {
        connection.error = connect_one(*address, timeout, connection.fd);
        if (connection.error == 0)
            break;
    }
    ::freeaddrinfo(found);
    return connection;
}

} // namespace tonalit
