// Winsock's headers come before anything that may bring in windows.h (the thread library does).
#ifdef _WIN32
#include <winsock2.h>

#include <ws2tcpip.h>

#include <windows.h>
#endif

#include "socket_io.h"

#include <cerrno>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tonalit::sim::io {

namespace {

#ifdef _WIN32
using PollEntry = WSAPOLLFD;
constexpr short readable_events = POLLRDNORM;
constexpr short writable_events = POLLWRNORM;

int last_error() { return WSAGetLastError(); }
bool would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }
[[noreturn]] void throw_error(int error, const char *what) {
    throw std::system_error(error, std::system_category(), what);
}
int poll_entries(PollEntry *entries, std::size_t count, int timeout_ms) {
    return WSAPoll(entries, static_cast<ULONG>(count), timeout_ms);
}

// Winsock is started once for the process, before its first socket, and left to the process's end.
void start() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0)
        throw_error(started, "WSAStartup");
}

// A TCP socket as every one made here: non-blocking and kept from child processes.
void prepare(SOCKET socket) {
    u_long on = 1;
    ioctlsocket(socket, FIONBIO, &on);
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

Handle tcp_socket() {
    start();
    const SOCKET made = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (made == INVALID_SOCKET)
        throw_error(last_error(), "socket");
    prepare(made);
    return Handle(made);
}
#else
using PollEntry = pollfd;
constexpr short readable_events = POLLIN;
constexpr short writable_events = POLLOUT;

int last_error() { return errno; }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }
[[noreturn]] void throw_error(int error, const char *what) {
    throw std::system_error(error, std::generic_category(), what);
}
int poll_entries(PollEntry *entries, std::size_t count, int timeout_ms) { return ::poll(entries, count, timeout_ms); }

Handle tcp_socket() {
    const int made = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (made < 0)
        throw_error(last_error(), "socket");
    return Handle(made);
}
#endif

void no_delay(Native socket) {
    const int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on);
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

} // namespace

void Handle::close() {
    if (native_ == invalid)
        return;
#ifdef _WIN32
    ::closesocket(native_);
#else
    ::close(native_);
#endif
    native_ = invalid;
}

Handle listen_loopback(int port, int backlog) {
    Handle listener = tcp_socket();
    const int on = 1;
#ifdef _WIN32
    // Winsock's SO_REUSEADDR would let another program take the port too; this keeps it ours alone.
    setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on), sizeof on);
#else
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    const sockaddr_in address = loopback(port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), backlog) != 0)
        throw_error(last_error(), "listen on 127.0.0.1");
    return listener;
}

int local_port(Native socket) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

Handle accept(Native listener) {
#ifdef _WIN32
    const SOCKET taken = ::accept(listener, nullptr, nullptr);
    if (taken == INVALID_SOCKET)
        return Handle();
    prepare(taken);
#else
    const int taken = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (taken < 0)
        return Handle();
#endif
    no_delay(taken);
    return Handle(taken);
}

std::pair<Handle, Handle> connected_pair() {
#ifdef _WIN32
    // Winsock has no socketpair: a listener on 127.0.0.1 takes the one connection whose far end is ours.
    Handle listener = listen_loopback(0, 1);
    Handle near_end = tcp_socket();
    const sockaddr_in address = loopback(local_port(listener.get()));
    if (::connect(near_end.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 &&
        last_error() != WSAEWOULDBLOCK)
        throw_error(last_error(), "connect to 127.0.0.1");
    for (int tries = 0; tries < 50; ++tries) {
        Watched watched{listener.get()};
        if (wait_readable(&watched, 1, 100) < 0)
            break;
        Handle far_end = accept(listener.get());
        if (!far_end.valid())
            continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        if (::getpeername(far_end.get(), reinterpret_cast<sockaddr *>(&peer), &size) == 0 &&
            ntohs(peer.sin_port) == local_port(near_end.get())) {
            if (!wait_writable(near_end.get(), 5000))
                break;
            no_delay(near_end.get());
            return {std::move(near_end), std::move(far_end)};
        }
    }
    throw_error(WSAETIMEDOUT, "connect to 127.0.0.1");
#else
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        throw_error(last_error(), "socketpair");
    return {Handle(ends[0]), Handle(ends[1])};
#endif
}

std::ptrdiff_t receive(Native socket, std::uint8_t *buffer, std::size_t size) {
#ifdef _WIN32
    const int n = ::recv(socket, reinterpret_cast<char *>(buffer), static_cast<int>(size), 0);
#else
    const ssize_t n = ::recv(socket, buffer, size, MSG_DONTWAIT);
#endif
    if (n >= 0)
        return n;
    return would_block(last_error()) ? again : failed;
}

std::ptrdiff_t send(Native socket, const std::uint8_t *bytes, std::size_t size) {
#ifdef _WIN32
    const int n = ::send(socket, reinterpret_cast<const char *>(bytes), static_cast<int>(size), 0);
#else
    const ssize_t n = ::send(socket, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
    if (n >= 0)
        return n;
    return would_block(last_error()) ? again : failed;
}

bool send_all(Native socket, const std::uint8_t *bytes, std::size_t size, std::chrono::milliseconds room_wait) {
    std::size_t done = 0;
    while (done < size) {
        const std::ptrdiff_t n = send(socket, bytes + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == failed || !wait_writable(socket, static_cast<int>(room_wait.count())))
            return false;
    }
    return true;
}

int wait_readable(Watched *watched, std::size_t count, int timeout_ms) {
    std::vector<PollEntry> entries;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < count; ++i) {
        watched[i].ready = false;
        if (watched[i].handle == invalid)
            continue;
        PollEntry entry{};
        entry.fd = watched[i].handle;
        entry.events = readable_events;
        entries.push_back(entry);
        at.push_back(i);
    }
    if (entries.empty()) {
        // Nothing to watch: a plain wait, as poll with no descriptors is.
        if (timeout_ms > 0) {
#ifdef _WIN32
            Sleep(static_cast<DWORD>(timeout_ms));
#else
            ::poll(nullptr, 0, timeout_ms);
#endif
        }
        return 0;
    }
    const int ready = poll_entries(entries.data(), entries.size(), timeout_ms);
    if (ready < 0)
        return would_block(last_error()) ? 0 : -1;
    for (std::size_t k = 0; k < entries.size(); ++k)
        watched[at[k]].ready = entries[k].revents != 0;
    return ready;
}

bool wait_writable(Native handle, int timeout_ms) {
    PollEntry entry{};
    entry.fd = handle;
    entry.events = writable_events;
    return poll_entries(&entry, 1, timeout_ms) > 0 && (entry.revents & writable_events) != 0;
}

Waker::Waker() {
    auto [read_end, write_end] = connected_pair();
    read_end_ = std::move(read_end);
    write_end_ = std::move(write_end);
}

void Waker::wake() {
    const std::uint8_t one = 1;
    // A full pipe already wakes the waiter: the byte not sent is not missed.
    send(write_end_.get(), &one, 1);
}

void Waker::drain() {
    std::uint8_t buffer[64];
    while (receive(read_end_.get(), buffer, sizeof buffer) > 0) {
    }
}

} // namespace tonalit::sim::io
