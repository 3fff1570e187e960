#include "gateway_connect.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tonalit {

namespace {

// How often a look-up or a connect in progress asks the gate.
constexpr std::chrono::milliseconds gateway_gate_step{20};

bool gate_open(const ConnectGate &gate) { return !gate || gate(); }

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
    if (std::optional<std::vector<HostAddress>> numeric = socket_calls::tcp_addresses(host, port, true))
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
    for (;;) {
        if (!gate_open(gate))
            return ECANCELED;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return ETIMEDOUT;
        int error = 0;
        const int ready =
            socket_calls::wait(fd, true, static_cast<int>(std::min(left, gateway_gate_step).count()), error);
        if (ready < 0)
            return error; // EINTR too: a signal (the command line's Ctrl+C) ends the connect at once
        if (ready > 0)
            return socket_calls::connect_error(fd);
    }
}

// One connection attempt; returns 0 with fd set, or the error.
int connect_one(const HostAddress &address, std::chrono::milliseconds timeout, const ConnectGate &gate, int &fd) {
    int error = 0;
    fd = socket_calls::open_stream(address, error);
    if (fd < 0)
        return error;
    error = socket_calls::start_connect(fd, address);
    if (error == EINPROGRESS)
        error = connect_ended(fd, timeout, gate);
    if (error != 0) {
        socket_calls::close(fd);
        fd = -1;
        return error;
    }
    socket_calls::set_low_delay(fd, address.family);
    return 0;
}

} // namespace

std::vector<HostAddress> resolve_host(const std::string &host, int port) {
    return socket_calls::tcp_addresses(host, port, false).value_or(std::vector<HostAddress>{});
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
