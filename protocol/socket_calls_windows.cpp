// The socket calls on Windows: Winsock 2, started once for the process, with its WSA codes mapped onto the
// POSIX errno values the rest of the program knows (see socket_calls.h).
#include "socket_calls.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tonalit::socket_calls {

static_assert(sizeof(sockaddr_storage) <= sizeof(HostAddress::address), "a socket address fits a host address");

namespace {

// Winsock is started on the first socket call and stays up until the process ends.
bool started() {
    static const bool ok = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ok;
}

int errno_from(int wsa_error) {
    switch (wsa_error) {
    case WSAEWOULDBLOCK:
        return EAGAIN;
    case WSAEINPROGRESS:
    case WSAEALREADY:
        return EINPROGRESS;
    case WSAEINTR:
        return EINTR;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    case WSAEHOSTUNREACH:
    case WSAEHOSTDOWN:
        return EHOSTUNREACH;
    case WSAENETUNREACH:
    case WSAENETDOWN:
        return ENETUNREACH;
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
        return ECONNRESET;
    case WSAESHUTDOWN:
    case WSAENOTCONN:
        return EPIPE;
    case WSAEACCES:
        return EACCES;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAEMFILE:
    case WSAENOBUFS:
        return ENOBUFS;
    default:
        return EIO;
    }
}

int last_error() { return errno_from(WSAGetLastError()); }

SOCKET as_socket(int socket) { return static_cast<SOCKET>(socket); }

// A socket made or taken here: non-blocking and kept from child processes; -1 with error set when it cannot be.
int prepared(SOCKET s, int &error) {
    u_long non_blocking = 1;
    if (s == INVALID_SOCKET || ::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        error = last_error();
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return -1;
    }
    // An accepted socket has no flag at its making that keeps it from children.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    error = 0;
    return static_cast<int>(s);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(port));
    return address;
}

} // namespace

std::optional<std::vector<HostAddress>> tcp_addresses(const std::string &host, int port, bool numeric_only) {
    if (!started())
        return std::nullopt;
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
    if (!started()) {
        error = ENETDOWN;
        return -1;
    }
    // Not inherited by the programs this one starts, as SOCK_CLOEXEC on Linux.
    return prepared(WSASocketW(address.family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT),
                    error);
}

int start_connect(int socket, const HostAddress &address) {
    sockaddr_storage target{};
    std::memcpy(&target, address.address.data(), std::min(address.size, sizeof target));
    if (::connect(as_socket(socket), reinterpret_cast<const sockaddr *>(&target), static_cast<int>(address.size)) !=
        0) {
        // A non-blocking connect in progress is "would block" here.
        const int error = last_error();
        return error == EAGAIN ? EINPROGRESS : error;
    }
    return 0;
}

int wait(int socket, bool for_writing, int timeout_ms, int &error) {
    WSAPOLLFD pfd{};
    pfd.fd = as_socket(socket);
    pfd.events = for_writing ? POLLWRNORM : POLLRDNORM;
    const int ready = ::WSAPoll(&pfd, 1, timeout_ms);
    error = ready < 0 ? last_error() : 0;
    return ready < 0 ? -1 : ready > 0 ? 1 : 0;
}

int connect_error(int socket) {
    int error = 0;
    int size = sizeof error;
    if (::getsockopt(as_socket(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &size) != 0)
        return last_error();
    return error == 0 ? 0 : errno_from(error);
}

void set_low_delay(int socket, int) {
    // Windows takes no type of service from a program: only the delay of small writes is turned off.
    const BOOL on = TRUE;
    ::setsockopt(as_socket(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

long send_some(int socket, const std::uint8_t *bytes, std::size_t size, int &error) {
    const int n = ::send(as_socket(socket), reinterpret_cast<const char *>(bytes),
                         static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    error = n < 0 ? last_error() : 0;
    return n;
}

long receive_some(int socket, std::uint8_t *into, std::size_t size, int &error) {
    const int n = ::recv(as_socket(socket), reinterpret_cast<char *>(into),
                         static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
    error = n < 0 ? last_error() : 0;
    return n;
}

int duplicate(int socket, int &error) {
    WSAPROTOCOL_INFOW info{};
    if (WSADuplicateSocketW(as_socket(socket), GetCurrentProcessId(), &info) != 0) {
        error = last_error();
        return -1;
    }
    return prepared(
        WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0, WSA_FLAG_NO_HANDLE_INHERIT),
        error);
}

void close(int socket) { ::closesocket(as_socket(socket)); }

int listen_loopback(int port, int backlog, int &error) {
    HostAddress ipv4;
    ipv4.family = AF_INET;
    const int listener = open_stream(ipv4, error);
    if (listener < 0)
        return -1;
    // Winsock's SO_REUSEADDR would let another program take the port too; this keeps it ours alone.
    const BOOL on = TRUE;
    ::setsockopt(as_socket(listener), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
    const sockaddr_in address = loopback(port);
    if (::bind(as_socket(listener), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(as_socket(listener), backlog) != 0) {
        error = last_error();
        close(listener);
        return -1;
    }
    return listener;
}

int local_port(int socket) {
    sockaddr_in address{};
    int size = sizeof address;
    if (::getsockname(as_socket(socket), reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int peer_port(int socket) {
    sockaddr_in address{};
    int size = sizeof address;
    if (::getpeername(as_socket(socket), reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

int accept(int listener, int &error) {
    const int taken = prepared(::accept(as_socket(listener), nullptr, nullptr), error);
    if (taken >= 0)
        set_low_delay(taken, AF_INET);
    return taken;
}

int wait_readable(const int *sockets, bool *ready, std::size_t count, int timeout_ms, int &error) {
    std::vector<WSAPOLLFD> entries(count);
    for (std::size_t i = 0; i < count; ++i) {
        entries[i].fd = as_socket(sockets[i]);
        entries[i].events = POLLRDNORM;
    }
    const int found = ::WSAPoll(entries.data(), static_cast<ULONG>(entries.size()), timeout_ms);
    error = found < 0 ? last_error() : 0;
    for (std::size_t i = 0; i < count; ++i)
        ready[i] = found > 0 && entries[i].revents != 0;
    return found < 0 ? -1 : found;
}

} // namespace tonalit::socket_calls
