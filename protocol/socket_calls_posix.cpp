// The socket calls on Linux: the BSD sockets as they are (see socket_calls.h).
#include "socket_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tonalit::socket_calls {

static_assert(sizeof(sockaddr_storage) <= sizeof(HostAddress::address), "a socket address fits a host address");

std::optional<std::vector<HostAddress>> tcp_addresses(const std::string &host, int port, bool numeric_only) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numeric_only ? AI_NUMERICHOST : 0;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr)
        return std::nullopt;
    std::vector<HostAddress> addresses;
    for (const addrinfo *entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addrlen > sizeof(HostAddress::address))
            continue;
        HostAddress address;
        std::memcpy(address.address.data(), entry->ai_addr, entry->ai_addrlen);
        address.size = entry->ai_addrlen;
        address.family = entry->ai_family;
        addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    return addresses;
}

int open_stream(const HostAddress &address, int &error) {
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    error = fd < 0 ? errno : 0;
    return fd;
}

int start_connect(int socket, const HostAddress &address) {
    sockaddr_storage target{};
    std::memcpy(&target, address.address.data(), std::min(address.size, sizeof target));
    if (::connect(socket, reinterpret_cast<const sockaddr *>(&target), static_cast<socklen_t>(address.size)) != 0)
        return errno;
    return 0;
}

int wait(int socket, bool for_writing, int timeout_ms, int &error) {
    pollfd pfd{socket, static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    error = ready < 0 ? errno : 0;
    return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}

int connect_error(int socket) {
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return errno;
    return error;
}

void set_low_delay(int socket, int family) {
    const int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (family == AF_INET) {
        const int low_delay = IPTOS_LOWDELAY;
        ::setsockopt(socket, IPPROTO_IP, IP_TOS, &low_delay, sizeof low_delay);
    }
}

long send_some(int socket, const std::uint8_t *bytes, std::size_t size, int &error) {
    const ssize_t n = ::send(socket, bytes, size, MSG_NOSIGNAL); // the socket does not block
    error = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

long receive_some(int socket, std::uint8_t *into, std::size_t size, int &error) {
    const ssize_t n = ::recv(socket, into, size, MSG_DONTWAIT);
    error = n < 0 ? errno : 0;
    return static_cast<long>(n);
}

int duplicate(int socket, int &error) {
    const int copy = ::dup(socket);
    error = copy < 0 ? errno : 0;
    return copy;
}

void close(int socket) { ::close(socket); }

int listen_loopback(int port, int backlog, int &error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    error = 0;
    return fd;
}

int local_port(int socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int peer_port(int socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int accept(int listener, int &error) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    error = fd < 0 ? (errno == EWOULDBLOCK ? EAGAIN : errno) : 0;
    if (fd >= 0) {
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return fd;
}

int wait_readable(const int *sockets, bool *ready, std::size_t count, int timeout_ms, int &error) {
    std::vector<pollfd> entries(count);
    for (std::size_t i = 0; i < count; ++i)
        entries[i] = {sockets[i], POLLIN, 0};
    const int found = ::poll(entries.data(), entries.size(), timeout_ms);
    error = found < 0 ? errno : 0;
    for (std::size_t i = 0; i < count; ++i)
        ready[i] = found > 0 && entries[i].revents != 0;
    return found < 0 ? -1 : found;
}

} // namespace tonalit::socket_calls
