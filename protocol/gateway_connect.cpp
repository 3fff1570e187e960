#include "gateway_connect.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tonalit {

static_assert(sizeof(sockaddr_storage) <= sizeof(HostAddress::address), "a socket address fits a host address");

namespace {

// How often a look-up or a connect in progress asks the gate.
constexpr std::chrono::milliseconds gateway_gate_step{20};

bool gate_open(const ConnectGate &gate) { return !gate || gate(); }

// getaddrinfo's answer for a TCP port, with the given flags; nullopt when it fails.
std::optional<std::vector<HostAddress>> tcp_addresses(const std::string &host, int port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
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

// A look-up on a thread of its own. The thread holds its share of this, so the connect may leave at any
// time: the result of a look-up left behind is freed when the thread ends.
struct Lookup {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::vector<HostAddress> addresses;
};

// The host's addresses; empty when the name does not resolve, nullopt when the gate closed first.
std::optional<std::vector<HostAddress>> look_up(const std::string &host, int port, const ConnectGate &gate,
                                                const HostResolver &resolve) {
    // An address written as numbers asks no server, so it is taken here at once.
    if (std::optional<std::vector<HostAddress>> numeric = tcp_addresses(host, port, AI_NUMERICHOST))
        return numeric;
    const auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, resolve, host, port] {
        std::vector<HostAddress> addresses = resolve(host, port);
        const std::lock_guard<std::mutex> lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->done = true;
        lookup->changed.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lock(lookup->mutex);
    while (!lookup->done) {
        if (!gate_open(gate))
            return std::nullopt;
        lookup->changed.wait_for(lock, gateway_gate_step);
    }
    return std::move(lookup->addresses);
}

// Waits for a connect in progress to end, in short steps that ask the gate; returns its error (0: connected).
int connect_ended(int fd, std::chrono::milliseconds timeout, const ConnectGate &gate) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + timeout;
    pollfd pfd{fd, POLLOUT, 0};
    for (;;) {
        if (!gate_open(gate))
            return ECANCELED;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min(left, gateway_gate_step).count()));
        if (ready < 0)
            return errno; // EINTR too: a signal (the command line's Ctrl+C) ends the connect at once
        if (ready > 0) {
            int error = 0;
            socklen_t size = sizeof error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                return errno;
            return error;
        }
    }
}

// One connection attempt; returns 0 with fd set, or the error.
int connect_one(const HostAddress &address, std::chrono::milliseconds timeout, const ConnectGate &gate, int &fd) {
    fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int error = 0;
    sockaddr_storage target{};
    std::memcpy(&target, address.address.data(), std::min(address.size, sizeof target));
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&target), static_cast<socklen_t>(address.size)) != 0) {
        error = errno;
        if (error == EINPROGRESS)
            error = connect_ended(fd, timeout, gate);
    }
    if (error != 0) {
        ::close(fd);
        fd = -1;
        return error;
    }
    // As the library's own connect sets them up: requests are small and each waits for its answer, so they
    // go at once, and over IPv4 with the low-delay type of service.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (address.family == AF_INET) {
        const int low_delay = IPTOS_LOWDELAY;
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &low_delay, sizeof low_delay);
    }
    return 0;
}

} // namespace

std::vector<HostAddress> resolve_host(const std::string &host, int port) {
    return tcp_addresses(host, port, 0).value_or(std::vector<HostAddress>{});
}

GatewayConnection connect_gateway(const GatewayAddress &gateway, std::chrono::milliseconds timeout,
                                  const ConnectGate &gate, const HostResolver &resolve) {
    GatewayConnection connection;
    const std::optional<std::vector<HostAddress>> addresses = look_up(gateway.host, gateway.port, gate, resolve);
    if (!addresses) {
        connection.error = ECANCELED;
        return connection;
    }
    connection.error = open_error_host_unknown;
    for (const HostAddress &address : *addresses) {
        connection.error = gate_open(gate) ? connect_one(address, timeout, gate, connection.fd) : ECANCELED;
        if (connection.error == 0 || connection.error == ECANCELED)
            break;
    }
    return connection;
}

} // namespace tonalit
