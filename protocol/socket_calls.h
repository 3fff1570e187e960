#pragma once
// The few socket calls the TCP lines make (a gateway's connection, RTU over TCP), the same on every platform:
// a socket is an int, as libmodbus keeps it, and every error is a POSIX errno value, Windows' own codes mapped
// onto them. socket_calls_posix.cpp and socket_calls_windows.cpp give them; socket_calls.cpp what is made of
// the others.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonalit {

// One address a host name resolved to, with the gateway's port in it.
struct HostAddress {
    std::array<unsigned char, 128> address{}; // the system's socket address, as large as its sockaddr_storage
    std::size_t size = 0;                     // its bytes in use
    int family = 0;
};

namespace socket_calls {

// The host's addresses for a TCP port (getaddrinfo); with numeric_only a host written as numbers only, which
// asks no server. nullopt when it does not resolve.
std::optional<std::vector<HostAddress>> tcp_addresses(const std::string &host, int port, bool numeric_only);
// A non-blocking TCP socket of the address's family, or -1 with error set.
int open_stream(const HostAddress &address, int &error);
// Starts the connect: 0 when connected, EINPROGRESS while it goes on, or the error.
int start_connect(int socket, const HostAddress &address);
// Waits up to timeout_ms for the socket to be readable (writable when for_writing; a connect that ended
// either way is writable): 1 ready, 0 not yet, -1 with error set (EINTR for a signal).
int wait(int socket, bool for_writing, int timeout_ms, int &error);
// The error a connect ended with; 0 when it connected.
int connect_error(int socket);
// As the library's own connect sets a socket up: requests are small and each waits for its answer, so they
// go at once, and over IPv4 with the low-delay type of service.
void set_low_delay(int socket, int family);
// Without blocking or a signal for a closed peer: the bytes moved, -1 with error set (EAGAIN when none could
// be moved now); receive gives 0 when the peer closed the connection.
long send_some(int socket, const std::uint8_t *bytes, std::size_t size, int &error);
long receive_some(int socket, std::uint8_t *into, std::size_t size, int &error);
// A second socket of the same connection, closed on its own, or -1 with error set.
int duplicate(int socket, int &error);
void close(int socket);

// What the simulated device's servers add: listeners on 127.0.0.1, a connected pair, one wait on several
// sockets. Every socket made here is non-blocking and is not inherited by the programs this one starts.

// A TCP listener on 127.0.0.1 at the port (0: a free one the system picks), or -1 with error set.
int listen_loopback(int port, int backlog, int &error);
// The port the socket is bound to, and the port of its peer; 0 when it cannot be read.
int local_port(int socket);
int peer_port(int socket);
// The next connection waiting on the listener, its small writes sent at once; -1 with error set (EAGAIN when
// none waits).
int accept(int listener, int &error);
// Two connected stream sockets, what one sends the other receives; false with error set.
bool connected_pair(int (&ends)[2], int &error);
// Waits up to timeout_ms (negative: no limit) until one of count (at least one) sockets has bytes, a closed
// peer or an error, as ready[i] then says: the number ready, 0 on time-out, -1 with error set (EINTR for a
// signal). On Linux any descriptor may be waited on.
int wait_readable(const int *sockets, bool *ready, std::size_t count, int timeout_ms, int &error);

} // namespace socket_calls
} // namespace tonalit
